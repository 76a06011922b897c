#pragma once

#include "common/json.h"
#include "relay-standin/standinrequest.h"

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

namespace tessary::test {

struct TestCertificates;

// Our stand-in for the relay service: a real HTTP(S) and WebSocket server on 127.0.0.1
// with an ephemeral port, its state in memory. Each API family registers its default
// routes (one file per family); a test overrides a route for a number of calls to make
// the relay fail, stall or answer badly, and reads back every request it received.
class RelayStandin : public QAbstractHttpServer
{
    Q_OBJECT
public:
    using Handler = std::function<StandinReply(const StandinRequest &)>;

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

    explicit RelayStandin(QObject *parent = nullptr);
    ~RelayStandin() override;

    // Listens on 127.0.0.1 with a fresh port; with certificates it speaks TLS only.
    quint16 start(const TestCertificates *certificates = nullptr);
    quint16 port() const { return _port; }
    // "http(s)://127.0.0.1:<port>/tessary/"
    QUrl base() const;

    // Requests to "/api/…" must carry this bearer token (401 otherwise); empty accepts any.
    void setToken(const QString &token) { _token = token; }
    // The device the token belongs to: the sender of announced transfers.
    void setDeviceId(const QString &deviceId) { _deviceId = deviceId; }
    QString deviceId() const { return _deviceId; }

    // Route table: `pattern` is a full-match regular expression on the path.
    void route(const QByteArray &method, const QString &pattern, Handler handler);
    // Takes precedence over the routes for `times` matching calls (-1: for ever).
    void override(const QByteArray &method, const QString &pattern, Handler handler, int times = -1);
    void override(const QByteArray &method, const QString &pattern, StandinReply reply, int times = -1);

    State &state() { return _state; }
    const std::vector<StandinRequest> &requests() const { return _requests; }
    std::vector<StandinRequest> requestsTo(const QByteArray &method, const QString &path) const;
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
    std::optional<StandinReply> dispatch(StandinRequest &request);
    void answer(QHttpServerResponder &&responder, QTcpSocket *socket, const StandinReply &reply);

    quint16 _port = 0;
    bool _tls = false;
    QString _token;
    QString _deviceId = QStringLiteral("phone-1");
    std::vector<Rule> _overrides;
    std::vector<Rule> _routes;
    std::vector<StandinRequest> _requests;
    std::vector<std::unique_ptr<QHttpServerResponder>> _stalled;
    State _state;
    std::vector<std::unique_ptr<QWebSocket>> _bridges;
    std::vector<Json> _bridgeMessages;
    bool _withholdReady = false;
};

} // namespace tessary::test
