#include "localrelayusershares.h"

#include "otheruser.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

namespace tessary::test {
namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");
constexpr qint64 MiB = 1024 * 1024;
constexpr int kSamples = 9;
constexpr double kGoal = 2.0;
// The other users, by their user ids (none of them need be listed in the system).
constexpr uid_t kOtherUsers[] = {65534, 65533, 65532, 65531};

QString compact(const Json &value)
{
    return QString::fromUtf8(compactJsonBytes(value));
}

struct Account
{
    RelayDeviceKey key;
    Json session;
    QString token() const { return jsonString(session, "token"); }
    QString device() const { return jsonString(session["device"], "id"); }
};

// The owner's three requests, each timed alone (milliseconds, median of the samples); -1
// when one was refused or failed (`why` says which).
struct Times
{
    double signIn = -1;
    double devices = -1;
    double command = -1;
};

// What one load runs: for each of its other users, its programs.
struct Load
{
    QString name;
    std::function<std::vector<std::pair<uid_t, QStringList>>(int users)> programs;
    // What the owner must still be able to do while it runs, besides its requests (empty:
    // nothing more); false and `why` set when refused.
    std::function<bool(QString &why)> alsoServed;
};

class Owner
{
public:
    Owner(const LocalRelayClient &client, QString name)
        : _client(client)
        , _name(std::move(name))
    {
    }

    bool make()
    {
        return _client.call("POST", "/api/register", Json{{"username", toStd(_name)}, {"password", toStd(kPassword)}}).status == 201
            && renew();
    }

    // A fresh session and host channel: an account keeps only its newest sessions, and
    // each load's sign-ins would otherwise outlive the one the channel opened with.
    bool renew()
    {
        _account.session = _client.signIn(_name, kPassword, _account.key).value_or(Json::object());
        if (_account.token().isEmpty())
            return false;
        // One instance of a host holds its channel at a time: the old one ends first.
        if (_channel) {
            _channel->socket->close();
            if (!spinUntil([&] { return _channel->closed; }))
                return false;
        }
        _channel = _client.channel(_account.token());
        if (!_channel->ready())
            return false;
        _channel->send(Json{{"type", "snapshot"}, {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}}})}});
        return spinUntil([&] {
            return _client.call("GET", "/api/hosts/" + _account.device() + "/view", std::nullopt, _account.token()).status == 200;
        });
    }

    Times measure(QString &why)
    {
        std::vector<double> signIns;
        std::vector<double> lists;
        std::vector<double> commands;
        for (int i = 0; i < kSamples; ++i) {
            if (!timed(signIns, why, [&] { return signIn(why); }) || !timed(lists, why, [&] { return devices(why); })
                || !timed(commands, why, [&] { return command(why); }))
                return {};
        }
        return Times{median(signIns), median(lists), median(commands)};
    }

    const Account &account() const { return _account; }
    int closeCode() const { return _channel ? _channel->closeCode : 0; }

private:
    static bool timed(std::vector<double> &into, QString &why, const std::function<bool()> &request)
    {
        QElapsedTimer clock;
        clock.start();
        if (!request())
            return false;
        into.push_back(double(clock.nsecsElapsed()) / 1e6);
        return why.isEmpty();
    }
    static double median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
    static bool refused(QString &why, const char *what, const RelayAnswer &answer)
    {
        why = QStringLiteral("%1: %2 %3").arg(QLatin1String(what)).arg(answer.status).arg(QString::fromUtf8(answer.raw.left(160)));
        return false;
    }

    bool signIn(QString &why)
    {
        RelayAnswer answer;
        const std::optional<Json> again = _client.signIn(_name, kPassword, _account.key, &answer);
        if (!again)
            return refused(why, "sign-in", answer);
        // Only the newest sessions stay: the host channel's must stay among them.
        const RelayAnswer out = _client.call("POST", "/api/logout", Json::object(), jsonString(*again, "token"));
        return out.status == 200 || refused(why, "logout", out);
    }
    bool devices(QString &why)
    {
        const RelayAnswer listed = _client.call("GET", "/api/devices", std::nullopt, _account.token());
        return listed.status == 200 || refused(why, "device list", listed);
    }
    bool command(QString &why)
    {
        const RelayAnswer posted = _client.call("POST", "/api/commands",
            Json{{"host_id", toStd(_account.device())}, {"project_id", "p1"}, {"text", "x"},
                 {"command_id", "shares-" + std::to_string(++_commands)}}, _account.token());
        if (posted.status != 200)
            return refused(why, "command", posted);
        // The host finishes it at once: the owner's unfinished jobs stay few.
        _channel->send(Json{{"type", "job_state"}, {"job_id", posted.body.value("job_id", Json())}, {"state", "completed"}});
        return true;
    }

    const LocalRelayClient &_client;
    QString _name;
    Account _account;
    std::unique_ptr<LocalRelayClient::Channel> _channel;
    int _commands = 0;
};

