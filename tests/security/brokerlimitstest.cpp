// The real broker program against clients that dribble, stall, send too much, and
// against damaged state files at start.

#include "brokerharness.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace tessary::test;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// A plain blocking client of the broker's socket, so the test controls every byte.
class RawClient
{
public:
    explicit RawClient(const QString &socketPath)
    {
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = socketPath.toLocal8Bit();
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
        if (::connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~RawClient()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return _fd >= 0; }

    // True when every byte was taken; false on a broken or reset connection.
    bool send(const QByteArray &bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    // The reply line: what arrives until its line feed, the broker closing, or `waitMs`
    // passing without a byte.
    QByteArray receive(int waitMs = 5000)
    {
        QByteArray bytes;
        char buffer[4096];
        for (;;) {
            pollfd waiter{_fd, POLLIN, 0};
            if (::poll(&waiter, 1, waitMs) <= 0)
                return bytes;
            const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return bytes;
            bytes.append(buffer, n);
            if (bytes.contains('\n'))
                return bytes;
        }
    }

    // Whether the broker has closed the connection (already, or within `waitMs`).
    bool closedWithin(int waitMs)
    {
        pollfd waiter{_fd, POLLIN, 0};
        if (::poll(&waiter, 1, waitMs) <= 0)
            return false;
        char byte;
        return ::recv(_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (waiter.revents & (POLLHUP | POLLERR));
    }

private:
    int _fd = -1;
};

// A text member of the one reply line, or "" when there is no such reply.
std::string member(const QByteArray &reply, const char *key)
{
    const Json value = Json::parse(reply.toStdString(), nullptr, false);
    if (!value.is_object() || !value.contains(key) || !value[key].is_string())
        return {};
    return value[key].get<std::string>();
}

QByteArray statusRequest()
{
    return "{\"op\":\"status\"}\n";
}

} // namespace

TEST(BrokerLimits, DribblingClientsGiveWayAndAGoodRequestIsAnswered)
{
    BrokerHarness broker;
    ASSERT_TRUE(broker.start());
    // More dribblers than the broker takes at once, each sending its request a byte at a
    // time and never finishing it.
    std::vector<std::unique_ptr<RawClient>> dribblers;
    for (int n = 0; n < 80; ++n) {
        dribblers.push_back(std::make_unique<RawClient>(broker.socket()));
        ASSERT_TRUE(dribblers.back()->connected());
        dribblers.back()->send("{");
    }
    for (int round = 0; round < 5; ++round) {
        for (auto &dribbler : dribblers)
            dribbler->send("\"");
        RawClient good(broker.socket());
        ASSERT_TRUE(good.connected());
        const auto asked = Clock::now();
        ASSERT_TRUE(good.send(statusRequest()));
        const QByteArray answer = good.receive();
        EXPECT_EQ(member(answer, "device"), "host-1") << "round " << round << ": " << answer.toStdString();
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
        // A new dribbler takes the place of one that was sent away.
        dribblers.push_back(std::make_unique<RawClient>(broker.socket()));
        dribblers.back()->send("{");
    }
    // The ones that gave way were told so rather than cut off without a word.
    int busy = 0;
    for (auto &dribbler : dribblers)
        busy += member(dribbler->receive(0), "code") == "busy";
    EXPECT_GE(busy, 1);
}

TEST(BrokerLimits, ARequestHasOneWholeDeadlineHoweverItDribbles)
{
    BrokerHarness broker;
    broker.serveArguments << QStringLiteral("--request-timeout-ms") << QStringLiteral("1500");
    ASSERT_TRUE(broker.start());
    RawClient dribbler(broker.socket());
    ASSERT_TRUE(dribbler.connected());
    const auto started = Clock::now();
    bool closed = false;
    // A byte every 200 ms: far inside any limit per read.
    while (!closed && Clock::now() - started < std::chrono::seconds(6)) {
        dribbler.send("{");
        closed = dribbler.closedWithin(200);
    }
    const auto held = Clock::now() - started;
    EXPECT_TRUE(closed) << "the dribbling client was never dropped";
    EXPECT_GE(held, std::chrono::milliseconds(1300));
    EXPECT_LT(held, std::chrono::milliseconds(3500));

    RawClient good(broker.socket());
    ASSERT_TRUE(good.send(statusRequest()));
    EXPECT_EQ(member(good.receive(), "device"), "host-1");
}

TEST(BrokerLimits, AnOversizedRequestIsReadToItsEndAndAnswered)
{
    BrokerHarness broker;
    ASSERT_TRUE(broker.start());
    const QByteArray big = "{\"op\":\"status\",\"pad\":\"" + QByteArray(4 * 1024 * 1024, 'x') + "\"}";
    {
        // The whole line goes out before the client looks for the answer, as a plain
        // client writes: no broken pipe on the way.
        RawClient client(broker.socket());
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(client.send(big + "\n"));
        EXPECT_EQ(member(client.receive(), "code"), "request_too_large");
    }
    {
        // No line feed at all; the client waits for an answer without closing.
        RawClient client(broker.socket());
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(client.send(big));
        EXPECT_EQ(member(client.receive(2000), "code"), "request_too_large");
    }
    // The Qt client the program uses gets it too.
    EXPECT_EQ(member(broker.exchange(big + "\n"), "code"), "request_too_large");
    RawClient good(broker.socket());
    ASSERT_TRUE(good.send(statusRequest()));
    EXPECT_EQ(member(good.receive(), "device"), "host-1");
}

TEST(BrokerLimits, ADamagedStateFileStopsTheStartWithItsName)
{
    const QByteArray seed = "\"" + QByteArray(32, '\x01').toBase64() + "\"";
    struct Case
    {
        const char *file;
        QByteArray bytes;
        const char *says;
    };
    const Case cases[] = {
        {"credentials.json", "", "not a JSON object"},
        {"credentials.json", "{\"device_seed\":\"AAA", "not a JSON object"},
        {"credentials.json", "{\"device_seed\":5}", "device_seed"},
        {"credentials.json", "{\"device_seed\":\"AAAA\",\"owners\":{}}", "device_seed"},
        {"credentials.json", "{\"owners\":{}}", "device_seed"},
        {"credentials.json", "{\"device_seed\":" + seed + ",\"owners\":[]}", "owners"},
        {"credentials.json", "{\"device_seed\":" + seed + ",\"owners\":{\"net-1\":7}}", "net-1"},
        {"policy.json", "[1]", "not a JSON object"},
        {"policy.json", "{\"device\":5,\"networks\":{}}", "device"},
        {"policy.json", "{\"device\":\"host-1\",\"networks\":[1]}", "networks"},
        {"policy.json", "{\"device\":\"host-1\",\"networks\":{\"net-1\":{\"owner_key\":1}}}", "net-1"},
        {"policy.json", "{\"device\":\"host-1\",\"networks\":{\"net-1\":{\"owner_key\":\"k\",\"grants\":{\"peer-a\":2}}}}",
         "peer-a"},
        {"vault.json", "{\"slots\":5}", "slots"},
        {"commands.json", "{\"seen\":[1]}", "seen"},
        {"commands.json", "{\"seen\":{\"cmd\":{\"keep_until\":\"soon\"}}}", "cmd"},
        // Nested far past anything the broker writes: refused before it becomes a value.
        {"credentials.json", QByteArray(100000, '[') + QByteArray(100000, ']'), "not a JSON object"},
    };
    for (const Case &c : cases) {
        BrokerHarness broker;
        ASSERT_EQ(broker.provision(QStringLiteral("host-1"), QStringLiteral("net-1")), 0);
        const QString path = broker.security + QLatin1Char('/') + QLatin1String(c.file);
        broker.temp.write(QStringLiteral("security-v1/") + QLatin1String(c.file), c.bytes);
        const QByteArray before = broker.temp.read(QStringLiteral("security-v1/") + QLatin1String(c.file));

        QProcess process;
        process.start(BrokerHarness::program(), QStringList() << QStringLiteral("--directory") << broker.security);
        const bool ended = process.waitForFinished(5000);
        const QString said = QString::fromUtf8(process.readAllStandardError());
        const std::string label = std::string(c.file) + " " + c.bytes.left(60).toStdString();
        EXPECT_TRUE(ended) << label << ": the broker served a damaged file";
        EXPECT_EQ(process.exitCode(), 1) << label;
        EXPECT_TRUE(said.contains(QStringLiteral("damaged state file ") + path)) << label << ": " << said.toStdString();
        EXPECT_TRUE(said.contains(QLatin1String(c.says))) << label << ": " << said.toStdString();
        EXPECT_FALSE(said.contains(QLatin1String("json.exception"))) << label << ": " << said.toStdString();
        EXPECT_FALSE(QFile::exists(broker.socket())) << label;
        EXPECT_EQ(broker.temp.read(QStringLiteral("security-v1/") + QLatin1String(c.file)), before)
            << label << ": the damaged file was replaced";
        if (!ended)
            process.kill();
        process.waitForFinished(2000);
    }
}

// A FIFO where a state file belongs would hold the broker's start for ever, and a file of
// tens of megabytes would be read whole: both stop the start at once, naming the file.
TEST(BrokerLimits, AFifoOrAnOversizedStateFileStopsTheStartWithoutReadingIt)
{
    const struct
    {
        const char *name;
        const char *says;
    } cases[] = {{"fifo", "not a regular file"}, {"large", "larger than"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BrokerHarness broker;
        ASSERT_EQ(broker.provision(QStringLiteral("host-1"), QStringLiteral("net-1")), 0);
        const QString path = broker.security + QStringLiteral("/credentials.json");
        ASSERT_TRUE(QFile::remove(path));
        if (std::string(c.name) == "fifo") {
            ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else {
            broker.temp.write(QStringLiteral("security-v1/credentials.json"), "{\"pad\":\"" + QByteArray(40 * 1024 * 1024, 'a') + "\"}");
        }

        QProcess process;
        process.start(BrokerHarness::program(), QStringList() << QStringLiteral("--directory") << broker.security);
        const bool ended = process.waitForFinished(10000);
        const QString said = QString::fromUtf8(process.readAllStandardError());
        EXPECT_TRUE(ended) << "the broker waits on its state file";
        EXPECT_EQ(process.exitCode(), 1);
        EXPECT_TRUE(said.contains(path)) << said.toStdString();
        EXPECT_TRUE(said.contains(QLatin1String(c.says))) << said.toStdString();
        EXPECT_FALSE(QFile::exists(broker.socket()));
        if (!ended)
            process.kill();
        process.waitForFinished(2000);
    }
}
