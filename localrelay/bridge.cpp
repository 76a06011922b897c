// The host's WebSocket channel. The first frame carries the session token, as
// {"token": …} or as bare text; a valid one gets {"type": "ready"}; every later frame
// (snapshots, pings, job states, proofs) goes to the families that listen. No frame is
// larger than `kLargestFrame`, and a relay with limits keeps only so many channels, of each
// network and in all. A host is held by one channel: another instance of it (the same
// device of the same account) is refused with 4009 while the first is still heard from.
#include "localrelay/relayserver.h"

#include "localrelay/jsoncost.h"

#include <QDateTime>
#include <QTimer>

namespace tessary::localrelay {

void RelayServer::acceptBridge()
{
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
        const auto user = _upgradedUsers.find(raw->peerPort());
        raw->setProperty("relayUser", user == _upgradedUsers.end() ? QStringLiteral("unknown") : user->second.user);
        if (user != _upgradedUsers.end())
            _upgradedUsers.erase(user);
        _bridges.push_back(std::move(socket));
        admitChannel(raw);
    }
    // Openings the channel server never finished leave no port behind for long.
    if (_upgradedUsers.size() > 4096)
        _upgradedUsers.clear();
}

int RelayServer::openChannels(const std::function<bool(QWebSocket *)> &which) const
{
    int open = 0;
    for (const auto &each : _bridges) {
        if (each->isValid() && which(each.get()))
            ++open;
    }
    return open;
}

// How many of the channels `which` takes each user holds.
std::map<QString, int> RelayServer::channelsPerUser(const std::function<bool(QWebSocket *)> &which) const
{
    std::map<QString, int> perUser;
    for (const auto &each : _bridges) {
        if (each->isValid() && which(each.get()))
            ++perUser[each->property("relayUser").toString()];
    }
    return perUser;
}

// The user holding most of what was counted (the first of them on a tie).
std::map<QString, int>::const_iterator RelayServer::mostHeld(const std::map<QString, int> &perUser)
{
    return std::max_element(perUser.begin(), perUser.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
}

// The oldest channel of `user` that has not named its session goes (any user's: empty).
void RelayServer::closeOpeningOf(const QString &user)
{
    for (auto &each : _bridges) {
        if (each->isValid() && !each->property("relayAuthorized").toBool()
            && (user.isEmpty() || each->property("relayUser").toString() == user)) {
            each->close(QWebSocketProtocol::CloseCode(1013), QStringLiteral("busy"));
            return;
        }
    }
}

// A channel that has not named its session holds no host channel's place: openings have
// bounds of their own, per user of the computer and in all, and past them the oldest
// opening of the same user (or of the user that opened most) makes room, so that one
// user's openings never keep another's host off line. The owner's openings are bounded by
// its own share only, outside the others' whole.
void RelayServer::admitChannel(QWebSocket *socket)
{
    const QString user = socket->property("relayUser").toString();
    const auto opening = [](QWebSocket *each) { return !each->property("relayAuthorized").toBool(); };
    if (_limits.openingChannelsPerUser > 0) {
        const int mine = openChannels([&](QWebSocket *each) {
            return opening(each) && each->property("relayUser").toString() == user;
        });
        if (mine > _limits.openingChannelsPerUser)
            closeOpeningOf(user);
    }
    const auto others = [&](QWebSocket *each) { return opening(each) && each->property("relayUser").toString() != _owner; };
    if (user != _owner && _limits.openingChannels > 0 && openChannels(others) > _limits.openingChannels) {
        const std::map<QString, int> perUser = channelsPerUser(others);
        const auto most = mostHeld(perUser);
        closeOpeningOf(most == perUser.end() ? QString() : most->first);
    }
}

// A channel that has ended is dropped when the next one opens or the sweep comes, never
// while its own signals may still be running.
void RelayServer::forgetClosedBridges()
{
    std::erase_if(_bridges, [](const std::unique_ptr<QWebSocket> &socket) {
        return socket->state() == QAbstractSocket::UnconnectedState;
    });
}

void RelayServer::bridgeText(QWebSocket *socket, const QString &text)
{
    socket->setProperty("relayHeard", QDateTime::currentMSecsSinceEpoch());
    if (!socket->property("relayAuthorized").toBool()) {
        // Its token was read; it waits to be let in and says nothing more till then.
        if (socket->property("relayHeldOnce").toBool())
            return;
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
    // A frame that would take more memory parsed than any host's view may hold is never
    // parsed ("[{},{},…]" of a few megabytes is hundreds of megabytes of values): it ends
    // the channel, as a frame past the bound of bytes does.
    const qint64 cost = JsonCost::ofText(bytes);
    if (cost > JsonCost::kLargestFrame) {
        socket->close(QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("frame too costly"));
        return;
    }
    // Past its user's share of the thread the channel is closed as busy: its host opens it
    // again and sends its snapshot anew, later.
    if (!_frameRate.take(socket->property("relayUser").toString(), cost)) {
        socket->close(QWebSocketProtocol::CloseCode(1013), QStringLiteral("busy"));
        return;
    }
    const Json message = relayJson(bytes);
    // What the frame changes is its host's account's (its user's, when the session is gone).
    const QString token = socket->property("relayToken").toString();
    const std::optional<Caller> host = caller(token);
    _acting = host && !host->network.isEmpty() ? QStringLiteral("network:") + host->network
                                                : socket->property("relayUser").toString();
    try {
        Q_EMIT bridgeMessage(message);
        Q_EMIT bridgeMessageFrom(token, message);
    } catch (...) {
        // A frame no family could take changes nothing; the channel stays.
    }
    _acting.clear();
}

void RelayServer::authorizeBridge(QWebSocket *socket, const QString &token)
{
    const std::optional<Caller> owner = caller(token);
    // Two instances of one host would each be given every command, and a task would run
    // twice: the one that came second is told that the host is held, and stops trying.
    if (owner && heldElsewhere(socket, *owner)) {
        if (socket->property("relayHeldOnce").toBool()) {
            socket->close(QWebSocketProtocol::CloseCode(kHostHeld), QStringLiteral("another instance holds this host"));
            return;
        }
        socket->setProperty("relayHeldOnce", true);
        QTimer::singleShot(kHeldAgain, socket, [this, socket, token] {
            if (socket->isValid() && !socket->property("relayAuthorized").toBool())
                authorizeBridge(socket, token);
        });
        return;
    }
    socket->setProperty("relayAuthorized", true);
    socket->setProperty("relayToken", token);
    socket->setMaxAllowedIncomingFrameSize(quint64(kLargestFrame));
    socket->setMaxAllowedIncomingMessageSize(quint64(kLargestFrame));
    // A network's channels beyond its share, and a user's of the computer beyond its own:
    // the oldest goes.
    const QString user = socket->property("relayUser").toString();
    const auto authorized = [](QWebSocket *each) { return each->property("relayAuthorized").toBool(); };
    const auto closeOldest = [&](const std::function<bool(QWebSocket *)> &same, int share) {
        std::vector<QWebSocket *> found;
        for (auto &other : _bridges) {
            if (other->isValid() && authorized(other.get()) && same(other.get()))
                found.push_back(other.get());
        }
        for (std::size_t i = 0; i + std::size_t(share) < found.size(); ++i)
            found[i]->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("replaced"));
    };
    if (_limits.channelsPerNetwork > 0 && owner) {
        closeOldest([&](QWebSocket *other) {
            const std::optional<Caller> each = caller(other->property("relayToken").toString());
            return each && each->network == owner->network;
        }, _limits.channelsPerNetwork);
    }
    if (_limits.channelsPerUser > 0)
        closeOldest([&](QWebSocket *other) { return other->property("relayUser").toString() == user; }, _limits.channelsPerUser);
    if (!roomForChannel(socket, user)) {
        socket->close(QWebSocketProtocol::CloseCode(1013), QStringLiteral("busy"));
        return;
    }
    greet(socket);
    Q_EMIT bridgeOpened();
}

// Whether another open channel of the same device of the same account holds the host. A
// host sends a frame at least every 20 seconds and gives up a channel that stays silent for
// `kSilentChannel`: a channel of it that has said nothing for that long was left over from
// before its host reconnected, so it goes and holds nothing.
bool RelayServer::heldElsewhere(const QWebSocket *socket, const Caller &owner)
{
    if (owner.device.isEmpty())
        return false;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    bool held = false;
    for (auto &other : _bridges) {
        if (other.get() == socket || !other->isValid() || !other->property("relayAuthorized").toBool())
            continue;
        const std::optional<Caller> each = caller(other->property("relayToken").toString());
        if (!each || each->device != owner.device || each->network != owner.network)
            continue;
        if (now - other->property("relayHeard").toLongLong() > qint64(kSilentChannel.count()))
            other->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("silent"));
        else
            held = true;
    }
    return held;
}

