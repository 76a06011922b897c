/*
 * Looks for a small JSON file in the profile and deletes it once it proves to be a fresh stop
 * order for this instance. consume() checks the file itself and passes the bytes to valid(), which
 * judges their content; the removal comes last and decides the result.
 */
#include "relay/nodestoprequest.h"

#include "common/isotime.h"
#include "common/json.h"
#include "common/statefile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tessary {

NodeStopRequest::NodeStopRequest(QString profileDirectory, QString instanceId, Clock clock)
    : _profileDirectory(std::move(profileDirectory))
    , _instanceId(std::move(instanceId))
    , _clock(std::move(clock))
{
}

bool NodeStopRequest::valid(const QByteArray &bytes) const
{
    const Json request = tryParseJson(bytes);
    if (!request.is_object())
        return false;
    // A missing key reads as null, so it fails the comparisons below instead of throwing.
    const auto value = [&request](const char *key) {
        const auto found = request.find(key);
        return found == request.end() ? Json(nullptr) : *found;
    };
    if (value("schema") != Json(1) || value("command") != "stop" || value("instance_id") != Json(toStd(_instanceId))
        || !value("issued_at").is_string())
        return false;
    const auto issued = parseIsoTime(fromStd(value("issued_at").get<std::string>()));
    if (!issued)
        return false;
    const qint64 now = _clock ? _clock() : QDateTime::currentMSecsSinceEpoch() * 1000;
    // Both terms are in microseconds. An order issued 59 s ago gives 59000000 and passes, 61 s
    // gives 61000000 and fails, and a future date gives a negative age and fails.
    const qint64 age = now - issued->toMSecsSinceEpoch() * 1000;
    return age >= 0 && age <= kMaxAgeMicros;
}

bool NodeStopRequest::consume() const
{
    const QString path = QDir(_profileDirectory).filePath(fileName());
    const QFileInfo info(path);
    if (info.isSymLink() || !info.exists() || !info.isFile() || info.size() > kMaxBytes)
        return false;
    try {
        const auto bytes = StateFile::read(path, QStringLiteral("link"), kMaxBytes);
        if (!bytes || bytes->size() > kMaxBytes || !valid(*bytes))
            return false;
    } catch (const std::exception &) {
        return false;
    }
    // If the removal fails the answer is false, so an order is not obeyed while its file could be
    // found again.
    return QFile::remove(path);
}

} // namespace tessary
