/*
 * Runs a background node on a temporary profile and watches it through the two files it shares
 * with the outside: the status it keeps rewriting and the stop request it looks for. The tests
 * change the controller, the link or the recovery flag, let the event loop run for a few status
 * intervals, and then check the status file and whether the finish callback ran. The last test is
 * separate: it feeds scripted lease replies to the auto host runtime and checks which of them
 * replace the accepted lease.
 */
#include "relay/autohostruntime.h"
#include "relay/backgroundnode.h"
#include "relay/hostsession.h"
#include "relay/nodestoprequest.h"
#include "relaytestfixture.h"

#include "common/isotime.h"

#include <QDateTime>
#include <QFile>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

// A failed assertion here returns only from this helper, not from the test that called it. The
// file is closed, and so flushed, when the function ends.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

Json readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    // Parsing is told not to throw: broken content gives a discarded value, while a file that
    // cannot be opened gives null.
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

// A negative age dates the request in the future. The schema is a parameter so that a test can
// give it the wrong type, such as the text "1".
QByteArray stopRequest(const QString &instance, qint64 ageSeconds, const Json &schema = 1)
{
    Json request = Json::object();
    request["schema"] = schema;
    request["command"] = "stop";
    request["instance_id"] = instance.toStdString();
    request["issued_at"] = isoUtc(QDateTime::currentDateTimeUtc().addSecs(-ageSeconds)).toStdString();
    return compactJsonBytes(request);
}

} // namespace

class BackgroundNodeTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(false);
        session = new HostSession(link.get(), controller.get());
        link->setHostSession(session);
        // The recovery flag is read at each call, so a test may set it after the node was made.
        node = std::make_unique<BackgroundNode>(controller.get(), link.get(), [this] { return recovery; });
        // Short enough for the waits in the tests to span several rounds: 200 ms covers about
        // four.
        node->setStatusInterval(50ms);
    }

    QString statusFile() const { return profile() + QStringLiteral("/node-runtime.json"); }
    QString stopFile() const { return profile() + QStringLiteral("/node-stop.json"); }

    HostSession *session = nullptr;
    std::unique_ptr<BackgroundNode> node;
    bool recovery = false;
};

TEST_F(BackgroundNodeTest, StatusFileHasItsKeysInOrder)
{
    runSync(node->start());
    const Json status = readJson(statusFile());
    std::vector<std::string> keys;
    for (const auto &[key, value] : status.items())
        keys.push_back(key);
    // The comparison is of a list, so the order of the keys in the file matters as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "pid", "instance_id", "mode", "updated_at", "connected",
                                              "backend_ready", "workspace_ready", "execution_ready", "readiness", "busy",
                                              "uncertain", "connection_wanted", "recovery_required", "stop_requested",
                                              "workspace_error"}));
    EXPECT_EQ(status["instance_id"], node->instanceId().toStdString());
    EXPECT_EQ(status["readiness"], "connection_disabled");
    EXPECT_EQ(status["mode"], "background");
}

TEST_F(BackgroundNodeTest, StopWaitsForTheRunningJobAndRunsTheFinishOnce)
{
    runSync(node->start());
    link->setActiveJob(QStringLiteral("job-1"));
    controller->busy = true;
    int finished = 0;
    node->requestStop([&] { ++finished; });
    // The result tells the cases apart: 10 means that only the second callback ran, once; 11 would
    // mean both, and 20 the second one twice.
    node->requestStop([&] { finished += 10; });   // a second signal only replaces the callback
    spin(200);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(readJson(statusFile())["readiness"], "stopping");
    EXPECT_EQ(readJson(statusFile())["stop_requested"], true);
    EXPECT_FALSE(controller->automationsAllowed);

    // The node is held by two things, the controller's work and the link's active job. Releasing
    // just one must not finish the stop.
    controller->busy = false;
    controller->notifyListeners();
    spin(200);
    EXPECT_EQ(finished, 0) << "the remote job still holds the node";
    link->setActiveJob(QString());
    link->notifyListeners();
    ASSERT_TRUE(spinUntil([&] { return finished != 0; }, 2000));
    // The extra wait gives a repeated finish time to show itself.
    spin(200);
    EXPECT_EQ(finished, 10);
}

TEST_F(BackgroundNodeTest, UnconfirmedTurnNeverStopsByRequest)
{
    recovery = true;
    runSync(node->start());
    int finished = 0;
    node->requestStop([&] { ++finished; });
    // Nothing is running here, so the recovery flag alone keeps the requested stop from finishing.
    spin(300);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(readJson(statusFile())["readiness"], "recovery_required");
}

