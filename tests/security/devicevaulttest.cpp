/*
 * Drives DeviceVault against a real broker harness in both of its modes: a host, which signs with
 * the broker's device key, and a console, which keeps a seed of its own. The tests follow the
 * installation profile on disk from creation through damage and loss, and check that state lives
 * in the broker rather than in the vault object. The coroutines at the top record the order in
 * which exclusive sections run, and failureOf captures the message of an expected failure for
 * comparison.
 */
#include "failureof.h"
#include "brokerharness.h"
#include "common/failure.h"
#include "security/devicevault.h"
#include "security/signing.h"

#include <QCoroTimer>
#include <QDir>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString base = QStringLiteral("https://relay.example/tessary/");

// Records n only after the delay, so the vector shows the order in which steps finish rather than
// the order in which they were requested.
QCoro::Task<Json> step(std::vector<int> *order, int n, int delayMs)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
    order->push_back(n);
    co_return Json(n);
}

QCoro::Task<> failingStep(std::vector<int> *order)
{
    order->push_back(-1);
    throw Failure(QStringLiteral("шаг не удался"));
    // Never reached, but it makes this function a coroutine. Without it the throw would happen in
    // the plain call instead of being delivered to whoever awaits the task.
    co_return;
}

// Requests all three sections before awaiting the first. The first sleeps 40 ms and the third not
// at all, so without queueing 3 would be recorded ahead of 1.
QCoro::Task<> queueOfThree(DeviceVault *vault, std::vector<int> *order)
{
    std::function<QCoro::Task<Json>()> slow = std::bind(step, order, 1, 40);
    std::function<QCoro::Task<void>()> failing = std::bind(failingStep, order);
    std::function<QCoro::Task<Json>()> quick = std::bind(step, order, 3, 0);
    auto first = vault->exclusive<Json>(slow);
    auto second = vault->exclusive<void>(failing);
    auto third = vault->exclusive<Json>(quick);
    co_await std::move(first);
    try {
        // The failure of the middle section surfaces here, and -2 marks that its caller saw it.
        co_await std::move(second);
    } catch (const Failure &) {
        order->push_back(-2);
    }
    co_await std::move(third);
}

// Both computations are started before either is awaited, so two vaults on one profile overlap
// while the profile does not exist yet.
QCoro::Task<QStringList> twoAliases(DeviceVault *left, DeviceVault *right)
{
    auto a = left->alias();
    auto b = right->alias();
    QStringList result;
    result << co_await std::move(a);
    result << co_await std::move(b);
    co_return result;
}

class DeviceVaultTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.start("host-1", "net-1"));
        QDir().mkpath(broker.profile);
    }

    // Asks the broker over a separate ingress, bypassing the vault, to give an independent value
    // to compare the vault's key with.
    Json status()
    {
        LinuxSecurityIngress ingress(broker.security);
        Json request = Json::object();
        request["op"] = "status";
        return runSync(ingress.sessionCall(request));
    }

    Json profileFile()
    {
        return Json::parse(broker.temp.read(QStringLiteral("studio/installation-profile.json")).toStdString());
    }

    BrokerHarness broker;
};

} // namespace

TEST_F(DeviceVaultTest, HostVaultKeepsStateInTheBrokerAndSignsWithTheDeviceKey)
{
    DeviceVault first(broker.profile, base, true);
    DeviceVault second(broker.profile, base, true);
    // The two vaults must agree on a single profile, or they would end up with different aliases
    // and so with separate state.
    const QStringList aliases = runSync(twoAliases(&first, &second));
    EXPECT_EQ(aliases[0], aliases[1]);
    EXPECT_TRUE(aliases[0].startsWith(QStringLiteral("velmiran-device-v1-")));
    // The prefix is 19 characters long, followed by 64 more.
    EXPECT_EQ(aliases[0].size(), 19 + 64);
    const Json profile = profileFile();
    EXPECT_EQ(profile["phase"], "creating");
    EXPECT_EQ(profile["id"].get<std::string>().size(), 32u);
    // Dumping the parsed profile again must give the file's exact bytes: compact JSON with no
    // trailing newline.
    EXPECT_EQ(broker.temp.read(QStringLiteral("studio/installation-profile.json")),
              QByteArray::fromStdString(profile.dump()));

    EXPECT_EQ(runSync(first.state()), Json::object());
    Json state = Json::object();
    state["session"] = Json::object({{"token", "t"}});
    state["peer_grants"] = Json::object();
    runSync(first.save(state));
    // Saved through one vault and read through the other, so the state cannot be just a member of
    // the first object.
    EXPECT_EQ(runSync(second.state()), state);

    // The base address is part of the alias: the same profile with another server gets another
    // alias and starts with empty state.
    DeviceVault otherBase(broker.profile, QStringLiteral("https://other.example/tessary/"), true);
    EXPECT_NE(runSync(otherBase.alias()), aliases[0]);
    EXPECT_EQ(runSync(otherBase.state()), Json::object());

    const QString key = runSync(first.publicKey());
    EXPECT_EQ(key.toStdString(), status()["device_key"].get<std::string>());
    Json context = Json::object();
    context["kind"] = "remembered-session";
    context["public_key"] = key.toStdString();
    const long long now = QDateTime::currentSecsSinceEpoch();
    // verifyNow is given a proof whose 30-second window opens at the current second.
    context["issued"] = now;
    context["expires"] = now + 30;
    const Json proof = runSync(first.sign(context));
    EXPECT_TRUE(DeviceVault::verifyNow(proof, key));
    EXPECT_EQ(profileFile()["phase"], "creating") << "a host never keeps a seed";
}

