// The host's WebSocket channel. The first frame carries the session token, as
// {"token": …} or as bare text; a valid one gets {"type": "ready"} unless that is withheld;
// every later frame (snapshots, pings, job states, proofs) is recorded. Tests push
// commands, stops, approvals and challenges with `sendToBridge` and end the channel with
// the close code they need with `closeBridges`.
#include "localrelay/relayserver.h"

namespace tessary::localrelay {

void RelayServer::acceptBridge()
{
    if (!_recording)
        forgetClosedBridges();
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        QWebSocket *raw = socket.get();
        raw->setProperty("relayAuthorized", false);
        connect(raw, &QWebSocket::textMessageReceived, this,
                [this, raw](const QString &text) { bridgeText(raw, text); });
        connect(raw, &QWebSocket::disconnected, this, &RelayServer::bridgeClosed);
        _bridges.push_back(std::move(socket));
    }
}

// A relay that keeps no record drops a channel that has ended when the next one opens,
// never while its own signals may still be running (tests count every channel).
void RelayServer::forgetClosedBridges()
{
    std::erase_if(_bridges, [](const std::unique_ptr<QWebSocket> &socket) {
        return socket->state() == QAbstractSocket::UnconnectedState;
    });
}

void RelayServer::bridgeText(QWebSocket *socket, const QString &text)
{
    if (!socket->property("relayAuthorized").toBool()) {
        const QByteArray first = text.toUtf8();
        const Json opening = Json::parse(first.constBegin(), first.constEnd(), nullptr, false);
        QString presented = text;
        if (opening.is_object() && opening.contains("token"))
            presented = opening["token"].is_string() ? QString::fromStdString(opening["token"].get<std::string>()) : QString();
        if (!acceptsToken(presented)) {
            socket->close(QWebSocketProtocol::CloseCode(4003), QStringLiteral("unauthorized"));
            return;
        }
        socket->setProperty("relayAuthorized", true);
        socket->setProperty("relayToken", presented);
        if (!_withholdReady)
            socket->sendTextMessage(QStringLiteral("{\"type\":\"ready\"}"));
        Q_EMIT bridgeOpened();
        return;
    }
    const QByteArray bytes = text.toUtf8();
    const Json message = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (_recording)
        _bridgeMessages.push_back(message);
    Q_EMIT bridgeMessage(message);
    Q_EMIT bridgeMessageFrom(socket->property("relayToken").toString(), message);
}

void RelayServer::sendToBridge(const Json &message)
{
    sendTextToBridge(QString::fromUtf8(compactJsonBytes(message)));
}

void RelayServer::sendTextToBridge(const QString &text)
{
    for (auto &socket : _bridges) {
        if (socket->isValid() && socket->property("relayAuthorized").toBool())
            socket->sendTextMessage(text);
    }
}

void RelayServer::sendToBridgeOf(const Json &message, const std::function<bool(const QString &)> &accept)
{
    const QString text = QString::fromUtf8(compactJsonBytes(message));
    for (auto &socket : _bridges) {
        if (socket->isValid() && socket->property("relayAuthorized").toBool()
            && accept(socket->property("relayToken").toString()))
            socket->sendTextMessage(text);
    }
}

std::vector<QString> RelayServer::bridgeTokens() const
{
    std::vector<QString> tokens;
    for (const auto &socket : _bridges) {
        if (socket->isValid() && socket->property("relayAuthorized").toBool())
            tokens.push_back(socket->property("relayToken").toString());
    }
    return tokens;
}

void RelayServer::closeBridges(int code, const QString &reason)
{
    for (auto &socket : _bridges) {
        if (socket->isValid())
            socket->close(QWebSocketProtocol::CloseCode(code), reason);
    }
}

} // namespace tessary::localrelay
