#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QCoroTask>
#include <QLocalSocket>
#include <QString>
#include <memory>

namespace tessary {

// One connection to the security broker, never shared: compact JSON requests out,
// strict UTF-8 lines in (a line ends at LF, CR LF or a lone CR).
class BrokerConnection
{
public:
    static constexpr int connectTimeoutMs = 3000;
    static constexpr int replyTimeoutMs = 85000;
    static constexpr qsizetype replyLimit = 524288;

    explicit BrokerConnection(QString socketPath);
    ~BrokerConnection();

    QCoro::Task<> open();
    void write(const Json &request);
    QCoro::Task<Json> read();
    // Drops the socket at once; nothing more is read.
    void close();

    // Test hook: the reply time-out (the production value is replyTimeoutMs).
    void setReplyTimeout(int ms) { _replyTimeoutMs = ms; }

private:
    // The first complete line of `_buffer`, or nothing yet.
    std::optional<QByteArray> takeLine(bool ended);

    QString _socketPath;
    std::unique_ptr<QLocalSocket> _socket;
    QByteArray _buffer;
    int _replyTimeoutMs = replyTimeoutMs;
};

} // namespace tessary
