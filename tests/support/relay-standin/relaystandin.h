#pragma once

// The tests' relay: this computer's relay (localrelay/) with what only tests need added
// around it, outside the program "tessary-relay": every request and host frame kept for
// the test to read, routes a test overrides for a number of calls (to fail, stall or answer
// badly), a caller the relay lets in without a session (every token is one of the shared
// network's, the device `deviceId`), a host channel that is never told it is ready, frames
// pushed to every channel, and the simple command family of a relay whose console family a
// test did not set up (commands kept, jobs and views as the test sets them). Without a
// store (RelayStore) it keeps its state in memory alone and answers as if it were kept.
#include "localrelay/relayserver.h"

#include <functional>
#include <limits>
#include <vector>

namespace tessary::test {

class RelayStandin : public localrelay::RelayServer
{
    Q_OBJECT
public:
    using Request = localrelay::RelayRequest;
    using Reply = localrelay::RelayReply;

    // The relay's own state and what the test's command family adds.
    struct State
    {
        explicit State(RelayServer::State &relay)
            : transfers(relay.transfers)
            , transferOrder(relay.transferOrder)
            , dictations(relay.dictations)
        {
        }
        std::map<QString, Transfer> &transfers;
        std::vector<QString> &transferOrder;
        std::map<QString, Json> &dictations;
        std::map<QString, Json> hostViews;   // "/api/hosts/<id>/view" answers
        // "/api/conversations/<id>" answers, as a relay's console family would give them.
        std::map<QString, Json> conversations;
        Json jobs = Json::array();           // "/api/jobs" items
        std::vector<Json> commands;          // bodies posted to any command path, with "_path"
        std::vector<Json> receipts;          // receipt bodies taken, with "id" added
        // What a dictation still pending turns into when its sender asks for it (null: it
        // waits for a host's claim and result).
        Json dictationAnswer;
    };

    explicit RelayStandin(QObject *parent = nullptr);

    State &state() { return _standin; }

    // Requests to "/api/…" must carry this bearer token (401 otherwise); empty accepts any.
    void setToken(const QString &token) { _token = token; }
    // The device of a caller without a session, and the sender of `addTransfer`'s transfers.
    void setDeviceId(const QString &deviceId) { _deviceId = deviceId; }
    QString deviceId() const { return _deviceId; }
    // The one network of the test's accounts and of every device no session or record
    // places elsewhere (empty: each account has its own, as the relay makes them).
    void setSharedNetwork(const QString &network) { _sharedNetwork = network; }
    const QString &sharedNetwork() const { return _sharedNetwork; }
    std::optional<Caller> caller(const QString &token) const override;
    using RelayServer::caller;

    // Takes precedence over the routes for `times` matching calls (-1: for ever); the
    // newest override is asked first. A handler may `passOn` the request to the routes.
    void override(const QByteArray &method, const QString &pattern, Handler handler, int times = -1);
    void override(const QByteArray &method, const QString &pattern, Reply reply, int times = -1);
    // What the overrides made before the one answering, then the routes (and the test's
    // command family) answer: a test's drop still reaches what counts the route's answers.
    Reply passOn(const Request &request);
    // The reply changed by `change`, now or, for an answer worked out later, once it is.
    static Reply afterward(const Reply &reply, std::function<Reply(const Reply &)> change);

    const std::vector<Request> &requests() const { return _requests; }
    std::vector<Request> requestsTo(const QByteArray &method, const QString &path) const;
    void clearRequests() { _requests.clear(); }
    // Called with each request and its answer (an answer worked out later: as it stands
    // when the route returned).
    void onAnswered(std::function<void(const Request &, const Reply &)> listener)
    {
        _answered.push_back(std::move(listener));
    }

    // A transfer already on the relay: to "host-1" from `deviceId` unless `fields` say.
    Json addTransfer(const QString &name, const QByteArray &content, const Json &fields = Json::object());

    // The host channels.
    void setWithholdReady(bool withhold) { _withholdReady = withhold; }
    std::vector<Json> bridgeMessages() const { return _bridgeMessages; }
    // Of them, those of one "type".
    std::vector<Json> bridgeMessagesOfType(const char *type) const
    {
        std::vector<Json> found;
        for (const Json &message : _bridgeMessages) {
            if (message.is_object() && message.value("type", Json()) == type)
                found.push_back(message);
        }
        return found;
    }
    // Channels that presented a token, open or closed since.
    int bridgeCount() const { return _bridgesOpened; }
    void sendToBridge(const Json &message);
    // Any text as one frame, JSON or not: what a faulty or hostile relay may send.
    void sendTextToBridge(const QString &text);
    void closeBridges(int code, const QString &reason = {});

protected:
    Reply answer(Request &request) override;
    std::optional<Reply> dispatch(Request &request) override;
    void greet(QWebSocket *socket) override;

private:
    struct Rule
    {
        QByteArray method;
        QRegularExpression pattern;
        Handler handler;
        int times = -1;
        quint64 order = 0;   // later overrides are asked first
    };
    std::optional<Reply> overridden(Request &request, quint64 below);
    void addCommandFamily();
    void command(const QByteArray &method, const QString &pattern, Handler handler);
    std::optional<Reply> commandFamily(Request &request);

    State _standin;
    QString _token;
    QString _deviceId = QStringLiteral("phone-1");
    QString _sharedNetwork = QStringLiteral("net-1");
    std::vector<Rule> _overrides;
    quint64 _made = 0;
    quint64 _answering = std::numeric_limits<quint64>::max();
    std::vector<Rule> _commands;
    std::vector<Request> _requests;
    std::vector<std::function<void(const Request &, const Reply &)>> _answered;
    std::vector<Json> _bridgeMessages;
    int _bridgesOpened = 0;
    bool _withholdReady = false;
};

} // namespace tessary::test
