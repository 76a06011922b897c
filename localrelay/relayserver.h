#pragma once

#include "common/json.h"
#include "localrelay/fairbudget.h"
#include "localrelay/connectionlistener.h"
#include "localrelay/framerate.h"
#include "localrelay/heapreturn.h"
#include "localrelay/jsonbodyreader.h"
#include "localrelay/relayrequest.h"
#include "localrelay/resetcloser.h"
#include "localrelay/tlshandshakes.h"
#include "localrelay/unsentanswers.h"
#include "localrelay/userturns.h"
#include "localrelay/waitingroom.h"

#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tessary::localrelay {

struct LocalAuthority;
class HttpConnection;

// Our own relay service on 127.0.0.1: a real HTTP(S) and WebSocket server, the relay of
// `make run` (the program "tessary-relay"). Each API family registers its routes (one file
// per family). No request ends it: a body that is no JSON object (or nests or spreads too
// far) is refused before any route sees it, and whatever a route throws becomes an error
// answer and a line in the log. What a request changed is kept (`setCommit`) before its
// answer goes out; a change that could not be kept is answered as a failure, and the
// frames the request would have sent to hosts are not sent.
class RelayServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<RelayReply(const RelayRequest &)>;

    struct Transfer
    {
        Json item;            // the transfer item as listed
        QByteArray content;   // uploaded bytes
        QString network;      // whose it is
        qint64 created = 0;   // seconds since the epoch
        QString user;         // the user of the computer that announced it
    };
    // What the relay's own families hold: transfers and the dictations that ride on them.
    struct State
    {
        std::map<QString, Transfer> transfers;   // by id, in id order
        std::vector<QString> transferOrder;
        // Dictations by transfer id: {"state": "pending", "processing", "done" or "error",
        // "text" or "error"}; a transfer of kind "dictation" makes one once uploaded.
        std::map<QString, Json> dictations;
    };

    // Who sent a request: the device and network of its session.
    struct Caller
    {
        QString device;
        QString network;
        bool trusted = false;
    };

    // What a relay that serves every user of the computer holds to: a relay is made with
    // these, and zero leaves a bound off. What one user of the computer may hold of each
    // is well below the whole, so that another user always finds room.
    struct Limits
    {
        int connections = 256;      // open HTTP connections; the quietest makes room
        int channels = 64;          // open host channels in all
        int channelsPerNetwork = 8; // of one network; its oldest makes room
        // Bytes of request bodies held at once: being read, or read and waiting to be parsed
        // (or answered, when nothing parses them first).
        qint64 bodiesInFlight = 160LL * 1024 * 1024;
        qint64 bodiesPerUser = 40LL * 1024 * 1024;    // of them, by the connections of one user of the computer
        qint64 bodiesPerAccount = 40LL * 1024 * 1024; // of them, for one account
        int channelsPerUser = 16;   // open host channels of one user of the computer; its oldest makes room
        // Channels that have not yet named their session, in all and of one user: past
        // these the oldest such channel (of the user that holds most) goes. They hold no
        // host channel's place.
        int openingChannels = 64;
        int openingChannelsPerUser = 16;
        // Connections of one user of the computer that have said nothing yet (TLS being set
        // up, no request made, a channel's opening not yet read or that has not named its
        // session). Past this the user's quietest connection that waits for nothing (no
        // request begun) and has been quiet for `silentGivesWay` gives way to the new one
        // (so at most its share of TLS setups each half second, whatever it opens); when
        // none does, the new one waits unread, before any TLS work, and each second the
        // user's newest waiting one is let in the same way.
        int silentPerUser = 16;
        std::chrono::milliseconds silentGivesWay{500};
        // Of the connections past that share, how many may wait unread for their turn, in
        // all and of one user (a user's oldest gives way to its newest); they wait no
        // longer than `handshake`. Waiting connections hold descriptors: a quarter of what
        // the process may open, as it stands when the limits are made.
        int waiting = waitingRoomFor(openFilesAllowed());
        int waitingPerUser = std::min(256, waiting / 8);
        std::chrono::milliseconds opening{5000};     // a channel's first frame
        std::chrono::milliseconds handshake{10000};  // TLS (and a channel's first frame when `opening` is off)
        std::chrono::milliseconds head{15000};       // a request head from its first byte
        std::chrono::milliseconds idle{30000};       // a connection between requests or a body that pauses

        static qint64 openFilesAllowed();
        static int waitingRoomFor(qint64 descriptors);
    };
    // Connections the kernel holds for the relay to take: more than the relay lets wait.
    static constexpr int kListenBacklog = 4096;
    // What transfers may hold: a day at most, and so many of them, per network, per user of
    // the computer (whatever accounts it uses) and in all.
    static constexpr qint64 kTransferLife = 24 * 3600;
    static constexpr int kTransfersPerNetwork = 64;
    static constexpr qint64 kTransferBytesPerNetwork = 192LL * 1024 * 1024;
    static constexpr qint64 kTransferBytesPerUser = 192LL * 1024 * 1024;
    static constexpr qint64 kTransferBytesInAll = 768LL * 1024 * 1024;
    // Every host channel's frame, whatever the limits; before the channel named its
    // session, its first frame.
    static constexpr qint64 kLargestFrame = 8 * 1024 * 1024;
    static constexpr qint64 kFirstFrame = 64 * 1024;
    // The close code of a channel refused because another instance of its host (the same
    // device of the same account) holds an open channel, and how long a channel may stay
    // silent and still hold its host (as long as a host waits before it gives one up).
    static constexpr int kHostHeld = 4009;
    static constexpr std::chrono::milliseconds kSilentChannel{65000};
    // A host that gives up its channel and opens another at once can be heard again before
    // the relay has read the old channel's close: a newcomer that finds its host held is
    // looked at once more this much later, and refused only if the host is still held.
    static constexpr std::chrono::milliseconds kHeldAgain{1500};
    // A body of at most this much (every sign-in's) needs no room among the bodies in flight.
    static constexpr qint64 kSmallBody = 64 * 1024;

    explicit RelayServer(QObject *parent = nullptr);
    ~RelayServer() override;

    // Listens on 127.0.0.1 on `port` (a fresh one for 0); with certificates it speaks TLS
    // only. 0 when it cannot listen.
    quint16 start(const LocalAuthority *certificates = nullptr, quint16 port = 0);
    quint16 port() const { return _port; }
    // "http(s)://127.0.0.1:<port>/tessary/"
    QUrl base() const;

    // The user of this computer who runs the relay (its owner), as PeerUser names users: its
    // connections, channels and bodies have shares of their own, apart from the others'
    // bounds in all, and its work goes before theirs every other turn.
    const QString &owner() const { return _owner; }

    void setLimits(const Limits &limits);
    const Limits &limits() const { return _limits; }
    int connectionCount() const { return int(_connections.size()); }

    // Which tokens name a session the relay accepts: requests to "/api/…" outside the
    // sign-in paths ("/api/auth/…", "/api/register") and a host channel's opening token must
    // name one. Unset, the relay accepts none.
    void setSessionCheck(std::function<bool(const QString &token)> check) { _sessionCheck = std::move(check); }
    // Who a token's caller is and which network a device belongs to (AuthRoutes and
    // DeviceRoutes set these). Unset, the relay knows no caller and no device reaches any.
    void setCallers(std::function<std::optional<Caller>(const QString &token)> lookup) { _callers = std::move(lookup); }
    void setDeviceNetworks(std::function<QString(const QString &device)> lookup) { _deviceNetworks = std::move(lookup); }
    // The caller of a request (none: no session the relay knows).
    virtual std::optional<Caller> caller(const QString &token) const;
    std::optional<Caller> caller(const RelayRequest &request) const { return caller(request.bearer()); }
    // Whether `device` belongs to the caller's network.
    bool reaches(const Caller &caller, const QString &device) const;
    QString networkOfDevice(const QString &device) const;
    // The largest body a request may bring, by its head: small for sign-in and for callers
    // without a session, larger for uploads.
    qint64 bodyLimit(const RelayRequest &head) const;
    static bool hashedAhead(const RelayRequest &request);

    // Route table: `pattern` is a full-match regular expression on the path; the first
    // route that matches and does not pass answers.
    void route(const QByteArray &method, const QString &pattern, Handler handler);

    State &state() { return _state; }
    const State &state() const { return _state; }

    // Where the families say which of their kept records changed (a table and the record's
    // id), so that what is kept is written through (RelayStore); unset, nothing is kept.
    void setChangeListener(std::function<void(const QString &table, const QString &id)> listener)
    {
        _changeListener = std::move(listener);
    }
    void changed(const char *table, const QString &id) const
    {
        if (_changeListener)
            _changeListener(QString::fromLatin1(table), id);
    }
    // Keeps what changed, as made by `who` (see `acting`), and says through `done` (at once
    // or later) whether what a request of `who` may have seen is kept: the request is
    // answered then, or 503 with its frames to hosts dropped when it is not. Asked with an
    // empty `who` and no `done` before a request is answered, for what no one changed.
    // `first` when the request is the owner's: its changes are written before the others'
    // that wait with them. Unset, nothing is kept, so no answer claims it was: every
    // request is answered 503.
    using Commit = std::function<void(const QString &who, bool first, std::function<void(bool kept)> done)>;
    void setCommit(Commit commit) { _commit = std::move(commit); }
    // Who makes the changes being made now: the account of the request being answered or
    // of the host whose frame is read ("network:<id>"), or the request's user of the
    // computer when it has no session; empty: no one (a timer, a later step of a request).
    const QString &acting() const { return _acting; }
    // The user of the computer whose request is being answered (empty outside a request).
    const QString &asking() const { return _asking; }
    // The families let go of about `bytes` (a host's view): the memory goes back to the
    // system at the next sweep, once closed channels are gone too.
    void letGo(qint64 bytes) { _heap.freed(bytes); }
    // A transfer's content the relay no longer holds in memory (it was kept before a
    // restart) is read from where it was kept, off the relay's thread, for `user`: `done`
    // is told its bytes (none when it is not kept) and whether they could be read at all.
    // False when the read is refused: the user's share of reads is full.
    using ContentRead = std::function<void(std::optional<QByteArray> content, bool read)>;
    using KeptContent = std::function<bool(const QString &user, const QString &id, ContentRead done)>;
    void setKeptContent(KeptContent read) { _keptContent = std::move(read); }

    // The host channels ("bridge"): the first text frame is the session token, a valid one
    // is answered {"type": "ready"}; the families send frames to the channels whose token
    // `accept` takes (one host's channels). A frame sent while a request is answered goes
    // out once what the request changed is kept.
    void sendToBridgeOf(const Json &message, const std::function<bool(const QString &token)> &accept);
    // The tokens of the channels that presented one and are still open.
    std::vector<QString> bridgeTokens() const;
    // The user of the computer behind the newest open channel that presented `token`.
    QString channelUser(const QString &token) const;

