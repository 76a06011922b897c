// The host's WebSocket channel. Only the opening handshake is modelled here: the first
// frame is the session token, a valid one gets {"type": "ready"}; every later frame is
// recorded. The host-session tests grow this with snapshots and job states.
#include "relay-standin/relaystandin.h"

namespace tessary::test {

void RelayStandin::acceptBridge()
{
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        QWebSocket *raw = socket.get();
        raw->setProperty("standinAuthorized", false);
        connect(raw, &QWebSocket::textMessageReceived, this,
                [this, raw](const QString &text) { bridgeText(raw, text); });
        _bridges.push_back(std::move(socket));
    }
}

void RelayStandin::bridgeText(QWebSocket *socket, const QString &text)
{
    if (!socket->property("standinAuthorized").toBool()) {
        if (!_token.isEmpty() && text != _token) {
            socket->close(QWebSocketProtocol::CloseCode(4003), QStringLiteral("unauthorized"));
            return;
        }
        socket->setProperty("standinAuthorized", true);
        if (!_withholdReady)
            socket->sendTextMessage(QStringLiteral("{\"type\":\"ready\"}"));
        return;
    }
    const QByteArray bytes = text.toUtf8();
    const Json message = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    _bridgeMessages.push_back(message);
    Q_EMIT bridgeMessage(message);
}

void RelayStandin::sendToBridge(const Json &message)
{
    const QString text = QString::fromUtf8(compactJsonBytes(message));
    for (auto &socket : _bridges) {
        if (socket->isValid() && socket->property("standinAuthorized").toBool())
            socket->sendTextMessage(text);
    }
}

void RelayStandin::closeBridges(int code, const QString &reason)
{
    for (auto &socket : _bridges) {
        if (socket->isValid())
            socket->close(QWebSocketProtocol::CloseCode(code), reason);
    }
}

} // namespace tessary::test