TEST_F(DeviceVaultTest, ConsoleVaultKeepsItsSeedBehindAHiddenSlot)
{
    const QString profile = broker.data + QStringLiteral("/control");
    DeviceVault vault(profile, base, false);
    const QString alias = runSync(vault.alias());
    EXPECT_EQ(Json::parse(broker.temp.read(QStringLiteral("control/installation-profile.json")).toStdString())["phase"],
              "ready");
    const QByteArray slots = broker.temp.read(QStringLiteral("security-v1/vault.json"));
    EXPECT_FALSE(slots.contains(".seed")) << "the broker sees only .state names";
    // The seed is stored under a slot name that itself ends in .state, so the slot has to be
    // computed through the store to find it in the broker's file.
    const QString hidden = vault.store().slot(alias + QStringLiteral(".seed"));
    EXPECT_TRUE(hidden.endsWith(QStringLiteral(".state")));
    EXPECT_TRUE(slots.contains(hidden.toUtf8()));

    const QString key = runSync(vault.publicKey());
    // 32 bytes in padded base64 take 44 characters.
    EXPECT_EQ(key.size(), 44);
    EXPECT_NE(key.toStdString(), status()["device_key"].get<std::string>());
    Json map = Json::object({{"a", "<b>"}});
    const Json signedObject = runSync(vault.sign(map));
    EXPECT_TRUE(DeviceVault::verifyNow(signedObject, key));
    // The signed body is the goJson form, with the angle brackets escaped, and not an ordinary
    // dump of the map.
    EXPECT_EQ(*signing::base64Decode(signedObject["body"].get<std::string>()), "{\"a\":\"\\u003cb\\u003e\"}");
}

TEST_F(DeviceVaultTest, LostConsoleSeedNeedsTheOwner)
{
    const QString profile = broker.data + QStringLiteral("/lost");
    QDir().mkpath(profile);
    // A valid id marked "ready" claims that a seed was already stored, yet the broker holds none.
    // Silently making a new seed would change the device's identity, so the vault must refuse.
    Json ready = Json::object();
    ready["id"] = std::string(32, 'A');
    ready["phase"] = "ready";
    broker.temp.write(QStringLiteral("lost/installation-profile.json"), QByteArray::fromStdString(ready.dump()));
    DeviceVault vault(profile, base, false);
    EXPECT_EQ(failureOf([&] { runSync(vault.alias()); }),
              QStringLiteral("Защищённый ключ устройства недоступен. Требуется восстановление владельцем"));

    // The same profile while still "creating" simply gets a new seed.
    ready["phase"] = "creating";
    broker.temp.write(QStringLiteral("lost/installation-profile.json"), QByteArray::fromStdString(ready.dump()));
    EXPECT_FALSE(runSync(vault.alias()).isEmpty());
}