Q_SIGNALS:
    // Every request once it was answered and what it changed was kept (the path without
    // its prefix).
    void requestReceived(const QString &path);
    // Every request, with the bearer token it presented (empty: none): who was seen when.
    void requestFrom(const QString &token);
    void bridgeMessage(const tessary::Json &message);
    // The same with the session token the channel presented: which host said it.
    void bridgeMessageFrom(const QString &token, const tessary::Json &message);
    // A host channel presented its token (and was greeted).
    void bridgeOpened();
    void bridgeClosed();

protected:
    // The answer to one request: the path's prefix taken off, the body checked, the routes
    // asked; an exception becomes a Russian 500 and a line in the log.
    virtual RelayReply answer(RelayRequest &request);
    // The routes' answer (none: no route took it), after the session check.
    virtual std::optional<RelayReply> dispatch(RelayRequest &request);
    // A channel whose token was accepted hears that it is ready.
    virtual void greet(QWebSocket *socket);
    bool acceptsToken(const QString &token) const;
    // The open channels; of them only those that named their session when `authorized`.
    std::vector<QWebSocket *> channels(bool authorized) const;
    // A transfer item the relay lists, with its sender and host in `fields`.
    Json makeTransfer(const QString &name, const QByteArray &content, const Json &fields);

private:
    struct Rule
    {
        QByteArray method;
        QRegularExpression pattern;
        Handler handler;
    };
    void addTransferRoutes();
    RelayReply keptContent(const RelayRequest &request, qint64 size);
    void addDictationRoutes();
    void acceptBridge();
    void bridgeText(QWebSocket *socket, const QString &text);
    void authorizeBridge(QWebSocket *socket, const QString &token);
    bool heldElsewhere(const QWebSocket *socket, const Caller &owner);
    RelayReply serve(RelayRequest &request);
    RelayReply kept(RelayReply reply, const QString &who, bool first);
    QString actingOf(const RelayRequest &request) const;
    void forgetClosedBridges();
    void accept(std::vector<ConnectionListener::Taken> taken);
    static QString userOf(qintptr handle);
    std::map<QString, int> silentByUser() const;
    bool giveWay(const QString &user);
    void setUp(qintptr handle, const QString &user);
    void encrypt(HttpConnection *connection, qintptr handle);
    void admitWaiting();
    void letNewestIn();
    void queueAdmission();
    void makeRoom(bool forOwner);
    int connectionsOf(bool owners) const;
    void sweep();
    void connectionEnded(HttpConnection *connection);
    void pruneTransfers();
    std::optional<std::shared_ptr<void>> reserveBody(const RelayRequest &head, qint64 bytes);
    void admitChannel(QWebSocket *socket);
    void closeOpeningOf(const QString &user);
    bool roomForChannel(QWebSocket *socket, const QString &user);
    int openChannels(const std::function<bool(QWebSocket *)> &which) const;
    std::map<QString, int> channelsPerUser(const std::function<bool(QWebSocket *)> &which) const;
    static std::map<QString, int>::const_iterator mostHeld(const std::map<QString, int> &perUser);

    quint16 _port = 0;
    QString _owner;
    bool _tls = false;
    std::unique_ptr<TlsHandshakes> _handshakes;   // with TLS
    ConnectionListener *_listener = nullptr;
    QWebSocketServer *_channels = nullptr;
    std::vector<HttpConnection *> _connections;
    // How many of them each user holds: a new connection of a crowd that reopens every
    // connection closed asks for it, so it is counted as they come and go, not walked.
    std::map<QString, int> _connectionsByUser;
    // Before the room: what the room still holds is handed to it as the room goes.
    ResetCloser _closer;
    WaitingRoom _waiting;
    UserTurns _turns;
    // Made before the reader: a body waiting there gives its room back as the reader goes.
    FairBudget _bodies;
    JsonBodyReader _bodyReader;
    HeapReturn _heap;
    bool _admitQueued = false;
    UnsentAnswers _unsent;
    FrameRate _frameRate;
    // The users behind WebSocket openings handed to the channel server, by their ports.
    struct Upgraded
    {
        QString user;
        QTcpSocket *socket = nullptr;
    };
    std::map<quint16, Upgraded> _upgradedUsers;
    Limits _limits;
    QTimer _sweep;
    std::function<bool(const QString &)> _sessionCheck;
    std::function<std::optional<Caller>(const QString &)> _callers;
    std::function<QString(const QString &)> _deviceNetworks;
    std::function<void(const QString &, const QString &)> _changeListener;
    Commit _commit;
    QString _acting;
    QString _asking;
    KeptContent _keptContent;
    std::vector<Rule> _routes;
    State _state;
    std::vector<std::unique_ptr<QWebSocket>> _bridges;
    // Frames to hosts held while a request is answered: sent once its changes are kept.
    bool _holdingFrames = false;
    std::vector<std::pair<QPointer<QWebSocket>, QString>> _heldFrames;
    // What a request asks to be done once its changes are kept (and never if they are not).
    std::vector<std::function<void()>> _whenKept;
    // Contents read back from their file: one read for every GET that comes while it runs,
    // and its bytes shared by the answers that carry them until the last is sent.
    struct ReadContent
    {
        QByteArray bytes;
        bool reading = false;
        std::vector<std::shared_ptr<RelayLater>> waiting;
    };
    std::map<QString, ReadContent> _readContents;
    void finishRead(const QString &id, qint64 size, const std::optional<QByteArray> &kept, bool read);
    void forgetReadContents();
};

} // namespace tessary::localrelay
