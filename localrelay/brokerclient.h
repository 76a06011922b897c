#pragma once

#include "common/json.h"

#include <QObject>
#include <QString>
#include <functional>

namespace tessary::localrelay {

// Requests to this computer's security broker over its Unix socket ("broker.sock" in the
// security directory), never waited for on the relay's thread: one JSON line out, one JSON
// line back. A broker that is not there, says nothing within `kTimeoutMs` or answers no
// JSON object is answered as an empty object.
class BrokerClient : public QObject
{
    Q_OBJECT
public:
    using Answer = std::function<void(const Json &answer)>;

    explicit BrokerClient(QString securityDirectory, QObject *parent = nullptr);

    // Whether there is a broker to ask at all.
    bool configured() const { return !_directory.isEmpty(); }
    // Sends the request on a connection of its own; `answer` is called once, later.
    void ask(const Json &request, Answer answer);

    static constexpr int kTimeoutMs = 4000;
    static constexpr qint64 kLongestLine = 64 * 1024;

private:
    QString _directory;
};

} // namespace tessary::localrelay