QString milliseconds(double value)
{
    return value < 0 ? QStringLiteral("NOT MEASURED") : QString::number(value, 'f', 1);
}

QString ratio(double idle, double loaded)
{
    return idle > 0 && loaded >= 0 ? QString::number(loaded / idle, 'f', 2) : QStringLiteral("NOT MEASURED");
}

bool within(double idle, double loaded)
{
    return idle > 0 && loaded >= 0 && loaded / idle <= kGoal;
}

} // namespace

UserSharesBench::UserSharesBench(LocalRelayProgram &relay)
    : _relay(relay)
{
}

bool UserSharesBench::run()
{
    const LocalRelayClient client = _relay.client();
    Owner owner(client, QStringLiteral("owner-shares"));
    if (!owner.make()) {
        std::printf("owner's requests under other users' loads: NOT MEASURED (the owner's account could not be made)\n");
        return false;
    }
    const QString port = QString::number(_relay.port());
    // Two accounts of each other user, registered by that user.
    std::map<uid_t, std::vector<Account>> accounts;
    // Sixteen devices of each other user, eight on each of its accounts: one device holds
    // one host channel, and one account's network a few.
    std::map<uid_t, QStringList> hostTokens;
    for (const uid_t uid : kOtherUsers) {
        const QString prefix = QStringLiteral("s%1-").arg(uid);
        OtherUser registrar({QStringLiteral("pipeline"), port, QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("POST"),
                             QStringLiteral("/tessary/api/register"), QString(),
                             compact(Json{{"username", toStd(prefix) + "{n}"}, {"password", toStd(kPassword)}})},
                            uid);
        registrar.next(120000);
        for (int n = 0; n < 2; ++n) {
            Account made;
            made.session = client.signIn(prefix + QString::number(n), kPassword, made.key).value_or(Json::object());
            if (made.token().isEmpty()) {
                std::printf("owner's requests under other users' loads: NOT MEASURED (another user's accounts could not be made)\n");
                return false;
            }
            accounts[uid].push_back(made);
        }
        for (int n = 0; n < 16; ++n) {
            Account device;
            device.session = client.signIn(prefix + QString::number(n % 2), kPassword, device.key).value_or(Json::object());
            if (device.token().isEmpty()) {
                std::printf("owner's requests under other users' loads: NOT MEASURED (another user's devices could not be signed in)\n");
                return false;
            }
            hostTokens[uid] << device.token();
        }
    }
    std::string padding = "{\"pad\":[0";
    while (padding.size() < 30000)
        padding += ",0";
    padding += "]}";
    const QString costly = QString::fromStdString(padding);
    // Four programs in all, so that the relay, not one program of theirs, is what is busy.
    const auto spread = [](int users, const QStringList &each) {
        std::vector<std::pair<uid_t, QStringList>> all;
        for (int i = 0; i < 4; ++i)
            all.emplace_back(kOtherUsers[users == 1 ? 0 : i], each);
        return all;
    };
    std::vector<Load> loads = {
        {QStringLiteral("200 connections asking in turn"),
         [&](int users) {
             return spread(users, {QStringLiteral("steady"), port, QStringLiteral("50"), QStringLiteral("POST"),
                                   QStringLiteral("/tessary/api/commands"), QString(), costly});
         },
         {}},
        {QStringLiteral("TLS handshakes, 128 at once"),
         [&](int users) { return spread(users, {QStringLiteral("handshakes"), port, QStringLiteral("32")}); },
         {}},
        {QStringLiteral("host channels, 16 a user"),
         [&](int users) {
             std::vector<std::pair<uid_t, QStringList>> all;
             for (int u = 0; u < users; ++u) {
                 all.emplace_back(kOtherUsers[u], QStringList{QStringLiteral("channels"), port, QStringLiteral("16"),
                                                              hostTokens[kOtherUsers[u]].join(QLatin1Char('\n'))});
             }
             return all;
         },
         [&](QString &why) {
             // The owner's host opens its channel again, as it does after its network came back.
             const bool opened = owner.renew();
             why = opened ? QString() : QStringLiteral("the owner's host channel opened again was closed (%1)").arg(owner.closeCode());
             return opened;
         }},
        {QStringLiteral("bodies trickled in, 40 MiB a user"),
         [&](int users) {
             std::vector<std::pair<uid_t, QStringList>> all;
             for (int u = 0; u < users; ++u) {
                 for (const Account &account : accounts[kOtherUsers[u]]) {
                     all.emplace_back(kOtherUsers[u], QStringList{QStringLiteral("trickle"), port, QStringLiteral("1"), QStringLiteral("PUT"),
                         QStringLiteral("/tessary/api/transfers/0123456789abcdef0123456789abcdef01234567/content"), account.token(),
                         QString::number(20 * MiB)});
                 }
             }
             return all;
         },
         [&](QString &why) {
             const QByteArray file(int(MiB), 'f');
             const RelayAnswer announced = client.call("POST", "/api/transfers",
                 Json{{"host_id", toStd(owner.account().device())}, {"direction", "to_host"}, {"name", "a.bin"}, {"size", file.size()},
                      {"sha256", signing::sha256Hex(file.toStdString())}}, owner.account().token());
             const RelayAnswer uploaded = announced.status != 200 ? announced
                 : client.raw("PUT", "/api/transfers/" + jsonString(announced.body, "id") + "/content", file,
                              owner.account().token(), "application/octet-stream");
             why = uploaded.status == 200 ? QString() : QStringLiteral("the owner's upload of 1 MiB: %1").arg(uploaded.status);
             return uploaded.status == 200;
         }},
    };
    // And all of them at once, by the same users.
    const std::vector<Load> each = loads;
    loads.push_back(Load{QStringLiteral("all of these at once"),
                         [each](int users) {
                             std::vector<std::pair<uid_t, QStringList>> all;
                             for (const Load &load : each) {
                                 const auto programs = load.programs(users);
                                 all.insert(all.end(), programs.begin(), programs.end());
                             }
                             return all;
                         },
                         [each](QString &why) {
                             return std::all_of(each.begin(), each.end(),
                                                [&why](const Load &load) { return !load.alsoServed || load.alsoServed(why); });
                         }});
    std::printf("owner's requests alone (median of %d, ms; idle right before each load) while other users load the relay; "
                "goal: at most %.0fx idle, never refused, memory back near its level before:\n", kSamples, kGoal);
    bool met = true;
    for (const Load &load : loads) {
        for (const int users : {1, 4}) {
            QString why;
            if (!owner.renew())
                why = QStringLiteral("the owner could not sign in again");
            const Times idle = why.isEmpty() ? owner.measure(why) : Times{};
            const qint64 before = _relay.residentKilobytes();
            std::vector<std::unique_ptr<OtherUser>> running;
            for (const auto &[uid, arguments] : load.programs(users))
                running.push_back(std::make_unique<OtherUser>(arguments, uid));
            bool underWay = true;
            for (auto &each : running)
                underWay = each->next(120000).is_object() && each->running() && underWay;
            Times loaded;
            bool served = true;
            if (underWay && why.isEmpty()) {
                loaded = owner.measure(why);
                if (load.alsoServed && why.isEmpty())
                    served = load.alsoServed(why);
            } else if (why.isEmpty()) {
                why = QStringLiteral("the load did not get under way");
            }
            const bool lasted = std::all_of(running.begin(), running.end(), [](const auto &each) { return each->running(); });
            running.clear();
            if (!lasted && why.isEmpty()) {
                why = QStringLiteral("the load ended before the owner's last request");
                loaded = Times{};
            }
            // Once the load ended: what the relay holds after its connections are gone.
            spinUntil([] { return false; }, 3000);
            const qint64 after = _relay.residentKilobytes();
            const bool memoryBack = before > 0 && after > 0 && after <= before + before / 2 + 32 * 1024;
            const bool measured = idle.signIn > 0 && loaded.signIn >= 0 && before > 0 && after > 0;
            met = met && measured && served && memoryBack && within(idle.signIn, loaded.signIn)
                && within(idle.devices, loaded.devices) && within(idle.command, loaded.command);
            std::printf("  %-36s %d other user%s: sign-in %s/%s ms (%s), device list %s/%s ms (%s), command %s/%s ms (%s); "
                        "memory %s -> %s MiB%s\n",
                        qPrintable(load.name), users, users == 1 ? " " : "s", qPrintable(milliseconds(loaded.signIn)),
                        qPrintable(milliseconds(idle.signIn)), qPrintable(ratio(idle.signIn, loaded.signIn)),
                        qPrintable(milliseconds(loaded.devices)), qPrintable(milliseconds(idle.devices)),
                        qPrintable(ratio(idle.devices, loaded.devices)), qPrintable(milliseconds(loaded.command)),
                        qPrintable(milliseconds(idle.command)), qPrintable(ratio(idle.command, loaded.command)),
                        before > 0 ? qPrintable(QString::number(before / 1024)) : "NOT MEASURED",
                        after > 0 ? qPrintable(QString::number(after / 1024)) : "NOT MEASURED",
                        why.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + why + QLatin1Char(')')));
            std::fflush(stdout);
        }
    }
    std::printf("goal for the owner's requests under other users' loads: %s\n", met ? "met" : "NOT MET");
    return met;
}

} // namespace tessary::test
