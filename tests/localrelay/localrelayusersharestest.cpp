// This computer's relay as the program "tessary-relay" while one or four other users of
// the computer (relay-attacker run under their user ids) load it with many connections:
// the relay's thread is shared per user, not per connection, so that the owner's requests
// wait behind one turn of another user's work, not behind one turn of each of its
// connections; and the owner's shares (host channels, bodies being read) are its own,
// whatever the other users hold together.
#include "localrelayprogram.h"
#include "otheruser.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");
constexpr qint64 MiB = 1024 * 1024;
// The other users, by their user ids (none of them need be listed in the system).
constexpr uid_t kOtherUsers[] = {65534, 65533, 65532, 65531};

qint64 microseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString compact(const Json &value)
{
    return QString::fromUtf8(compactJsonBytes(value));
}

using Account = RelayAccount;

class LocalRelayUserSharesTest : public testing::Test
{
public:
    void SetUp() override
    {
        if (!OtherUser::possible())
            GTEST_SKIP() << "another user of the computer can be had only as root";
        ASSERT_TRUE(relay.start()) << relay.errors().constData();
        const LocalRelayClient client = relay.client();
        ASSERT_EQ(client.call("POST", "/api/register", Json{{"username", "mila"}, {"password", toStd(kPassword)}}).status, 201);
        owner = signedIn(QStringLiteral("mila"));
        ownerChannel = client.channel(owner.token());
        ASSERT_TRUE(ownerChannel->ready());
    }

    Account signedIn(const QString &name) const
    {
        Account made;
        made.name = name;
        made.session = relay.client().signIn(name, kPassword, made.key).value_or(Json::object());
        EXPECT_FALSE(made.token().isEmpty()) << name.toStdString();
        return made;
    }

    // Two accounts of each of `users` other users, registered by those users themselves.
    std::vector<std::vector<Account>> othersAccounts(int users)
    {
        std::vector<std::vector<Account>> all;
        for (int u = 0; u < users; ++u) {
            const QString prefix = QStringLiteral("u%1-").arg(kOtherUsers[u]);
            OtherUser registrar({QStringLiteral("pipeline"), port(), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("POST"),
                                 QStringLiteral("/tessary/api/register"), QString(),
                                 compact(Json{{"username", toStd(prefix) + "{n}"}, {"password", toStd(kPassword)}})},
                                kOtherUsers[u]);
            const Json report = registrar.next(120000);
            EXPECT_EQ(jsonMember(jsonMember(report, "statuses"), "201"), Json(2)) << compact(report).toStdString();
            all.push_back({signedIn(prefix + QStringLiteral("0")), signedIn(prefix + QStringLiteral("1"))});
        }
        return all;
    }

    // Tokens of `count` devices signed in to these accounts, in turn: one device holds one
    // host channel, and one account's network a few.
    QStringList deviceTokens(const std::vector<Account> &accounts, int count) const
    {
        QStringList tokens;
        for (int i = 0; i < count; ++i)
            tokens << signedIn(accounts[std::size_t(i) % accounts.size()].name).token();
        return tokens;
    }

    QString port() const { return QString::number(relay.port()); }

    TempDir folder;
    LocalRelayProgram relay{folder.path()};
    Account owner;
    std::unique_ptr<LocalRelayClient::Channel> ownerChannel;
};

// How many of `times` fall within [from, to].
int within(const std::vector<qint64> &times, qint64 from, qint64 to)
{
    return int(std::upper_bound(times.begin(), times.end(), to) - std::lower_bound(times.begin(), times.end(), from));
}

std::vector<qint64> timesOf(const Json &report)
{
    std::vector<qint64> times;
    const Json listed = jsonMember(report, "times");
    if (listed.is_array()) {
        for (const Json &each : listed)
            times.push_back(each.is_number() ? qint64(each.get<double>()) : 0);
    }
    return times;
}

// A load of other users: who runs its programs (four of them, so that the relay, not one
// program of theirs, is what is busy), what each runs, and the most of their work that
// may be done while one owner's request waits (its median over the owner's requests).
struct Crowd
{
    const char *name;
    std::vector<uid_t> runners;
    std::function<QStringList(LocalRelayUserSharesTest &)> program;
    int most;
};

} // namespace