TEST_F(BackgroundNodeTest, StopRequestFileMustBeFreshValidAndForThisNode)
{
    int finished = 0;
    node->setStopFileCallback([&] { ++finished; });
    runSync(node->start());
    // The closing brace is cut off and put back after a long extra member, so the request stays
    // valid JSON with a fresh date and the right instance: its size is the only thing wrong with
    // it.
    const QByteArray padded = stopRequest(node->instanceId(), 5).chopped(1) + ",\"pad\":\"" + QByteArray(2049, 'x') + "\"}";
    const std::vector<std::pair<const char *, QByteArray>> ignored = {
        {"too old", stopRequest(node->instanceId(), 61)},
        {"other instance", stopRequest(QStringLiteral("1-2"), 5)},
        {"schema as text", stopRequest(node->instanceId(), 5, "1")},
        {"too large", padded},
        {"dated ahead", stopRequest(node->instanceId(), -30)},
    };
    for (const auto &[name, bytes] : ignored) {
        writeFile(stopFile(), bytes);
        spin(150);
        EXPECT_EQ(finished, 0) << name;
        // An ignored request is left in place, whereas the accepted one below is removed.
        EXPECT_TRUE(QFile::exists(stopFile())) << name;
    }
    writeFile(stopFile(), stopRequest(node->instanceId(), 5));
    ASSERT_TRUE(spinUntil([&] { return finished == 1; }, 2000));
    EXPECT_FALSE(QFile::exists(stopFile()));
}

TEST_F(BackgroundNodeTest, NeverWritesThroughASymbolicLink)
{
    const QString target = temp.path() + QStringLiteral("/elsewhere.json");
    writeFile(target, "keep");
    ASSERT_TRUE(QFile::link(target, statusFile()));
    runSync(node->start());
    // Several status intervals pass, so the later rewrites are covered as well as the first write
    // at the start.
    spin(150);
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "keep");
}

namespace {

struct LeaseRelay
{
    std::vector<Json> replies;
    int calls = 0;
};

QCoro::Task<Json> leaseCall(LeaseRelay *relay, QString path, Json body)
{
    Q_UNUSED(path);
    Q_UNUSED(body);
    // Calls beyond the end of the list use the last index, so one reply is enough for a tick that
    // asks more than once. The list must not be empty, or the subtraction wraps around.
    const size_t index = std::min(size_t(relay->calls), relay->replies.size() - 1);
    ++relay->calls;
    co_return relay->replies[index];
}

Json lease(qint64 epoch, double length, const Json &executionEnabled = false, const char *owner = "host-1")
{
    Json reply = Json::object();
    reply["protocol"] = "auto-host-v1";
    reply["epoch"] = epoch;
    reply["owner"] = owner;
    reply["owner_instance"] = "i-1";
    reply["server_time"] = 1000.0;
    // The end is counted from the relay's own fixed time, not this computer's clock: a length of
    // 30 gives 1030.
    reply["lease_until"] = 1000.0 + length;
    reply["execution_enabled"] = executionEnabled;
    return reply;
}

} // namespace

TEST(AutoHostRuntime, AcceptsOnlyConsistentFreshLeases)
{
    LeaseRelay relay;
    QString scope = QStringLiteral("https://relay/|host-1");
    int changes = 0;
    // The scope is captured by reference, so assigning to it later is how the test moves the
    // runtime to another device.
    AutoHostRuntime runtime([] { return true; }, std::bind(leaseCall, &relay, std::placeholders::_1, std::placeholders::_2),
                            [&] { ++changes; }, [&] { return scope; });
    EXPECT_EQ(runtime.instanceId().size(), 32);

    relay.replies = {lease(3, 30)};
    runSync(runtime.tick());
    ASSERT_TRUE(runtime.lastLease());
    EXPECT_EQ((*runtime.lastLease())["epoch"], 3);

    // The first two carry a newer epoch, 4, so they can be refused only for the enabled execution
    // or the length. The last repeats epoch 3, which only the same owner may do.
    const std::vector<std::pair<const char *, Json>> refused = {
        {"execution enabled", lease(4, 30, true)},
        {"lease too long", lease(4, 31.5)},
        {"lower epoch", lease(2, 30)},
        {"same epoch, other owner", lease(3, 30, false, "host-2")},
    };
    for (const auto &[name, reply] : refused) {
        relay.replies = {reply};
        relay.calls = 0;
        runSync(runtime.tick());
        EXPECT_EQ((*runtime.lastLease())["epoch"], 3) << name;
        EXPECT_EQ((*runtime.lastLease())["owner"], "host-1") << name;
    }
    // One accepted and four refused replies make five: the listener is told after a refusal too.
    EXPECT_EQ(changes, 5);

    // A new device or relay forgets the accepted lease, so a lower epoch passes.
    scope = QStringLiteral("https://relay/|host-9");
    relay.replies = {lease(1, 10)};
    runSync(runtime.tick());
    EXPECT_EQ((*runtime.lastLease())["epoch"], 1);
}
