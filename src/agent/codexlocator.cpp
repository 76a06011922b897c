/*
 * Looks for the agent executable in a fixed order: the override variable, the package shipped
 * beside the program, the managed pin, then the plain search folders. Each step either gives a
 * path, gives none so that the next one runs, or throws and ends the search. The shipped package
 * and the pin are verified before their path is returned, while the override and the search
 * folders are only tested for being a file. findCodex ties the steps together and works from the
 * CodexSearch handed to it, not from the live environment.
 */
#include "agent/codexlocator.h"

#include "agent/rpcfailure.h"
#include "agent/runtimeformatfailure.h"
#include "agent/runtimeverifier.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace tessary {

namespace {

// A file at the path after following links, and not a folder. No execute bit is
// required: starting it reports that plainly.
bool isFileNotFolder(const QString &path)
{
    struct stat info {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Anything at the path, a dangling link included, so that a broken pin is refused
// rather than silently skipped.
bool isPresent(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Adds no second slash, so "/" and "codex" give "/codex". An empty folder would also give
// "/codex", so the search below drops empty PATH entries and an empty HOME before joining.
QString joinPath(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString runningProgramDirectory()
{
    // Without an application object Qt cannot tell the program's path, so the link in /proc is
    // read instead. The canonical path then makes a program started through a link look for its
    // package beside the real file.
    const QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                         : QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    return QFileInfo(QFileInfo(program).canonicalFilePath()).absolutePath();
}

} // namespace

CodexSearch CodexSearch::current()
{
    CodexSearch search;
    search.environment = QProcessEnvironment::systemEnvironment();
    search.executableDirectory = runningProgramDirectory();
    return search;
}

QString codexPackageDamagedText()
{
    return QStringLiteral("Комплект Codex в установке повреждён или несовместим. Переустановите настольный клиент.");
}

QString managedCodexDamagedText()
{
    return QStringLiteral(
        "Локальный движок Codex повреждён или несовместим. Восстановите закреплённую установку движка.");
}

QString bundledRuntimeDirectory(const QString &folder)
{
    return joinPath(joinPath(folder, QStringLiteral("data")), QStringLiteral("codex-runtime"));
}

std::optional<QString> managedRuntimeDirectory(const QProcessEnvironment &environment)
{
    // An empty value counts as unset: an empty folder would mean the working directory.
    const QString explicitDir = environment.value(QStringLiteral("TESSARY_CODEX_RUNTIME_DIR"));
    if (!explicitDir.isEmpty())
        return explicitDir;
    // The explicit folder above is taken as it stands, while this one gets a subfolder: "/srv/t"
    // becomes "/srv/t/runtime/codex".
    const QString dataDir = environment.value(QStringLiteral("TESSARY_DATA_DIR"));
    if (!dataDir.isEmpty())
        return joinPath(joinPath(dataDir, QStringLiteral("runtime")), QStringLiteral("codex"));
    return std::nullopt;
}

QStringList codexSearchCandidates(const QProcessEnvironment &environment)
{
    QStringList candidates;
    const QStringList entries = environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'));
    // Each entry is a copy because its quotes are cut off in place. A quote is removed at either
    // end on its own, so "/opt/x" in quotes gives /opt/x/codex. An empty entry, which a shell
    // reads as the current folder, is dropped.
    for (QString entry : entries) {
        if (entry.startsWith(QLatin1Char('"')))
            entry.remove(0, 1);
        if (entry.endsWith(QLatin1Char('"')))
            entry.chop(1);
        if (!entry.isEmpty())
            candidates << joinPath(entry, QStringLiteral("codex"));
    }
    const QString home = environment.value(QStringLiteral("HOME"));
    if (!home.isEmpty())
        candidates << joinPath(joinPath(joinPath(home, QStringLiteral(".local")), QStringLiteral("bin")),
                               QStringLiteral("codex"));
    return candidates;
}

QCoro::Task<std::optional<QString>> findBundledCodex(QString programDirectory)
{
    const QString packageDirectory = bundledRuntimeDirectory(programDirectory);
    QFileInfo info(packageDirectory);
    if (!info.exists()) {
        // A dangling link is something, not nothing: it must not let the search go on.
        if (info.isSymLink())
            throw RuntimeFormatFailure(runtimereason::unsafeRoot);
        co_return std::nullopt;
    }
    // A plain file in the package's place is refused too, not taken for a missing package.
    if (!info.isDir())
        throw RuntimeFormatFailure(runtimereason::unsafeRoot);
    co_return co_await verifyCodexPackage(packageDirectory);
}

QCoro::Task<std::optional<QString>> findManagedCodex(QString managedDirectory)
{
    // This file alone decides whether a pin exists: a managed folder without it counts as no pin,
    // whatever else it holds.
    if (!isPresent(joinPath(managedDirectory, QStringLiteral("active.json"))))
        co_return std::nullopt;
    try {
        co_return co_await verifyManagedCodex(managedDirectory);
    } catch (const std::exception &error) {
        qWarning().noquote() << "managed Codex runtime refused:" << error.what();
    }
    // Reached only after a caught failure. The log keeps the technical reason, and the caller gets
    // the sentence meant for the person.
    throw RpcFailure(managedCodexDamagedText());
}

QCoro::Task<std::optional<QString>> findCodex(CodexSearch search)
{
    const QString override = search.environment.value(QStringLiteral("TESSARY_CODEX_BIN"));
    // An override that is empty, missing or a folder is passed over, and the search goes on as if
    // it were unset.
    if (isFileNotFolder(override))
        co_return override;

    std::optional<QString> bundled;
    try {
        bundled = co_await findBundledCodex(search.executableDirectory);
    } catch (const std::exception &error) {
        qWarning().noquote() << "shipped Codex runtime refused:" << error.what();
        throw RpcFailure(codexPackageDamagedText());
    }
    if (bundled)
        co_return bundled;

    if (const auto managed = managedRuntimeDirectory(search.environment)) {
        // A damaged pin throws from here uncaught, which keeps the search from reaching the PATH
        // folders.
        if (auto found = co_await findManagedCodex(*managed))
            co_return found;
    }

    for (const QString &candidate : codexSearchCandidates(search.environment)) {
        if (isFileNotFolder(candidate))
            co_return candidate;
    }
    co_return std::nullopt;
}

} // namespace tessary
