// The host's WebSocket channel. The first frame carries the session token, as
// {"token": …} or as bare text; a valid one gets {"type": "ready"} unless that is withheld;
// every later frame (snapshots, pings, job states, proofs) is recorded. Tests push
// commands, stops, approvals and challenges with `sendToBridge` and end the channel with
// the close code they need with `closeBridges`.
#include "relay-standin/relaystandin.h"

namespace tessary::test {

// Drains the whole queue of pending connections. `_bridges` takes ownership of each socket, while
// the text handler keeps only the raw pointer, so a socket must stay in that list as long as it
// can still deliver frames.
void RelayStandin::acceptBridge()
{
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        QWebSocket *raw = socket.get();
        raw->setProperty("standinAuthorized", false);
        connect(raw, &QWebSocket::textMessageReceived, this,
                [this, raw](const QString &text) { bridgeText(raw, text); });
        connect(raw, &QWebSocket::disconnected, this, &RelayStandin::bridgeClosed);
        _bridges.push_back(std::move(socket));
    }
}

// The socket's own `standinAuthorized` property decides how a frame is read: as the opening while
// it is false, as a message to record afterwards.
void RelayStandin::bridgeText(QWebSocket *socket, const QString &text)
{
    if (!socket->property("standinAuthorized").toBool()) {
        const QByteArray first = text.toUtf8();
        // Parsing without exceptions turns bare text into a discarded value, which is no object,
        // so `presented` keeps the raw frame.
        const Json opening = Json::parse(first.constBegin(), first.constEnd(), nullptr, false);
        QString presented = text;
        if (opening.is_object() && opening.contains("token"))
            presented = opening["token"].is_string() ? QString::fromStdString(opening["token"].get<std::string>()) : QString();
        // With an empty `_token` any opening is accepted. Otherwise {"token": 5} presents an empty
        // string and is refused like a wrong token.
        if (!_token.isEmpty() && presented != _token) {
            socket->close(QWebSocketProtocol::CloseCode(4003), QStringLiteral("unauthorized"));
            return;
        }
        // Both properties are set before `bridgeOpened`, so a slot that calls `sendToBridge` at
        // once already reaches this socket.
        socket->setProperty("standinAuthorized", true);
        socket->setProperty("standinToken", presented);
        if (!_withholdReady)
            socket->sendTextMessage(QStringLiteral("{\"type\":\"ready\"}"));
        Q_EMIT bridgeOpened();
        return;
    }
    const QByteArray bytes = text.toUtf8();
    const Json message = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    // A frame that isn't JSON is kept too, as a discarded value, and is stored before the signals
    // so their slots find it in the list.
    _bridgeMessages.push_back(message);
    Q_EMIT bridgeMessage(message);
    Q_EMIT bridgeMessageFrom(socket->property("standinToken").toString(), message);
}

void RelayStandin::sendToBridge(const Json &message)
{
    sendTextToBridge(QString::fromUtf8(compactJsonBytes(message)));
}

void RelayStandin::sendTextToBridge(const QString &text)
{
    for (auto &socket : _bridges) {
        if (socket->isValid() && socket->property("standinAuthorized").toBool())
            socket->sendTextMessage(text);
    }
}

// `accept` is asked once per open, authorized socket, with the token it opened with; two sockets
// sharing a token both get the message.
void RelayStandin::sendToBridgeOf(const Json &message, const std::function<bool(const QString &)> &accept)
{
    const QString text = QString::fromUtf8(compactJsonBytes(message));
    for (auto &socket : _bridges) {
        if (socket->isValid() && socket->property("standinAuthorized").toBool()
            && accept(socket->property("standinToken").toString()))
            socket->sendTextMessage(text);
    }
}

// One entry per open, authorized socket, so a token used by two connections appears twice.
std::vector<QString> RelayStandin::bridgeTokens() const
{
    std::vector<QString> tokens;
    for (const auto &socket : _bridges) {
        if (socket->isValid() && socket->property("standinAuthorized").toBool())
            tokens.push_back(socket->property("standinToken").toString());
    }
    return tokens;
}

// Unlike the senders, this also reaches sockets that have not yet presented a token.
void RelayStandin::closeBridges(int code, const QString &reason)
{
    for (auto &socket : _bridges) {
        if (socket->isValid())
            socket->close(QWebSocketProtocol::CloseCode(code), reason);
    }
}

} // namespace tessary::test
