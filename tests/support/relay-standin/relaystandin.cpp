/*
 * Puts a layer around the relay server through which tests script and observe it. A request passes
 * the overrides, newest first, then the server's own routes, then a small fallback family of
 * command routes; once answered it is recorded and shown to the listeners. An override's handler
 * can hand the request down with `passOn`, and `_answering` holds the order of the rule at work so
 * that only older rules see it. Transfers and dictations are the server's own maps, reached by
 * reference, so a test's change to them changes what the routes serve.
 */
#include "relay-standin/relaystandin.h"

#include "localrelay/relayidmaker.h"
#include "localrelay/relaylater.h"

#include <QWebSocket>
#include <algorithm>

namespace tessary::test {
namespace {

// Anchored at both ends, so "/api/jobs" does not also take "/api/jobs/7/stop".
QRegularExpression fullMatch(const QString &pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

} // namespace

RelayStandin::RelayStandin(QObject *parent)
    : RelayServer(parent)
    , _standin(RelayServer::state())
{
    // `_token` is read at each check, so a `setToken` after construction counts from the next
    // request on.
    setSessionCheck([this](const QString &token) { return _token.isEmpty() || token == _token; });
    // Memory is all a test's relay keeps until a store is set up on it, which takes this over.
    setCommit([](const QString &, bool, std::function<void(bool)> done) {
        // `done` runs before the commit call returns, so nothing has to wait for an event loop.
        if (done)
            done(true);
    });
    // Until a device family says otherwise, every device is of the shared network.
    setDeviceNetworks([this](const QString &) { return _sharedNetwork; });
    connect(this, &RelayServer::bridgeMessage, this, [this](const Json &message) { _bridgeMessages.push_back(message); });
    connect(this, &RelayServer::bridgeOpened, this, [this] { ++_bridgesOpened; });
    addCommandFamily();
}

// A session the server knows wins. Otherwise a token that passes the check stands for the device
// `_deviceId`, trusted, and one that fails it gives no caller.
std::optional<RelayStandin::Caller> RelayStandin::caller(const QString &token) const
{
    if (std::optional<Caller> known = RelayServer::caller(token))
        return known;
    if (!acceptsToken(token))
        return std::nullopt;
    Caller anyone;
    anyone.device = _deviceId;
    anyone.network = networkOfDevice(_deviceId);
    anyone.trusted = true;
    return anyone;
}

void RelayStandin::override(const QByteArray &method, const QString &pattern, Handler handler, int times)
{
    // Inserted at the front with a growing order, so `_overrides` stays sorted from newest to
    // oldest: after three calls it holds orders 3, 2, 1.
    _overrides.insert(_overrides.begin(), Rule{method, fullMatch(pattern), std::move(handler), times, ++_made});
}

void RelayStandin::override(const QByteArray &method, const QString &pattern, Reply reply, int times)
{
    override(method, pattern, [reply](const Request &) { return reply; }, times);
}

// Call it while the handler runs: `_answering` then bounds the search, so from rule 3 only rules 2
// and 1 are asked. Outside a handler it is the maximum, and every override is asked again,
// including one that has already answered.
RelayStandin::Reply RelayStandin::passOn(const Request &request)
{
    // Matching writes `request.match`. On a copy, the calling handler can still read its own
    // captures after `passOn` returns.
    Request copy = request;
    std::optional<Reply> reply = overridden(copy, _answering);
    if (!reply)
        reply = RelayServer::dispatch(copy);
    if (!reply)
        reply = commandFamily(copy);
    return reply ? *reply : Reply::error(404, QStringLiteral("Не найдено"));
}

RelayStandin::Reply RelayStandin::afterward(const Reply &reply, std::function<Reply(const Reply &)> change)
{
    const std::shared_ptr<localrelay::RelayLater> inner = reply.later;
    if (!inner)
        return change(reply);
    if (inner->done())
        return change(inner->reply());
    auto outer = std::make_shared<localrelay::RelayLater>();
    // The lambda holds both objects, which keeps them alive until `ready` comes. The single-shot
    // connection is then dropped, and their references with it.
    QObject::connect(inner.get(), &localrelay::RelayLater::ready, outer.get(),
                     [outer, inner, change] { outer->finish(change(inner->reply())); }, Qt::SingleShotConnection);
    return localrelay::RelayLater::pending(outer);
}

RelayStandin::Reply RelayStandin::answer(Request &request)
{
    Reply reply = RelayServer::answer(request);
    _requests.push_back(request);
    // Iterates over a copy, because a listener may call `onAnswered` and make the vector
    // reallocate. A listener added that way hears from the next request on.
    const std::vector<std::function<void(const Request &, const Reply &)>> listeners = _answered;
    for (const auto &listener : listeners)
        listener(request, reply);
    return reply;
}

std::optional<RelayStandin::Reply> RelayStandin::dispatch(Request &request)
{
    // No order reaches the maximum, so this asks every override that has calls left.
    if (std::optional<Reply> reply = overridden(request, std::numeric_limits<quint64>::max()))
        return reply;
    if (std::optional<Reply> reply = RelayServer::dispatch(request))
        return reply;
    return commandFamily(request);
}

std::optional<RelayStandin::Reply> RelayStandin::overridden(Request &request, quint64 below)
{
    for (std::size_t at = 0; at < _overrides.size(); ++at) {
        const Rule &rule = _overrides[at];
        // `times` at 0 is a spent rule, which stays in the list; a negative one never runs out.
        if (rule.order >= below || rule.method != request.method || rule.times == 0)
            continue;
        const auto match = rule.pattern.match(request.path);
        if (!match.hasMatch())
            continue;
        request.match = match;
        // A handler may add overrides, or pass the request on to older ones: the rule is
        // found again by its order once it answered.
        const Handler handler = rule.handler;
        const quint64 order = rule.order;
        // Saved and restored because handlers nest: when rule 3 passes on to rule 2, `_answering`
        // becomes 2 and then 3 again, so rule 3 may pass on once more.
        const quint64 outer = _answering;
        _answering = order;
        Reply reply = handler(request);
        _answering = outer;
        const auto found = std::find_if(_overrides.begin(), _overrides.end(), [order](const Rule &each) { return each.order == order; });
        // If rule 3 at index 0 added rule 4 while answering, rule 3 now stands at index 1, and a
        // passed request goes on at index 2. With the old index, rule 3 would be asked twice.
        at = std::size_t(found - _overrides.begin());
        if (reply.passed)
            continue;
        // Counted only for a real answer: a handler that returns a pass keeps its remaining calls.
        if (found != _overrides.end() && found->times > 0)
            --found->times;
        return reply;
    }
    return std::nullopt;
}

void RelayStandin::greet(QWebSocket *socket)
{
    if (!_withholdReady)
        RelayServer::greet(socket);
}

std::vector<RelayStandin::Request> RelayStandin::requestsTo(const QByteArray &method, const QString &path) const
{
    std::vector<Request> found;
    for (const Request &request : _requests) {
        if (request.method == method && request.path == path)
            found.push_back(request);
    }
    return found;
}

Json RelayStandin::addTransfer(const QString &name, const QByteArray &content, const Json &fields)
{
    Json all = Json::object();
    all["host_id"] = "host-1";
    all["sender"] = toStd(_deviceId);
    // Copied after the defaults, so a "sender" or "host_id" in `fields` replaces them.
    for (const auto &[key, value] : fields.items())
        all[key] = value;
    return makeTransfer(name, content, all);
}

void RelayStandin::sendToBridge(const Json &message)
{
    sendTextToBridge(QString::fromUtf8(compactJsonBytes(message)));
}

void RelayStandin::sendTextToBridge(const QString &text)
{
    for (QWebSocket *socket : channels(true))
        socket->sendTextMessage(text);
}

void RelayStandin::closeBridges(int code, const QString &reason)
{
    for (QWebSocket *socket : channels(false))
        socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

// Appended, so commands are tried in the order they were added, the reverse of overrides; their
// `times` and `order` are not consulted.
void RelayStandin::command(const QByteArray &method, const QString &pattern, Handler handler)
{
    _commands.push_back(Rule{method, fullMatch(pattern), std::move(handler), -1});
}

std::optional<RelayStandin::Reply> RelayStandin::commandFamily(Request &request)
{
    for (const Rule &rule : _commands) {
        if (rule.method != request.method)
            continue;
        const auto match = rule.pattern.match(request.path);
        if (match.hasMatch()) {
            request.match = match;
            Reply reply = rule.handler(request);
            if (!reply.passed)
                return reply;
        }
    }
    return std::nullopt;
}

// Asked only when no route of the relay's families took the request: a test that set up no
// console family still has its commands taken and its jobs and views listed.
void RelayStandin::addCommandFamily()
{
    command("GET", QStringLiteral("/api/hosts/([^/]+)/view"), [this](const Request &request) {
        const std::optional<Caller> from = caller(request);
        // An unknown caller and a host out of the caller's reach get the same 404.
        if (!from || !reaches(*from, request.capture(1)))
            return Reply::error(404, QStringLiteral("Устройство не найдено"));
        const auto found = _standin.hostViews.find(request.capture(1));
        if (found != _standin.hostViews.end())
            return Reply::json(found->second);
        Json view = Json::object();
        view["host_id"] = toStd(request.capture(1));
        view["security_core_required"] = false;
        return Reply::json(view);
    });
    command("GET", QStringLiteral("/api/conversations/([^/]+)"), [this](const Request &request) {
        const auto found = _standin.conversations.find(request.capture(1));
        const std::optional<Caller> from = caller(request);
        // The end check must come first, since `reaches` reads the found record.
        if (found == _standin.conversations.end() || !from || !reaches(*from, jsonString(found->second, "host_id")))
            return Reply::error(404, QStringLiteral("Разговор не найден"));
        return Reply::json(found->second);
    });
    // The relay lists jobs as a bare array.
    command("GET", QStringLiteral("/api/jobs"), [this](const Request &) { return Reply::json(_standin.jobs); });
    for (const QString &pattern : {QStringLiteral("/api/commands"), QStringLiteral("/api/conversations/[^/]+/commands"),
                                   QStringLiteral("/api/jobs/[^/]+/(?:stop|reply)")}) {
        // One handler serves all three patterns, and "_path" tells the kept bodies apart. The new
        // job id goes only into the answer: `_standin.jobs` stays as the test set it.
        command("POST", pattern, [this](const Request &request) {
            Json body = request.json();
            if (!body.is_object())
                return Reply::error(422, QStringLiteral("Некорректная команда"));
            body["_path"] = toStd(request.path);
            _standin.commands.push_back(body);
            Json answer = Json::object();
            answer["job_id"] = localrelay::RelayIdMaker::make("job-");
            answer["state"] = "queued";
            return Reply::json(answer);
        });
    }
    // Receipts the relay took, and the answer a test gives every dictation still pending.
    onAnswered([this](const Request &request, const Reply &reply) {
        static const QRegularExpression receipt(QStringLiteral("^/api/transfers/([a-f0-9]{40})/receipt$"));
        const auto match = receipt.match(request.path);
        // Only a receipt answered with 200 is kept, so one that an override refuses leaves no
        // trace here.
        if (request.method == "POST" && reply.status == 200 && match.hasMatch()) {
            Json body = request.json();
            body["id"] = toStd(match.captured(1));
            _standin.receipts.push_back(body);
        }
    });
    // Changes the record and then passes, so the server's route answers from the changed state.
    // Being made in the constructor it is the oldest override: a test's own override of this path
    // that does not pass on keeps it from running.
    override("GET", QStringLiteral("/api/dictations/([a-f0-9]{40})"), [this](const Request &request) {
        const auto found = _standin.dictations.find(request.capture(1));
        const Json &answer = _standin.dictationAnswer;
        // With an answer of {"text": "hi"}, a pending record becomes "done" and gains the text;
        // one with "error" makes it "error". Once it is no longer pending, later requests leave it
        // alone.
        if (found != _standin.dictations.end() && answer.is_object() && found->second.value("state", Json()) == "pending") {
            found->second["state"] = answer.contains("error") ? "error" : "done";
            // Copied after "state" is set, so a "state" in the test's answer wins.
            for (const auto &[key, value] : answer.items())
                found->second[key] = value;
            changed("transfers", request.capture(1));
        }
        return Reply::pass();
    });
}

} // namespace tessary::test
