// The preview server in a process of its own, with a low limit of open files, against
// clients that stop reading a large file and clients that connect and say nothing, while a
// good request comes in.

#include "agent/projectpreviewserver.h"
#include "endwithtest.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <vector>

using tessary::test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

const QString kHost = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/preview-host/preview-host");
// Waits bounded for a busy machine: a program start, and a crowd of connections that the
// system queues only in part, resending the others' connection attempts after 1 s, 3 s, 7 s.
constexpr int kStartMs = 30000;
constexpr int kFloodUpMs = 10000;

int msUntil(Clock::time_point deadline)
{
    return int(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

// One raw loopback client; the test decides what it sends and whether it ever reads.
class Client
{
public:
    // A small receive buffer makes a client that does not read stall the server quickly.
    Client(quint16 port, int receiveBuffer = 0)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (receiveBuffer > 0)
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    ~Client() { ::close(_fd); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool waitConnected(int ms)
    {
        pollfd waiter{_fd, POLLOUT, 0};
        if (::poll(&waiter, 1, ms) <= 0)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }

    int descriptor() const { return _fd; }

    bool send(const QByteArray &bytes) { return ::send(_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size(); }

    // Everything until the server closes; none when it has not closed within `ms`.
    std::optional<QByteArray> readToEnd(int ms)
    {
        QByteArray bytes;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        char buffer[65536];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd waiter{_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&waiter, 1, int(left)) <= 0)
                return std::nullopt;
            const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return bytes;
            if (n > 0)
                bytes.append(buffer, n);
        }
    }

private:
    int _fd = -1;
};

QByteArray get(const QByteArray &path, quint16 port)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
}

class PreviewHost
{
public:
    bool start(const QString &folder, int openFiles, int free)
    {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.setChildProcessModifier(tessary::test::endWithTest);
        QStringList arguments{folder, QString::number(openFiles)};
        if (free > 0)
            arguments << QString::number(free);
        _process.start(kHost, arguments);
        if (!_process.waitForStarted(kStartMs))
            return false;
        while (!_process.canReadLine() && _process.waitForReadyRead(kStartMs)) {
        }
        const QByteArray line = _process.readLine().trimmed();
        port = quint16(line.mid(5).toUInt());
        return line.startsWith("port ") && port != 0;
    }

    ~PreviewHost()
    {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(5000))
            _process.kill();
        _process.waitForFinished(2000);
    }

    // Processor time the server has used, in clock ticks.
    long long cpuTicks() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(_process.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray text = stat.readAll();
        // Fields after the command name, which ends with the last ")": utime and stime
        // are the 12th and 13th of them.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.value(11).toLongLong() + fields.value(12).toLongLong();
    }

    int openDescriptors() const
    {
        return int(QDir(QStringLiteral("/proc/%1/fd").arg(_process.processId())).entryList(QDir::NoDotAndDotDot | QDir::System).size());
    }

    bool running() const { return _process.state() == QProcess::Running; }

    quint16 port = 0;

private:
    QProcess _process;
};

// Sends `request` on each client once its connection is up, for at most `ms` in all.
void askAsTheyConnect(std::vector<std::unique_ptr<Client>> &clients, const QByteArray &request, int ms)
{
    std::vector<Client *> waiting;
    for (auto &client : clients)
        waiting.push_back(client.get());
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!waiting.empty() && Clock::now() < deadline) {
        std::vector<pollfd> waiters;
        for (Client *client : waiting)
            waiters.push_back(pollfd{client->descriptor(), POLLOUT, 0});
        if (::poll(waiters.data(), waiters.size(), 50) <= 0)
            continue;
        std::vector<Client *> still;
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiters[i].revents & POLLOUT)
                waiting[i]->send(request);
            else
                still.push_back(waiting[i]);
        }
        waiting.swap(still);
    }
}

void makeFile(const QString &path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size));
}

} // namespace

struct LoadCase
{
    const char *name;
    int free; // descriptors left to the server by the rest of the process; 0: all of them
};

class PreviewServerLoad : public ::testing::TestWithParam<LoadCase>
{
};

// 200 clients ask for a 50 MB file and never read it, 300 more connect and say nothing,
// and the server's process may open only 128 files: a good request is still answered while
// the flood holds on, the server holds few descriptors and does not spin.
TEST_P(PreviewServerLoad, StalledReadersAndAnIdleFloodDoNotKeepAGoodRequestOut)
{
    TempDir dir;
    dir.write(QStringLiteral("index.html"), "<h1>ok</h1>");
    makeFile(dir.file(QStringLiteral("big.bin")), 50LL * 1024 * 1024);
    constexpr int kOpenFiles = 128;
    PreviewHost host;
    ASSERT_TRUE(host.start(dir.path(), kOpenFiles, GetParam().free));

    std::vector<std::unique_ptr<Client>> flood;
    for (int n = 0; n < 200; ++n)
        flood.push_back(std::make_unique<Client>(host.port, 4096));
    askAsTheyConnect(flood, get("/big.bin", host.port), kFloodUpMs);
    for (int n = 0; n < 300; ++n)
        flood.push_back(std::make_unique<Client>(host.port));

    // A good request waits its turn in the system's queue behind the crowd that came before
    // it, and its connection attempt may have to be sent again: seconds, more on a busy
    // machine. Left to its own time limits the server would free a place only after the
    // time for a request head (a client that says nothing) or far later (one that stopped
    // reading); every good request answered well before that shows the flood gave way.
    const auto deadline = Clock::now() + std::chrono::milliseconds(tessary::PreviewLimits{}.headTimeoutMs * 2 / 3);
    // A client that itself took longer than a newcomer's grace to say anything (this test's
    // own process held up on a loaded machine) may rightly be taken for a silent one and let
    // go before it asked; it asks again, as a browser does. One that asked within the grace
    // is never let go unanswered.
    const auto grace = std::chrono::milliseconds(tessary::PreviewLimits{}.yieldAfterIdleMs);
    for (int round = 0; round < 3; ++round) {
        for (;;) {
            const auto connecting = Clock::now();
            Client good(host.port);
            ASSERT_TRUE(good.waitConnected(msUntil(deadline))) << "round " << round;
            ASSERT_TRUE(good.send(get("/", host.port)));
            const bool askedLate = Clock::now() - connecting > grace;
            const auto answer = good.readToEnd(msUntil(deadline));
            ASSERT_TRUE(answer) << "round " << round << ": no answer while the flood holds on";
            if (answer->isEmpty() && askedLate)
                continue;
            EXPECT_TRUE(answer->startsWith("HTTP/1.1 200 OK\r\n")) << "round " << round << ": " << answer->left(80).toStdString();
            EXPECT_TRUE(answer->endsWith("\r\n\r\n<h1>ok</h1>")) << answer->right(80).toStdString();
            break;
        }
    }
    // The flood is still open; the server neither holds a descriptor per client nor spins.
    if (GetParam().free == 0) {
        EXPECT_LT(host.openDescriptors(), kOpenFiles / 2);
    }
    const long long before = host.cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long used = host.cpuTicks() - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "the server kept the processor busy with nothing to do";
    EXPECT_TRUE(host.running());
}

INSTANTIATE_TEST_SUITE_P(Descriptors, PreviewServerLoad,
                         ::testing::Values(LoadCase{"LowLimit", 0}, LoadCase{"MostTakenByTheRestOfTheProgram", 12}),
                         [](const auto &info) { return std::string(info.param.name); });