TEST_F(DeviceVaultTest, DamagedProfilesAreRefused)
{
    // An id must have exactly 32 characters, so 31 and 33 fail on length. The last two have the
    // right length but end in "+" or "/", which the URL-safe base64 alphabet lacks.
    const std::vector<std::pair<std::string, QString>> cases = {
        {std::string(31, 'a'), QStringLiteral("Некорректный профиль установки")},
        {std::string(33, 'a'), QStringLiteral("Некорректный профиль установки")},
        {std::string(31, 'a') + "+", QStringLiteral("Некорректный профиль установки")},
        {std::string(31, 'a') + "/", QStringLiteral("Некорректный профиль установки")},
    };
    for (const auto &[id, message] : cases) {
        Json profile = Json::object({{"id", id}, {"phase", "creating"}});
        broker.temp.write(QStringLiteral("studio/installation-profile.json"), QByteArray::fromStdString(profile.dump()));
        DeviceVault vault(broker.profile, base, true);
        EXPECT_EQ(failureOf([&] { runSync(vault.alias()); }), message) << id;
    }
    QFile::remove(broker.profile + QStringLiteral("/installation-profile.json"));
    // A directory in place of the profile, and below it a symbolic link to a readable file, must
    // both be refused: only a regular file counts as a profile.
    QDir().mkpath(broker.profile + QStringLiteral("/installation-profile.json"));
    DeviceVault vault(broker.profile, base, true);
    EXPECT_EQ(failureOf([&] { runSync(vault.alias()); }), QStringLiteral("Профиль устройства требует проверки"));
    QDir().rmdir(broker.profile + QStringLiteral("/installation-profile.json"));
    QFile::link(QStringLiteral("/etc/hostname"), broker.profile + QStringLiteral("/installation-profile.json"));
    EXPECT_EQ(failureOf([&] { runSync(vault.alias()); }), QStringLiteral("Профиль устройства требует проверки"));
    // Removes the link itself, not the file it points to. The same vault object then succeeds, so
    // the earlier failures were not cached.
    QFile::remove(broker.profile + QStringLiteral("/installation-profile.json"));
    EXPECT_FALSE(runSync(vault.alias()).isEmpty()) << "a failed computation is retried by the next caller";
}

TEST_F(DeviceVaultTest, ExclusiveRunsInCallOrderAndReleasesAfterFailure)
{
    DeviceVault vault(broker.profile, base, true);
    std::vector<int> order;
    runSync(queueOfThree(&vault, &order));
    // -1 after 1 shows that the failing section waited its turn, and 3 at the end shows that its
    // exception still released the queue.
    EXPECT_EQ(order, (std::vector<int>{1, -1, -2, 3}));

    // Another process holding the lock makes the section fail at once.
    const QByteArray lockPath = QFile::encodeName(broker.profile + QStringLiteral("/.remembered-session.lock"));
    // Opened without O_CREAT, so the lock file must already exist; the queue run above left it
    // there. A flock belongs to the open file description, so this separate descriptor conflicts
    // with the vault's even within one process.
    const int fd = ::open(lockPath.constData(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    std::function<QCoro::Task<Json>()> action = std::bind(step, &order, 4, 0);
    EXPECT_FALSE(failureOf([&] { runSync(vault.exclusive<Json>(action)); }).isEmpty());
    ::close(fd);
    // Closing the only descriptor dropped the lock, so the same action now runs.
    EXPECT_EQ(runSync(vault.exclusive<Json>(action)), Json(4));

    QFile::remove(QFile::decodeName(lockPath));
    // A directory at the lock's path must give its own message rather than count as a lock that is
    // merely busy.
    QDir().mkpath(QFile::decodeName(lockPath));
    EXPECT_EQ(failureOf([&] { runSync(vault.exclusive<Json>(action)); }),
              QStringLiteral("Блокировка профиля требует проверки"));
}

TEST_F(DeviceVaultTest, EndLoginForgetsTheSessionUnlessAStepIsPending)
{
    DeviceVault vault(broker.profile, base, true);
    Json state = Json::object();
    state["session"] = Json::object({{"token", "t"}});
    // A non-null pending step blocks the logout, since its outcome is still open and the session
    // may be needed to settle it.
    state["pending"] = Json::object({{"phase", "sent"}});
    runSync(vault.save(state));
    EXPECT_EQ(failureOf([&] { runSync(vault.endLogin()); }), QStringLiteral("Сначала проверьте результат обновления входа"));
    // Null counts as nothing pending, though the key stays present.
    state["pending"] = nullptr;
    runSync(vault.save(state));
    runSync(vault.endLogin());
    const Json after = runSync(vault.state());
    EXPECT_FALSE(after.contains("session"));
    // contains is true for a null value as well: ending the login removes only the session key and
    // leaves the rest of the state.
    EXPECT_TRUE(after.contains("pending"));
}
