// This computer's relay as the program "tessary-relay" while another user of the computer
// (relay-attacker run as "nobody", told apart by the relay as any other user is) fills
// every budget it can reach: bodies in flight, channel openings, pending sign-ins, key
// derivations, jobs, VS Code catalogues, owner-recovery requests, transfers and voice
// recordings. While each load runs, the owner signs in, opens the host channel, gives a
// task that reaches the host and sends a file; the load itself is refused or evicted
// within the other user's own share.
#include "localrelayprogram.h"
#include "otheruser.h"
#include "tempdir.h"

#include <QDateTime>
#include <QFile>
#include <gtest/gtest.h>
#include <functional>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");
const QString kTransferPath = QStringLiteral("/tessary/api/transfers/0123456789abcdef0123456789abcdef01234567/content");
constexpr qint64 MiB = 1024 * 1024;

QString join(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

QString compact(const Json &value)
{
    return QString::fromUtf8(compactJsonBytes(value));
}

int statusCount(const Json &report, int status)
{
    const Json counts = jsonMember(report, "statuses");
    const Json found = jsonMember(counts, std::to_string(status).c_str());
    return found.is_number_integer() ? found.get<int>() : 0;
}

int answered(const Json &report)
{
    int total = 0;
    const Json statuses = jsonMember(report, "statuses");
    if (!statuses.is_object())
        return 0;
    for (auto it = statuses.begin(); it != statuses.end(); ++it)
        total += it.key() == "0" ? 0 : it->get<int>();
    return total;
}

using Account = RelayAccount;

class LocalRelayFairnessTest : public testing::Test
{
public:
    void SetUp() override
    {
        if (!OtherUser::possible())
            GTEST_SKIP() << "another user of the computer can be had only as root";
        ASSERT_TRUE(relay.start()) << relay.errors().constData();
        owner = account(QStringLiteral("mila"));
        ownerChannel = hostOf(owner);
        ASSERT_TRUE(ownerChannel && ownerChannel->ready());
        for (int i = 1; i <= 4; ++i)
            others.push_back(account(QStringLiteral("eve%1").arg(i)));
        otherChannel = hostOf(others[0]);
        ASSERT_TRUE(otherChannel && otherChannel->ready());
    }

    Account account(const QString &name)
    {
        Account made;
        made.name = name;
        made.session = relay.client().account(name, kPassword, made.key);
        EXPECT_FALSE(made.token().isEmpty()) << name.toStdString();
        return made;
    }

    // The account's host on line with one project.
    std::unique_ptr<LocalRelayClient::Channel> hostOf(const Account &account)
    {
        const LocalRelayClient client = relay.client();
        std::unique_ptr<LocalRelayClient::Channel> channel = client.channel(account.token());
        if (!channel->ready())
            return channel;
        channel->send(Json{{"type", "snapshot"}, {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}}})}});
        EXPECT_TRUE(spinUntil([&] {
            return client.call("GET", "/api/hosts/" + account.device() + "/view", std::nullopt, account.token()).status == 200;
        }));
        return channel;
    }

    // What the owner does while the load runs: signs in again from its other device, opens
    // its host channel, has a task reach the host and sends a file of a megabyte.
    void ownerGoesThrough(const std::string &load)
    {
        const LocalRelayClient client = relay.client();
        RelayAnswer refused;
        // Signing in again with the host's own key would be the host replacing its session
        // (the old one ends within a minute), which is no load's doing; the owner's other
        // device signs in instead, and the host's session must outlive it.
        const std::optional<Json> again = client.signIn(owner.name, kPassword, ownerPhone, &refused);
        EXPECT_TRUE(again) << load << ": sign-in refused " << refused.status << ' ' << refused.raw.toStdString();
        if (again) {
            EXPECT_NE(sessionDevice(*again), owner.device()) << load;
            EXPECT_EQ(client.call("POST", "/api/logout", Json::object(), jsonString(*again, "token")).status, 200) << load;
        }
        // The host opens its channel again (one instance of it holds one at a time).
        ownerChannel->socket->close();
        EXPECT_TRUE(spinUntil([&] { return ownerChannel->closed; })) << load;
        ownerChannel = hostOf(owner);
        LocalRelayClient::Channel *channel = ownerChannel.get();
        EXPECT_TRUE(channel->ready()) << load << ": host channel closed " << channel->closeCode;
        const std::string command = "owner-" + std::to_string(++_commands);
        const RelayAnswer posted = client.call("POST", "/api/commands",
            Json{{"host_id", toStd(owner.device())}, {"project_id", "p1"}, {"text", "Проверь"}, {"command_id", command}}, owner.token());
        EXPECT_EQ(posted.status, 200) << load << ": " << posted.raw.toStdString();
        EXPECT_TRUE(spinUntil([&] {
            return std::any_of(channel->frames.begin(), channel->frames.end(),
                               [&](const Json &frame) { return frame.value("command_id", Json()) == command; });
        }, 30000)) << load << ": the task never reached the host";
        const QByteArray file(int(MiB), 'f');
        const RelayAnswer announced = client.call("POST", "/api/transfers",
            Json{{"host_id", toStd(owner.device())}, {"direction", "to_host"}, {"name", "a.bin"}, {"size", file.size()},
                 {"sha256", signing::sha256Hex(file.toStdString())}}, owner.token());
        ASSERT_EQ(announced.status, 200) << load << ": " << announced.raw.toStdString();
        const RelayAnswer uploaded = client.raw("PUT", "/api/transfers/" + jsonString(announced.body, "id") + "/content", file,
                                                owner.token(), "application/octet-stream");
        EXPECT_EQ(uploaded.status, 200) << load << ": " << uploaded.raw.toStdString();
    }

    QString port() const { return QString::number(relay.port()); }
    QStringList pipeline(int connections, int count, const QString &method, const QString &path, const QString &tokens,
                         const QString &body) const
    {
        return {QStringLiteral("pipeline"), port(), QString::number(connections), QString::number(count), method, path, tokens, body};
    }
    QStringList otherTokens() const
    {
        QStringList tokens;
        for (const Account &each : others)
            tokens << each.token();
        return tokens;
    }

    TempDir folder;
    LocalRelayProgram relay{folder.path()};
    Account owner;
    RelayDeviceKey ownerPhone;
    std::vector<Account> others;
    std::unique_ptr<LocalRelayClient::Channel> ownerChannel;
    std::unique_ptr<LocalRelayClient::Channel> otherChannel;
    int _commands = 0;
};

