/*
 * Finds the last task event of a session journal, and the folder where the agent keeps its
 * profile. lastTaskEvent opens the file through openJournal, cuts the blocks it reads into lines
 * and hands each to a local lambda. There a line is checked as UTF-8, possibly passed over after a
 * substring search, and otherwise parsed by taskEventOf; a later event replaces an earlier one.
 * The search and the exact comparison share kTaskWords, so they cannot drift apart.
 */
#include "agent/sessionjournal.h"

#include "common/failure.h"
#include "common/json.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

const char *const kTaskWords[] = {"task_started", "task_complete", "turn_aborted"};

// Only a coarse sieve: a tool output that quotes "task_complete" gets through too, and taskEventOf
// then decides by the parsed types.
bool namesTaskEvent(QByteArrayView line)
{
    for (const char *word : kTaskWords) {
        if (line.contains(QByteArrayView(word)))
            return true;
    }
    return false;
}

void requireUtf8(QByteArrayView line, const QString &path)
{
    // Stateless makes a character cut off at the end of the line an error, where a stateful
    // decoder would wait for its remaining bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() gives a lazy result, and turning it into a QString is what runs the decoder.
    // Without this unused variable hasError() would have nothing to report.
    const QString text = decoder.decode(line);
    Q_UNUSED(text);
    if (decoder.hasError())
        throw Failure(QStringLiteral("Журнал сессии %1 не в кодировке UTF-8").arg(path));
}

// The payload type when the line is a task event, else empty.
QString taskEventOf(QByteArrayView line, const QString &path)
{
    const Json record = tryParseJson(line);
    if (record.is_discarded())
        throw Failure(QStringLiteral("Журнал сессии %1 содержит строку не в формате JSON").arg(path));
    if (!record.is_object() || jsonString(record, "type") != QLatin1String("event_msg"))
        return {};
    const auto payload = record.find("payload");
    if (payload == record.end() || !payload->is_object())
        return {};
    const QString type = jsonString(*payload, "type");
    return SessionJournal::isTaskEvent(type) ? type : QString();
}

// Opened without following a link and without waiting on a FIFO; only a regular file.
int openJournal(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw Failure(QStringLiteral("Не удалось открыть журнал сессии %1: %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw Failure(QStringLiteral("Журнал сессии %1 не является обычным файлом").arg(path));
    }
    return fd;
}

} // namespace

bool SessionJournal::isTaskEvent(const QString &type)
{
    for (const char *word : kTaskWords) {
        if (type == QLatin1String(word))
            return true;
    }
    return false;
}

std::optional<QString> SessionJournal::agentProfileFolder(const QProcessEnvironment &environment)
{
    if (environment.contains(QStringLiteral("CODEX_HOME")))
        return environment.value(QStringLiteral("CODEX_HOME"));
    if (environment.contains(QStringLiteral("HOME")))
        return environment.value(QStringLiteral("HOME")) + QStringLiteral("/.codex");
    if (environment.contains(QStringLiteral("USERPROFILE")))
        return environment.value(QStringLiteral("USERPROFILE")) + QStringLiteral("/.codex");
    return std::nullopt;
}

QString SessionJournal::lastTaskEvent(const QString &path, bool parseEveryLine)
{
    QFile file;
    // QFile takes over the descriptor and closes it on leaving the scope, also when a bad line
    // throws.
    if (!file.open(openJournal(path), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        throw Failure(QStringLiteral("Не удалось прочитать журнал сессии %1").arg(path));
    QString last;
    QByteArray pending;
    const auto take = [&](QByteArrayView line) {
        requireUtf8(line, path);
        if (!parseEveryLine && !namesTaskEvent(line))
            return;
        const QString event = taskEventOf(line, path);
        if (!event.isEmpty())
            last = event;
    };
    // Read in blocks: one journal line can hold a whole tool output.
    while (true) {
        const QByteArray block = file.read(1 << 20);
        if (block.isEmpty()) {
            // An empty block means either the end of the file or a failed read; only error() tells
            // them apart.
            if (file.error() != QFileDevice::NoError)
                throw Failure(QStringLiteral("Не удалось прочитать журнал сессии %1").arg(path));
            break;
        }
        // Only the new bytes are searched for a line end, however long a line grows.
        qsizetype searchFrom = pending.size();
        pending += block;
        qsizetype start = 0;
        // With "ab" pending and the block "c\nde\nf", the search starts at 2 and finds ends at 3
        // and 6: the lines are "abc" and "de", and "f" stays pending.
        for (qsizetype end = pending.indexOf('\n', searchFrom); end >= 0; end = pending.indexOf('\n', start)) {
            take(QByteArrayView(pending).sliced(start, end - start));
            start = end + 1;
        }
        pending.remove(0, start);
    }
    // The last line may lack its line end and is checked like the others.
    if (!pending.isEmpty())
        take(pending);
    return last;
}

} // namespace tessary
