#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

namespace tessary {

// A supervisor's request that the background node stop: "node-stop.json" in the profile,
// naming the node's instance and issued within the last minute. Consumed once.
class NodeStopRequest
{
public:
    using Clock = std::function<qint64()>;   // microseconds since the epoch

    NodeStopRequest(QString profileDirectory, QString instanceId, Clock clock = {});

    // True when a valid request for this node was found and removed; anything else
    // leaves the file where it is.
    bool consume() const;

    static QString fileName() { return QStringLiteral("node-stop.json"); }
    static constexpr qint64 kMaxBytes = 2048;
    static constexpr qint64 kMaxAgeMicros = 60000000;

private:
    bool valid(const QByteArray &bytes) const;

    QString _profileDirectory;
    QString _instanceId;
    Clock _clock;
};

} // namespace tessary
