/*
 * Keeps one account signed in with its host channel open, and times three requests: a sign-in, a
 * device list and a command. make() registers the account and calls renew(), which signs in and
 * opens the channel; this has to succeed before the other calls, since they use the session's
 * token and device id. measure() explains a failure through its text argument, while upload() and
 * view() hand back the HTTP status.
 */
#include "localrelayownerrequests.h"

#include <QElapsedTimer>

#include <algorithm>

namespace tessary::test {
namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");

// A time is stored only for a request that succeeded. Text already in `why` also gives false, so
// the caller must pass it in empty.
bool timed(std::vector<double> &into, QString &why, const std::function<bool()> &request)
{
    QElapsedTimer clock;
    clock.start();
    if (!request())
        return false;
    into.push_back(double(clock.nsecsElapsed()) / 1e6);
    return why.isEmpty();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // The values must not be empty. Sorting works on a copy, and five values give index 2, the
    // middle one.
    return values[values.size() / 2];
}

// The result is false in every case, so callers can end with "|| refused(...)"; the text keeps at
// most 160 bytes of the answer.
bool refused(QString &why, const char *what, const RelayAnswer &answer)
{
    why = QStringLiteral("%1: %2 %3").arg(QLatin1String(what)).arg(answer.status).arg(QString::fromUtf8(answer.raw.left(160)));
    return false;
}

} // namespace

bool showProject(const LocalRelayClient &client, const RelayAccount &host, LocalRelayClient::Channel &channel)
{
    channel.send(Json{{"type", "snapshot"}, {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}}})}});
    // Sending brings no answer back, so the view is asked for until it is served. Commands name
    // this same project, "p1".
    return spinUntil([&] { return client.call("GET", "/api/hosts/" + host.device() + "/view", std::nullopt, host.token()).status == 200; });
}

OwnerRequests::OwnerRequests(const LocalRelayClient &client, QString name)
    : _client(client)
{
    _account.name = std::move(name);
}

bool OwnerRequests::make()
{
    return _client.call("POST", "/api/register", Json{{"username", toStd(_account.name)}, {"password", toStd(kPassword)}}).status == 201
        && renew();
}

bool OwnerRequests::renew()
{
    _account.session = _client.signIn(_account.name, kPassword, _account.key).value_or(Json::object());
    if (_account.token().isEmpty())
        return false;
    // One instance of a host holds its channel at a time: the old one ends first.
    if (_channel) {
        _channel->socket->close();
        if (!spinUntil([&] { return _channel->closed; }))
            return false;
    }
    _channel = _client.channel(_account.token());
    return _channel->ready() && showProject(_client, _account, *_channel);
}

OwnerRequests::Times OwnerRequests::measure(QString &why)
{
    std::vector<double> signIns;
    std::vector<double> lists;
    std::vector<double> commands;
    for (int i = 0; i < kSamples; ++i) {
        // The three kinds take turns, so a load that changes during the run falls on all of them.
        // The first failure drops every sample taken so far.
        if (!timed(signIns, why, [&] { return signIn(why); }) || !timed(lists, why, [&] { return devices(why); })
            || !timed(commands, why, [&] { return command(why); }))
            return {};
    }
    return Times{median(signIns), median(lists), median(commands)};
}

int OwnerRequests::upload(qint64 bytes) const
{
    const QByteArray file(int(bytes), 'f');
    const RelayAnswer announced = _client.call("POST", "/api/transfers",
        Json{{"host_id", toStd(_account.device())}, {"direction", "to_host"}, {"name", "a.bin"}, {"size", file.size()},
             {"sha256", signing::sha256Hex(file.toStdString())}}, _account.token());
    // A refused announcement gives its own status and nothing is uploaded; otherwise the caller
    // sees the status of the content request.
    if (announced.status != 200)
        return announced.status;
    return _client.raw("PUT", "/api/transfers/" + jsonString(announced.body, "id") + "/content", file, _account.token(),
                       "application/octet-stream").status;
}

int OwnerRequests::view() const
{
    return _client.call("GET", "/api/hosts/" + _account.device() + "/view", std::nullopt, _account.token()).status;
}

// One sample covers the sign-in and the logout together. The key is _phone and the new session is
// held apart, so _account keeps the token its channel was opened with.
bool OwnerRequests::signIn(QString &why)
{
    RelayAnswer answer;
    const std::optional<Json> again = _client.signIn(_account.name, kPassword, _phone, &answer);
    if (!again)
        return refused(why, "sign-in", answer);
    // Only the newest sessions stay: the host channel's must stay among them.
    const RelayAnswer out = _client.call("POST", "/api/logout", Json::object(), jsonString(*again, "token"));
    return out.status == 200 || refused(why, "logout", out);
}

bool OwnerRequests::devices(QString &why)
{
    const RelayAnswer listed = _client.call("GET", "/api/devices", std::nullopt, _account.token());
    return listed.status == 200 || refused(why, "device list", listed);
}

bool OwnerRequests::command(QString &why)
{
    // The counter rises before use and is not reset by renew(), so ids run name-1, name-2 and do
    // not repeat within this object.
    const RelayAnswer posted = _client.call("POST", "/api/commands",
        Json{{"host_id", toStd(_account.device())}, {"project_id", "p1"}, {"text", "x"},
             {"command_id", toStd(_account.name) + "-" + std::to_string(++_commands)}}, _account.token());
    if (posted.status != 200)
        return refused(why, "command", posted);
    // The host finishes it at once: the owner's unfinished jobs stay few.
    _channel->send(Json{{"type", "job_state"}, {"job_id", posted.body.value("job_id", Json())}, {"state", "completed"}});
    return true;
}

} // namespace tessary::test
