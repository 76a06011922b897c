// The host's WebSocket channel. The first frame carries the session token, as
// {"token": …} or as bare text; a valid one gets {"type": "ready"} unless that is withheld;
// every later frame (snapshots, pings, job states, proofs) is recorded. Tests push
// commands, stops, approvals and challenges with `sendToBridge` and end the channel with
// the close code they need with `closeBridges`. No frame is larger than `kLargestFrame`,
// and a relay with limits keeps only so many channels, of each network and in all.
#include "localrelay/relayserver.h"

#include <QDateTime>

namespace tessary::localrelay {

void RelayServer::acceptBridge()
{
    if (!_recording)
        forgetClosedBridges();
    while (_channels->hasPendingConnections()) {
        std::unique_ptr<QWebSocket> socket(_channels->nextPendingConnection());
        if (!socket)
            continue;
        QWebSocket *raw = socket.get();
        raw->setParent(nullptr);
        // Until it names its session a channel says little: its token.
        raw->setMaxAllowedIncomingFrameSize(quint64(kFirstFrame));
        raw->setMaxAllowedIncomingMessageSize(quint64(kFirstFrame));
        raw->setProperty("relayAuthorized", false);
        raw->setProperty("relayOpened", QDateTime::currentMSecsSinceEpoch());
        connect(raw, &QWebSocket::textMessageReceived, this,
                [this, raw](const QString &text) { bridgeText(raw, text); });
        connect(raw, &QWebSocket::binaryMessageReceived, raw, [raw] {
            raw->close(QWebSocketProtocol::CloseCodeDatatypeNotSupported, QStringLiteral("text frames only"));
        });
        connect(raw, &QWebSocket::disconnected, this, &RelayServer::bridgeClosed);
        if (_limits.channels > 0) {
            const auto open = std::count_if(_bridges.begin(), _bridges.end(),
                                            [](const std::unique_ptr<QWebSocket> &each) { return each->isValid(); });
            if (open >= _limits.channels)
                raw->close(QWebSocketProtocol::CloseCode(1013), QStringLiteral("busy"));
        }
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
        const Json opening = relayJson(first);
        QString presented = text;
        if (opening.is_object() && opening.contains("token"))
            presented = opening["token"].is_string() ? QString::fromStdString(opening["token"].get<std::string>()) : QString();
        if (!acceptsToken(presented)) {
            socket->close(QWebSocketProtocol::CloseCode(4003), QStringLiteral("unauthorized"));
            return;
        }
        authorizeBridge(socket, presented);
        return;
    }
    const QByteArray bytes = text.toUtf8();
    const Json message = relayJson(bytes);
    if (_recording)
        _bridgeMessages.push_back(message);
    try {
        Q_EMIT bridgeMessage(message);
        Q_EMIT bridgeMessageFrom(socket->property("relayToken").toString(), message);
    } catch (...) {
        // A frame no family could take changes nothing; the channel stays.
    }
}

void RelayServer::authorizeBridge(QWebSocket *socket, const QString &token)
{
    socket->setProperty("relayAuthorized", true);
    socket->setProperty("relayToken", token);
    socket->setMaxAllowedIncomingFrameSize(quint64(kLargestFrame));
    socket->setMaxAllowedIncomingMessageSize(quint64(kLargestFrame));
    // A network's channels beyond its share: its oldest (a host's channel left over from
    // before it reconnected) goes.
    const std::optional<Caller> owner = caller(token);
    if (_limits.channelsPerNetwork > 0 && owner && !owner->any) {
        std::vector<QWebSocket *> same;
        for (auto &other : _bridges) {
            if (other->isValid() && other->property("relayAuthorized").toBool()) {
                const std::optional<Caller> each = caller(other->property("relayToken").toString());
                if (each && each->network == owner->network)
                    same.push_back(other.get());
            }
        }
        for (std::size_t i = 0; i + std::size_t(_limits.channelsPerNetwork) < same.size(); ++i)
            same[i]->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("replaced"));
    }
    if (!_withholdReady)
        socket->sendTextMessage(QStringLiteral("{\"type\":\"ready\"}"));
    Q_EMIT bridgeOpened();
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
