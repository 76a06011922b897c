/*
 * Carries each request over a local socket of its own, driven by signals from the event loop. Once
 * connected it writes the line, then gathers bytes until a newline; a timeout, error, disconnect
 * or overlong line ends in the same `finish`. The handlers share one exchange record, whose flag
 * lets only the first outcome answer.
 */
#include "localrelay/brokerclient.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace tessary::localrelay {

BrokerClient::BrokerClient(QString securityDirectory, QObject *parent)
    : QObject(parent)
    , _directory(std::move(securityDirectory))
{
}

void BrokerClient::ask(const Json &request, Answer answer)
{
    if (!configured()) {
        // Queued, so that here the answer runs after `ask` has returned.
        QMetaObject::invokeMethod(this, [answer] { answer(Json::object()); }, Qt::QueuedConnection);
        return;
    }
    struct Exchange
    {
        QLocalSocket *socket = nullptr;
        Answer answer;
        QByteArray said;
        bool done = false;
    };
    auto exchange = std::make_shared<Exchange>();
    exchange->socket = new QLocalSocket(this);
    exchange->answer = std::move(answer);
    // Whatever ends the exchange first answers; the rest find it answered.
    const auto finish = [exchange](const Json &value) {
        if (exchange->done)
            return;
        exchange->done = true;
        // Handlers go first, since `abort` may itself signal; deletion is deferred because this
        // usually runs inside a signal of the socket, which owns the timer.
        exchange->socket->disconnect();
        exchange->socket->abort();
        exchange->socket->deleteLater();
        exchange->answer(value.is_object() ? value : Json::object());
    };
    QLocalSocket *socket = exchange->socket;
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [finish] { finish(Json::object()); });
    connect(socket, &QLocalSocket::connected, socket, [socket, request] {
        socket->write(compactJsonBytes(request) + '\n');
    });
    connect(socket, &QLocalSocket::readyRead, socket, [exchange, finish] {
        // Reads at most one byte past the bound: 65536 bytes and their newline still fit, while
        // 65537 without one end the exchange.
        exchange->said += exchange->socket->read(kLongestLine + 1 - exchange->said.size());
        const qsizetype line = exchange->said.indexOf('\n');
        if (line >= 0)
            finish(tryParseJson(exchange->said.left(line)));
        else if (exchange->said.size() > kLongestLine)
            finish(Json::object());
    });
    connect(socket, &QLocalSocket::errorOccurred, socket, [finish] { finish(Json::object()); });
    connect(socket, &QLocalSocket::disconnected, socket, [finish] { finish(Json::object()); });
    timer->start(kTimeoutMs);
    socket->connectToServer(_directory + QStringLiteral("/broker.sock"));
}

} // namespace tessary::localrelay