// Each owner's request (the device list) is timed on the system's monotonic clock, and the
// other users' programs note when each of their answers (or handshakes) came on the same
// clock: how many of theirs were done while the owner's waited is how many turns the owner
// waited, whatever the speed of the machine. With turns per connection it is about one per
// connection of theirs; with turns per user, one or two.
TEST_F(LocalRelayUserSharesTest, AnotherUsersManyConnectionsGetOneUsersTurn)
{
    // A body that costs the relay its parsing (twice: the check that it is an object, the
    // route's own), answered without a job being made.
    std::string padding = "{\"pad\":[0";
    while (padding.size() < 30000)
        padding += ",0";
    padding += "]}";
    const QString costly = QString::fromStdString(padding);
    const std::vector<Crowd> crowds = {
        {"one user's 200 connections, each asking in turn",
         {kOtherUsers[0], kOtherUsers[0], kOtherUsers[0], kOtherUsers[0]},
         [&](LocalRelayUserSharesTest &t) {
             return QStringList{QStringLiteral("steady"), t.port(), QStringLiteral("50"), QStringLiteral("POST"),
                                QStringLiteral("/tessary/api/commands"), QString(), costly};
         },
         12},
        {"four users' 50 connections each",
         {kOtherUsers[0], kOtherUsers[1], kOtherUsers[2], kOtherUsers[3]},
         [&](LocalRelayUserSharesTest &t) {
             return QStringList{QStringLiteral("steady"), t.port(), QStringLiteral("50"), QStringLiteral("POST"),
                                QStringLiteral("/tessary/api/commands"), QString(), costly};
         },
         12},
        {"one user's TLS handshakes, 128 at once",
         {kOtherUsers[0], kOtherUsers[0], kOtherUsers[0], kOtherUsers[0]},
         [](LocalRelayUserSharesTest &t) { return QStringList{QStringLiteral("handshakes"), t.port(), QStringLiteral("32")}; },
         6},
    };
    const LocalRelayClient client = relay.client();
    for (const Crowd &crowd : crowds) {
        std::vector<std::unique_ptr<OtherUser>> crowdPrograms;
        for (const uid_t runner : crowd.runners)
            crowdPrograms.push_back(std::make_unique<OtherUser>(crowd.program(*this), runner));
        for (auto &each : crowdPrograms)
            ASSERT_TRUE(each->next(120000).is_object()) << crowd.name << ": the load never got under way";
        std::vector<std::pair<qint64, qint64>> waits;
        for (int i = 0; i < 15; ++i) {
            const qint64 sent = microseconds();
            const RelayAnswer listed = client.call("GET", "/api/devices", std::nullopt, owner.token());
            waits.emplace_back(sent, microseconds());
            ASSERT_EQ(listed.status, 200) << crowd.name << ": " << listed.raw.toStdString();
        }
        for (auto &each : crowdPrograms)
            ASSERT_TRUE(each->running()) << crowd.name << ": the load ended before the owner's last request";
        std::vector<qint64> theirs;
        for (auto &each : crowdPrograms) {
            const std::vector<qint64> times = timesOf(each->stop());
            theirs.insert(theirs.end(), times.begin(), times.end());
        }
        std::sort(theirs.begin(), theirs.end());
        ASSERT_FALSE(theirs.empty()) << crowd.name << ": the load said nothing";
        ASSERT_GT(theirs.back(), waits.front().first) << crowd.name << ": the load did nothing while the owner asked";
        std::vector<int> meanwhile;
        for (const auto &[sent, answered] : waits)
            meanwhile.push_back(within(theirs, sent, answered));
        std::sort(meanwhile.begin(), meanwhile.end());
        std::printf("%s: the others' answers while one owner's request waited: median %d, most %d\n", crowd.name,
                    meanwhile[meanwhile.size() / 2], meanwhile.back());
        EXPECT_LE(meanwhile[meanwhile.size() / 2], crowd.most)
            << crowd.name << ": the others' work done while one owner's request waited (median; most "
            << meanwhile.back() << ")";
        ASSERT_TRUE(relay.running()) << crowd.name;
    }
}

// Four other users each hold as many host channels as one user may, and as many bytes of
// bodies being read as one user may, with two accounts each: the owner's new host channel
// is still greeted, and its upload of a megabyte still read.
TEST_F(LocalRelayUserSharesTest, FourOtherUsersLeaveTheOwnersShare)
{
    const std::vector<std::vector<Account>> others = othersAccounts(4);
    ASSERT_FALSE(HasFailure());
    const LocalRelayClient client = relay.client();
    std::vector<std::unique_ptr<OtherUser>> channels;
    for (int u = 0; u < 4; ++u) {
        const QString tokens = deviceTokens(others[std::size_t(u)], 16).join(QLatin1Char('\n'));
        channels.push_back(std::make_unique<OtherUser>(QStringList{QStringLiteral("channels"), port(), QStringLiteral("16"), tokens},
                                                       kOtherUsers[u]));
    }
    int held = 0;
    for (auto &each : channels)
        held += jsonMember(each->next(120000), "ready").get<int>();
    EXPECT_GE(held, 48) << "the other users hold their channels";
    // The owner's host on another device of its own: the one the fixture opened holds its own.
    std::unique_ptr<LocalRelayClient::Channel> again = client.channel(signedIn(owner.name).token());
    EXPECT_TRUE(again->ready()) << "the owner's new host channel was closed: " << again->closeCode;
    channels.clear();

    std::vector<std::unique_ptr<OtherUser>> bodies;
    for (int u = 0; u < 4; ++u) {
        for (const Account &account : others[std::size_t(u)]) {
            bodies.push_back(std::make_unique<OtherUser>(
                QStringList{QStringLiteral("trickle"), port(), QStringLiteral("1"), QStringLiteral("PUT"),
                            QStringLiteral("/tessary/api/transfers/0123456789abcdef0123456789abcdef01234567/content"),
                            account.token(), QString::number(20 * MiB)},
                kOtherUsers[u]));
        }
    }
    held = 0;
    for (auto &each : bodies)
        held += jsonMember(each->next(120000), "held").get<int>();
    EXPECT_EQ(held, 8) << "each other user holds its share of bodies";
    const QByteArray file(int(MiB), 'f');
    const RelayAnswer announced = client.call("POST", "/api/transfers",
        Json{{"host_id", toStd(owner.device())}, {"direction", "to_host"}, {"name", "a.bin"}, {"size", file.size()},
             {"sha256", signing::sha256Hex(file.toStdString())}}, owner.token());
    ASSERT_EQ(announced.status, 200) << announced.raw.toStdString();
    const RelayAnswer uploaded = client.raw("PUT", "/api/transfers/" + jsonString(announced.body, "id") + "/content", file,
                                            owner.token(), "application/octet-stream");
    EXPECT_EQ(uploaded.status, 200) << uploaded.raw.toStdString();
    ASSERT_TRUE(relay.running());
}
