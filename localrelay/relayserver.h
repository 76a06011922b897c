#pragma once

#include "common/json.h"
#include "localrelay/relayrequest.h"

#include <QAbstractHttpServer>
#include <QHttpServerResponder>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>
#include <QWebSocket>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tessary::localrelay {

struct LocalAuthority;

// Our own relay service on 127.0.0.1: a real HTTP(S) and WebSocket server, the relay of
// `make run` (the program "tessary-relay") and of the tests. Each API family registers its
// default routes (one file per family); a test overrides a route for a number of calls to
// make the relay fail, stall or answer badly, and reads back every request it received.
class RelayServer : public QAbstractHttpServer
{
    Q_OBJECT
public:
    using Handler = std::function<RelayReply(const RelayRequest &)>;

    // In-memory relay state the default routes share; families add their own members.
    struct Transfer
    {
        Json item;            // the transfer item as listed
        QByteArray content;   // uploaded bytes
    };
    struct State
    {
        std::map<QString, Transfer> transfers;   // by id, in id order
        std::vector<QString> transferOrder;
        std::map<QString, Json> conversations;   // "/api/conversations/<id>" answers
        std::map<QString, Json> hostViews;       // "/api/hosts/<id>/view" answers
        Json jobs = Json::array();               // "/api/jobs" items
        std::vector<Json> commands;              // bodies posted to any command path
        std::vector<Json> receipts;              // receipt bodies with "id" added
        // Dictations by transfer id: {"state": "pending", "processing", "done" or "error",
        // "text" or "error"}; a transfer of kind "dictation" makes one once uploaded.
        std::map<QString, Json> dictations;
        // What a dictation still pending turns into when its sender asks for it (null: it
        // waits for a host's claim and result).
        Json dictationAnswer;
    };

    explicit RelayServer(QObject *parent = nullptr);
    ~RelayServer() override;

    // Listens on 127.0.0.1 on `port` (a fresh one for 0); with certificates it speaks TLS
    // only. 0 when it cannot listen.
    quint16 start(const LocalAuthority *certificates = nullptr, quint16 port = 0);
    quint16 port() const { return _port; }
    // "http(s)://127.0.0.1:<port>/tessary/"
    QUrl base() const;

    // Requests to "/api/…" must carry this bearer token (401 otherwise); empty accepts any.
    void setToken(const QString &token) { _token = token; }
    // A relay of real accounts: requests to "/api/…" outside the sign-in paths ("/api/auth/…",
    // "/api/register") and a host channel's opening token must name a session it accepts.
    void setSessionCheck(std::function<bool(const QString &token)> check) { _sessionCheck = std::move(check); }
    // Whether requests and host frames are kept for `requests` and `bridgeMessages` (on by
    // default, for tests; a long-running relay keeps nothing).
    void setRecording(bool recording) { _recording = recording; }
    // The device the token belongs to: the sender of announced transfers.
    void setDeviceId(const QString &deviceId) { _deviceId = deviceId; }
    QString deviceId() const { return _deviceId; }

    // Route table: `pattern` is a full-match regular expression on the path.
    void route(const QByteArray &method, const QString &pattern, Handler handler);
    // Takes precedence over the routes for `times` matching calls (-1: for ever).
    void override(const QByteArray &method, const QString &pattern, Handler handler, int times = -1);
    void override(const QByteArray &method, const QString &pattern, RelayReply reply, int times = -1);

    State &state() { return _state; }
    const std::vector<RelayRequest> &requests() const { return _requests; }
    std::vector<RelayRequest> requestsTo(const QByteArray &method, const QString &path) const;
    void clearRequests() { _requests.clear(); }

    // Helpers for tests that need a transfer already on the relay.
    Json addTransfer(const QString &name, const QByteArray &content, const Json &fields = Json::object());

    // The host's WebSocket channel ("bridge"): the first text frame is the session token;
    // a valid one is answered {"type": "ready"} unless `withholdReady` is set.
    void setWithholdReady(bool withhold) { _withholdReady = withhold; }
    std::vector<Json> bridgeMessages() const { return _bridgeMessages; }
    int bridgeCount() const { return int(_bridges.size()); }
    void sendToBridge(const Json &message);
    // Any text as one frame, JSON or not: what a faulty or hostile relay may send.
    void sendTextToBridge(const QString &text);
    // The same to the channels whose presented token `accept` takes (one host's channel).
    void sendToBridgeOf(const Json &message, const std::function<bool(const QString &token)> &accept);
    // The tokens of the channels that presented one and are still open.
    std::vector<QString> bridgeTokens() const;
    void closeBridges(int code, const QString &reason = {});

Q_SIGNALS:
    void requestReceived(const QString &path);
    void bridgeMessage(const tessary::Json &message);
    // The same with the session token the channel presented: which host said it.
    void bridgeMessageFrom(const QString &token, const tessary::Json &message);
    // A host channel presented its token (and was answered "ready" unless withheld).
    void bridgeOpened();
    void bridgeClosed();

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Rule
    {
        QByteArray method;
        QRegularExpression pattern;
        Handler handler;
        int times = -1;
    };
    void addTransferRoutes();
    void addDictationRoutes();
    void addCommandRoutes();
    void acceptBridge();
    void bridgeText(QWebSocket *socket, const QString &text);
    std::optional<RelayReply> dispatch(RelayRequest &request);
    bool acceptsToken(const QString &token) const;
    void forgetClosedBridges();
    void answer(QHttpServerResponder &&responder, QTcpSocket *socket, const RelayReply &reply);

    quint16 _port = 0;
    bool _tls = false;
    QString _token;
    std::function<bool(const QString &)> _sessionCheck;
    bool _recording = true;
    QString _deviceId = QStringLiteral("phone-1");
    std::vector<Rule> _overrides;
    std::vector<Rule> _routes;
    std::vector<RelayRequest> _requests;
    std::vector<std::unique_ptr<QHttpServerResponder>> _stalled;
    State _state;
    std::vector<std::unique_ptr<QWebSocket>> _bridges;
    std::vector<Json> _bridgeMessages;
    bool _withholdReady = false;
};

} // namespace tessary::localrelay