// The owner's host channels are bounded by its own share only; the others share the
// whole among themselves: past it, the oldest channel of the user that holds most goes,
// while that user holds more than the newcomer's user, else the newcomer is refused.
bool RelayServer::roomForChannel(QWebSocket *socket, const QString &user)
{
    if (_limits.channels <= 0 || user == _owner)
        return true;
    const auto others = [&](QWebSocket *each) {
        return each->property("relayAuthorized").toBool() && each->property("relayUser").toString() != _owner;
    };
    if (openChannels(others) <= _limits.channels)
        return true;
    std::map<QString, int> perUser = channelsPerUser(others);
    const auto most = mostHeld(perUser);
    if (most == perUser.end() || most->first == user || most->second <= perUser[user])
        return false;
    const QString crowded = most->first;
    for (auto &each : _bridges) {
        if (each.get() != socket && each->isValid() && others(each.get()) && each->property("relayUser").toString() == crowded) {
            each->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("replaced"));
            return true;
        }
    }
    return false;
}

void RelayServer::greet(QWebSocket *socket)
{
    socket->sendTextMessage(QStringLiteral("{\"type\":\"ready\"}"));
}

void RelayServer::sendToBridgeOf(const Json &message, const std::function<bool(const QString &)> &accept)
{
    const QString text = QString::fromUtf8(compactJsonBytes(message));
    for (auto &socket : _bridges) {
        if (!socket->isValid() || !socket->property("relayAuthorized").toBool()
            || !accept(socket->property("relayToken").toString()))
            continue;
        if (_holdingFrames)
            _heldFrames.emplace_back(socket.get(), text);
        else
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

QString RelayServer::channelUser(const QString &token) const
{
    for (auto it = _bridges.rbegin(); it != _bridges.rend(); ++it) {
        const QWebSocket *socket = it->get();
        if (socket->isValid() && socket->property("relayAuthorized").toBool() && socket->property("relayToken").toString() == token)
            return socket->property("relayUser").toString();
    }
    return {};
}

std::vector<QWebSocket *> RelayServer::channels(bool authorized) const
{
    std::vector<QWebSocket *> open;
    for (const auto &socket : _bridges) {
        if (socket->isValid() && (!authorized || socket->property("relayAuthorized").toBool()))
            open.push_back(socket.get());
    }
    return open;
}

} // namespace tessary::localrelay
