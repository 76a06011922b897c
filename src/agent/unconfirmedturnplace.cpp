/*
 * Finds the project bound to an agent thread in the profile's projects file and returns its title
 * and folder. find runs read on a pool thread and awaits it; read does the whole job
 * synchronously. In read, a missing file, no match and a standard exception all end as an empty
 * optional.
 */
#include "agent/unconfirmedturnplace.h"

#include "common/json.h"
#include "common/statefile.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace tessary {

// Both strings are taken by value so that the coroutine frame owns them while it is suspended.
QCoro::Task<std::optional<UnconfirmedTurnPlace>> UnconfirmedTurnPlace::find(QString profileDirectory, QString threadId)
{
    // The projects file keeps the chats' messages and may be large: read off the window's thread.
    QFuture<std::optional<UnconfirmedTurnPlace>> reading
        = QtConcurrent::run([profileDirectory, threadId] { return read(profileDirectory, threadId); });
    co_return co_await reading;
}

std::optional<UnconfirmedTurnPlace> UnconfirmedTurnPlace::read(const QString &profileDirectory, const QString &threadId)
{
    // Without this, a project whose stored threadId is an empty string would match.
    if (threadId.isEmpty())
        return std::nullopt;
    try {
        const QString path = profileDirectory + QStringLiteral("/environment.json");
        const std::optional<QByteArray> bytes = StateFile::read(path, QString(), 64 * StateFile::MiB);
        if (!bytes)
            return std::nullopt;
        const Json file = tryParseJson(*bytes);
        for (const Json &project : jsonList(file, "projects")) {
            if (!jsonIsString(project, "threadId") || jsonString(project, "threadId") != threadId)
                continue;
            const QString id = jsonString(project, "id");
            UnconfirmedTurnPlace place;
            place.title = jsonIsString(project, "title") ? jsonString(project, "title") : jsonString(project, "name");
            // With profile "/p", id "a1" and no directory string, the folder is "/p/projects/a1".
            place.folder = jsonIsString(project, "directory") ? jsonString(project, "directory")
                                                              : profileDirectory + QStringLiteral("/projects/") + id;
            return place;
        }
    } catch (const std::exception &) {
        // A file the controller will refuse itself says nothing of the place.
    }
    return std::nullopt;
}

} // namespace tessary