// One load of the other user: what it runs, and what must have come of it (its share
// reached, the rest refused).
struct Load
{
    const char *name;
    std::function<std::vector<QStringList>(LocalRelayFairnessTest &)> attackers;
    std::function<void(const std::vector<Json> &reports, LocalRelayFairnessTest &)> check;
    bool waitForFirstReport = false;
};

} // namespace

TEST_F(LocalRelayFairnessTest, TheOwnerIsServedWhileAnotherUserFillsEveryBudget)
{
    const Account &eve = others[0];
    const std::string resultHash = signing::sha256Hex(std::string(32, 'k'));
    const auto loginBody = [&](const QString &requestId) {
        return compact(LocalRelayClient::begin(eve.key, eve.name, kPassword, requestId, std::string(32, 'k')));
    };
    Json renewal = LocalRelayClient::begin(eve.key, QString(), QString(), QStringLiteral("renew-{n}"), std::string(32, 'k'));
    renewal.erase("username");
    renewal.erase("password");
    renewal["auth_secret"] = eve.session["refresh_token"];
    renewal["device_id"] = toStd(eve.device());
    Json catalog = Json{{"items", Json::array()}};
    for (int i = 0; i < 300; ++i)
        catalog["items"].push_back(Json{{"thread_id", "t{n}-" + std::to_string(i)}, {"title", std::string(16000, 'c')}});
    // Larger than a program's argument may be: handed over in a file the other user reads.
    TempDir shared;
    shared.write(QStringLiteral("catalog.json"), compactJsonBytes(catalog));
    QFile::setPermissions(shared.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(shared.file(QStringLiteral("catalog.json")), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const QString catalogBody = QLatin1Char('<') + shared.file(QStringLiteral("catalog.json"));

    const std::vector<Load> loads = {
        {"bodies of uploads trickled in",
         [&](LocalRelayFairnessTest &t) {
             return std::vector<QStringList>{{QStringLiteral("trickle"), t.port(), QStringLiteral("7"), QStringLiteral("PUT"),
                                              kTransferPath, eve.token(), QString::number(25 * MiB)}};
         },
         [](const std::vector<Json> &reports, LocalRelayFairnessTest &) {
             EXPECT_LE(jsonMember(reports[0], "held").get<int>(), 1) << "one user holds at most its share";
             EXPECT_GE(jsonMember(reports[0], "refused").get<int>(), 6);
         },
         true},
        {"channel openings that never sign in",
         [&](LocalRelayFairnessTest &t) { return std::vector<QStringList>{{QStringLiteral("openings"), t.port(), QStringLiteral("150")}}; },
         [](const std::vector<Json> &reports, LocalRelayFairnessTest &) {
             // The user's share of connections that said nothing is set up; the rest wait,
             // unread, for their turn (a turn comes when an opening of the share is closed
             // for saying nothing), and never become channels all at once.
             EXPECT_GE(jsonMember(reports[0], "opened").get<int>(), 16) << "the user's own share is served";
             EXPECT_LT(jsonMember(reports[0], "opened").get<int>(), 150) << "openings past the user's share wait";
         },
         true},
        {"renewals begun again and again with one refresh token",
         [&](LocalRelayFairnessTest &t) {
             return std::vector<QStringList>{t.pipeline(2, 2100, QStringLiteral("POST"), QStringLiteral("/tessary/api/auth/remembered/refresh/begin"),
                                                        QString(), compact(renewal))};
         },
         [](const std::vector<Json> &reports, LocalRelayFairnessTest &) {
             EXPECT_EQ(statusCount(reports[0], 200), 2100) << "each begin replaces the last";
         }},
        {"browser sign-in flows begun",
         [&](LocalRelayFairnessTest &t) {
             return std::vector<QStringList>{t.pipeline(2, 2100, QStringLiteral("POST"), QStringLiteral("/tessary/api/auth/flows"), QString(), QStringLiteral("{}"))};
         },
         [](const std::vector<Json> &reports, LocalRelayFairnessTest &) {
             EXPECT_LE(statusCount(reports[0], 200), 256);
             EXPECT_EQ(statusCount(reports[0], 200) + statusCount(reports[0], 503), 2100);
         }},
        {"sign-ins with the right password, pipelined",
         [&](LocalRelayFairnessTest &t) {
             return std::vector<QStringList>{t.pipeline(4, 200, QStringLiteral("POST"), QStringLiteral("/tessary/api/auth/remembered/login/begin"),
                                                        QString(), loginBody(QStringLiteral("guess-{n}")))};
         },
         [](const std::vector<Json> &reports, LocalRelayFairnessTest &) {
             EXPECT_EQ(answered(reports[0]), 200);
             EXPECT_GT(statusCount(reports[0], 200), 0) << "the load ran";
         }},
        {"commands to the other user's own host",
         [&](LocalRelayFairnessTest &t) {
             return std::vector<QStringList>{t.pipeline(2, 600, QStringLiteral("POST"), QStringLiteral("/tessary/api/commands"), eve.token(),
                 compact(Json{{"host_id", toStd(eve.device())}, {"project_id", "p1"}, {"text", "x"}, {"command_id", "eve-{n}"}}))};
         },
         [](const std::vector<Json> &reports, LocalRelayFairnessTest &) {
             EXPECT_LE(statusCount(reports[0], 200), 200) << "every job counts toward the network's bound";
             EXPECT_EQ(statusCount(reports[0], 200) + statusCount(reports[0], 429), 600);
         }},
        {"VS Code catalogues of sixteen-kilobyte items",
         [&](LocalRelayFairnessTest &t) {
             return std::vector<QStringList>{t.pipeline(1, 12, QStringLiteral("POST"), QStringLiteral("/tessary/api/vscode-history/catalog"),
                                                        eve.token(), catalogBody)};
         },
         [](const std::vector<Json> &reports, LocalRelayFairnessTest &) {
             EXPECT_GT(statusCount(reports[0], 507), 0) << "a network's catalogues have a bound";
             EXPECT_EQ(answered(reports[0]), 12);
         }},
        {"owner-recovery requests",
         [&](LocalRelayFairnessTest &t) {
             return std::vector<QStringList>{t.pipeline(2, 3000, QStringLiteral("POST"), QStringLiteral("/tessary/api/auth/owner-recovery/begin"),
                                                        eve.token(), QStringLiteral("{\"request_id\":\"recover-eve-{n}\"}"))};
         },
         [&](const std::vector<Json> &reports, LocalRelayFairnessTest &t) {
             EXPECT_EQ(statusCount(reports[0], 200), 3000);
             // A device keeps its newest requests only: the first is gone, the last is held.
             const LocalRelayClient client = t.relay.client();
             const Json proof = Json{{"body", "e30="}, {"signature", "AA=="}};
             EXPECT_EQ(client.call("POST", "/api/auth/owner-recovery/finish", Json{{"request_id", "recover-eve-0"}, {"proof", proof}}, eve.token()).status, 404);
             EXPECT_EQ(client.call("POST", "/api/auth/owner-recovery/finish", Json{{"request_id", "recover-eve-2999"}, {"proof", proof}}, eve.token()).status, 403);
         }},
        {"transfers announced by four accounts",
         [&](LocalRelayFairnessTest &t) {
             std::vector<QStringList> all;
             for (const Account &each : t.others) {
                 const Json announce = Json{{"host_id", toStd(each.device())}, {"direction", "to_host"}, {"name", "big-{n}.bin"},
                                            {"size", 25 * MiB}, {"sha256", std::string(64, 'a')}};
                 all.push_back(t.pipeline(1, 16, QStringLiteral("POST"), QStringLiteral("/tessary/api/transfers"), each.token(), compact(announce)));
             }
             return all;
         },
         [](const std::vector<Json> &reports, LocalRelayFairnessTest &) {
             int held = 0;
             for (const Json &report : reports)
                 held += statusCount(report, 200);
             EXPECT_LE(held * 25, 192) << "one user of the computer holds its share, whatever accounts it uses";
             EXPECT_GT(held, 0);
         }},
    };
    for (const Load &load : loads) {
        std::vector<std::unique_ptr<OtherUser>> attackers;
        for (const QStringList &arguments : load.attackers(*this))
            attackers.push_back(std::make_unique<OtherUser>(arguments));
        std::vector<Json> reports;
        if (load.waitForFirstReport) {
            for (auto &attacker : attackers)
                reports.push_back(attacker->next());
        } else {
            // Under way before the owner asks.
            spinUntil([] { return false; }, 500);
        }
        ownerGoesThrough(load.name);
        for (std::size_t i = 0; i < attackers.size(); ++i) {
            const Json last = load.waitForFirstReport ? attackers[i]->stop() : attackers[i]->next(120000);
            if (load.waitForFirstReport)
                reports[i] = last.is_object() ? last : reports[i];
            else
                reports.push_back(last);
        }
        ASSERT_TRUE(relay.running()) << load.name;
        for (const Json &report : reports)
            ASSERT_TRUE(report.is_object()) << load.name << ": the load said nothing";
        load.check(reports, *this);
    }
}

// Voice recordings of four accounts of one user fill that user's share only: the owner's
// recording still goes up.
TEST_F(LocalRelayFairnessTest, RecordingsOfAnotherUsersAccountsLeaveRoomForTheOwners)
{
    const LocalRelayClient client = relay.client();
    QStringList paths;
    QStringList tokens;
    for (int i = 0; i < 16; ++i) {
        const Account &each = others[std::size_t(i % 4)];
        const RelayAnswer announced = client.call("POST", "/api/resource-audio", Json{{"kind", "voice"}}, each.token());
        ASSERT_EQ(announced.status, 200) << announced.raw.toStdString();
        paths << QStringLiteral("/tessary/api/resource-audio/") + jsonString(announced.body, "id");
        tokens << each.token();
    }
    OtherUser attacker(pipeline(2, 16, QStringLiteral("PUT"), join(paths), join(tokens), QStringLiteral("@%1").arg(12 * MiB)));
    const Json report = attacker.next(120000);
    ASSERT_TRUE(report.is_object());
    EXPECT_GT(statusCount(report, 200), 0) << compact(report).toStdString();
    EXPECT_LE(statusCount(report, 200) * 12, 64) << "one user of the computer holds its share";
    EXPECT_GT(statusCount(report, 507), 0);

    const RelayAnswer announced = client.call("POST", "/api/resource-audio", Json{{"kind", "voice"}}, owner.token());
    ASSERT_EQ(announced.status, 200);
    const RelayAnswer uploaded = client.raw("PUT", "/api/resource-audio/" + jsonString(announced.body, "id"),
                                            QByteArray(int(MiB), 'r'), owner.token(), "audio/wav");
    EXPECT_EQ(uploaded.status, 200) << uploaded.raw.toStdString();
    ownerGoesThrough("after the recordings");
}

// Guesses sent on connections that close at once count for the user who sent them: after
// ten wrong ones the right password is refused too (read back through the pending
// sign-in's acknowledgement, which a refused begin never made), while five wrong ones
// leave it accepted.
TEST_F(LocalRelayFairnessTest, GuessesOnConnectionsThatCloseAtOnceAreCounted)
{
    const LocalRelayClient client = relay.client();
    for (const auto &[wrong, accepted] : std::vector<std::pair<int, bool>>{{5, true}, {19, false}}) {
        const QString prefix = QStringLiteral("close-%1-").arg(wrong);
        QStringList bodies;
        for (int n = 0; n <= wrong; ++n) {
            const QString password = n < wrong ? QStringLiteral("неверный-пароль-%1").arg(n) : kPassword;
            bodies << compact(LocalRelayClient::begin(owner.key, owner.name, password, prefix + QString::number(n), std::string(32, 'k')));
        }
        OtherUser guesser({QStringLiteral("closing"), port(), QString::number(wrong + 1), QStringLiteral("POST"),
                           QStringLiteral("/tessary/api/auth/remembered/login/begin"), join(bodies)});
        ASSERT_TRUE(guesser.next().is_object());
        const QString last = prefix + QString::number(wrong);
        const auto acknowledged = [&] {
            return client.call("POST", "/api/auth/remembered/ack", Json{{"request_id", toStd(last)}}).status == 200;
        };
        if (accepted) {
            EXPECT_TRUE(spinUntil(acknowledged, 20000)) << "the right password after " << wrong << " wrong ones";
            continue;
        }
        // The same user asks once more on a connection that stays: refused for its guesses.
        OtherUser again(pipeline(1, 1, QStringLiteral("POST"), QStringLiteral("/tessary/api/auth/remembered/login/begin"), QString(),
                                 compact(LocalRelayClient::begin(owner.key, owner.name, kPassword, prefix + QStringLiteral("again"), std::string(32, 'k')))));
        EXPECT_EQ(statusCount(again.next(), 429), 1);
        EXPECT_FALSE(acknowledged()) << "the right password after " << wrong << " wrong ones was refused";
    }
    ownerGoesThrough("after the guesses");
}
