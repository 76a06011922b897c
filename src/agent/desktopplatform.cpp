/*
 * Hands web addresses and folders to xdg-open and shows zenity dialogs for choosing a file, each
 * as a child process awaited by the calling coroutine. An opening method first checks or resolves
 * its input; then runOpener or runDialog finds the program on PATH, runs it under a time limit and
 * turns its outcome into a value or a Failure. Cancelling a dialog is an answer, not an error, so
 * it comes back as none. The two path functions at the end start no program and only compare
 * paths.
 */
#include "agent/desktopplatform.h"

#include "common/filepath.h"
#include "common/childprocess.h"
#include "common/failure.h"
#include "common/plainfailure.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tessary {

namespace {

const QString opener = QStringLiteral("xdg-open");
const QString dialog = QStringLiteral("zenity");

[[noreturn]] void startFailed(const QString &program)
{
    throw Failure(plainfailure::missingProgram(program));
}

// The program's path on PATH. Looked up before starting because a start that fails waits
// out the whole time limit before it reports, and a dialog's limit is long.
QString programPath(const QString &program)
{
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        startFailed(program);
    return path;
}

// A program that was found on PATH can still fail to start, so the result is checked too and gives
// the same error as a missing one.
void requireStarted(const ProcessResult &result, const QString &program)
{
    if (!result.started)
        startFailed(program);
}

QCoro::Task<> runOpener(QString target)
{
    QStringList arguments;
    arguments.append(target);
    const ProcessResult result = co_await ChildProcess::run(programPath(opener), arguments, DesktopPlatform::openerTimeoutMs);
    requireStarted(result, opener);
    if (result.timedOut || result.crashed || result.exitCode != 0)
        throw Failure(QStringLiteral("Не удалось открыть"));
}

// The dialog's answer: none when cancelled (exit code 1), the printed path otherwise.
QCoro::Task<std::optional<QString>> runDialog(QStringList arguments, QString failureMessage)
{
    const ProcessResult result = co_await ChildProcess::run(programPath(dialog), arguments, DesktopPlatform::dialogTimeoutMs);
    requireStarted(result, dialog);
    // Exit code 1 means cancelled only if the process ended by itself. This test must come before
    // the general one below, which would report a cancel as a failure.
    if (!result.timedOut && !result.crashed && result.exitCode == 1)
        co_return std::nullopt;
    if (result.timedOut || result.crashed || result.exitCode != 0)
        throw Failure(failureMessage);
    // Only the single line ending after the path is cut, not all trailing whitespace, since a file
    // name may itself end in a space: "/a/b \n" gives "/a/b ".
    QByteArray output = result.standardOutput;
    if (output.endsWith("\r\n"))
        output.chop(2);
    else if (output.endsWith('\n'))
        output.chop(1);
    // Success with nothing printed counts as no choice, so the caller does not get an empty path.
    if (output.isEmpty())
        co_return std::nullopt;
    co_return QString::fromUtf8(output);
}

QString resolvedPath(const QString &path)
{
    // Resolving before the opener runs gives a missing folder its own message instead of the
    // opener's general failure.
    const std::optional<QString> resolved = filepath::real(path);
    if (!resolved)
        throw Failure(QStringLiteral("Папка не найдена: %1. Возможно, её переместили или удалили.").arg(path));
    return *resolved;
}

} // namespace

bool DesktopPlatform::isAcceptedUrl(const QString &url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return false;
    const QString scheme = parsed.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && parsed.host() == QLatin1String("127.0.0.1");
}

QCoro::Task<> DesktopPlatform::openUrl(QString url)
{
    if (!isAcceptedUrl(url))
        throw Failure(QStringLiteral("Неподдерживаемый адрес"));
    // The fully encoded form writes spaces and non-ASCII letters as percent escapes, so the opener
    // gets a plain ASCII address.
    co_await runOpener(QUrl(url).toString(QUrl::FullyEncoded));
}

QCoro::Task<> DesktopPlatform::openDirectory(QString folder)
{
    co_await runOpener(resolvedPath(folder));
}

QCoro::Task<std::optional<QString>> DesktopPlatform::chooseFile(QString title)
{
    QStringList arguments;
    arguments.append(QStringLiteral("--file-selection"));
    arguments.append(QStringLiteral("--title=") + title);
    co_return co_await runDialog(arguments, QStringLiteral("Не удалось открыть выбор файла"));
}

QCoro::Task<std::optional<QString>> DesktopPlatform::chooseDocumentDestination(QString proposedName)
{
    const QString home = qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME") : QDir::currentPath();
    QStringList arguments;
    arguments.append(QStringLiteral("--file-selection"));
    arguments.append(QStringLiteral("--save"));
    arguments.append(QStringLiteral("--title=Сохранить результат"));
    arguments.append(QStringLiteral("--filename=") + home + QLatin1Char('/') + proposedName);
    co_return co_await runDialog(arguments, QStringLiteral("Не удалось выбрать назначение"));
}

bool hostPathWithin(const QString &path, const QString &root)
{
    const QString candidate = filepath::normalisedAbsolute(path);
    const QString base = filepath::normalisedAbsolute(root);
    if (candidate == base)
        return true;
    // The closing slash keeps out a sibling whose name begins the same way: for the root "/a/b",
    // the path "/a/bc" does not start with "/a/b/". The root "/" already ends in a slash, and a
    // second one would match nothing.
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    return candidate.startsWith(prefix);
}

bool hostFilesystemRoot(const QString &path)
{
    return filepath::lexicalParent(path) == path;
}

} // namespace tessary
