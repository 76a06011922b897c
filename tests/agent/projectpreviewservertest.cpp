/*
 * Runs ProjectPreviewServer on the loopback address and checks what clients receive from it. The
 * fixture builds a project folder with links leading in and out, starts a server on a port picked
 * by the system and attaches its handler. exchange() sends raw request bytes, so malformed ones
 * can be tested too, and parse() splits the reply into status, headers and body. Server and
 * clients share the test's thread: nothing is accepted, read or answered unless spinUntil() or
 * spin() runs the event loop. Later tests cover deadlines, connection limits, closing and the
 * choice of port.
 */
#include "agent/projectpreviewserver.h"
#include "common/failure.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using tessary::Failure;
using tessary::ProjectPreviewServer;
using tessary::test::spinUntil;
using tessary::test::TempDir;

namespace {

struct Response
{
    // Stays 0 when no complete head arrived, which matches no status a test expects.
    int status = 0;
    // One value per name: if the server repeated a header, the last one would win.
    QMap<QByteArray, QByteArray> headers;  // lowercase names
    QByteArray body;
    bool ended = false;  // the server closed the connection
};

Response parse(const QByteArray &raw, bool ended)
{
    Response response;
    response.ended = ended;
    // Only the first blank line divides head from body; the body may hold the same bytes again.
    const qsizetype split = raw.indexOf("\r\n\r\n");
    if (split < 0)
        return response;
    const QList<QByteArray> lines = raw.left(split).split('\n');
    // "HTTP/1.1 200 OK" split at spaces has 200 at position 1. value() gives an empty array when a
    // part is missing, and toInt() then gives 0.
    response.status = lines.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Splitting at "\n" leaves the "\r" at the end of each line; trimming removes it.
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Cuts at the first colon only, so a value may contain colons itself.
        response.headers.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
    }
    response.body = raw.mid(split + 4);
    return response;
}

// A raw client: one request as given, everything the server sends until it closes.
Response exchange(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    QByteArray raw;
    // Reading as data arrives keeps the socket's buffer empty, so large answers keep flowing.
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { raw += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
    // If no connection comes about, the default Response has status 0 and ended false, so the
    // caller's checks fail instead of hanging.
    if (!spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return {};
    socket.write(request);
    // The end of the answer is the server closing the connection, not Content-Length, so the tests
    // can compare that header with the bytes really received.
    const bool ended = spinUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10000);
    // Picks up bytes that came with the close and were not yet read.
    raw += socket.readAll();
    return parse(raw, ended);
}

QByteArray get(const QByteArray &target, quint16 port, const QByteArray &method = "GET")
{
    // The target goes out exactly as written. An ordinary HTTP client may tidy ".." or escapes
    // before sending, and the server would not get to see them.
    return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
}

class PreviewServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(folder);
        write("index.html", "<h1>Привет</h1>");
        write("app.js", "console.log(1)");
        write("style.css", "body{}");
        write("data.json", "{}");
        // Needs a file system that tells upper from lower case; otherwise this overwrites app.js.
        write("APP.JS", "upper");
        write("image.png", "png");
        write("sub/page.html", "<p>sub</p>");
        write("a/b", "nested");
        write(".git/config", "[core]");
        // Lies beside the project folder, not in it: the links below lead here, and its text must
        // not appear in an answer.
        QFile outsideFile(dir.path() + QStringLiteral("/outside.txt"));
        ASSERT_TRUE(outsideFile.open(QIODevice::WriteOnly));
        outsideFile.write("secret");
        outsideFile.close();
        QDir().mkpath(dir.path() + QStringLiteral("/elsewhere"));
        ASSERT_TRUE(QFile::link(dir.path() + QStringLiteral("/outside.txt"), folder + QStringLiteral("/leak.html")));
        ASSERT_TRUE(QFile::link(dir.path() + QStringLiteral("/elsewhere"), folder + QStringLiteral("/away")));
        QFile::copy(dir.path() + QStringLiteral("/outside.txt"), dir.path() + QStringLiteral("/elsewhere/x.html"));
        // This link stays inside the project, so it is served, unlike the two above.
        ASSERT_TRUE(QFile::link(folder + QStringLiteral("/data.json"), folder + QStringLiteral("/alias")));
        // The lambda reads the member at the time of the call, so a test can switch folders while
        // the server runs.
        server = std::make_unique<ProjectPreviewServer>([this] { return currentFolder; });
        // Port 0 lets the system pick a free port; the real number is known only after listen().
        server->listen(0);
        server->attach();
        port = server->port();
    }

    void write(const char *relative, const QByteArray &bytes)
    {
        const QString path = folder + QLatin1Char('/') + QString::fromUtf8(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    TempDir dir;
    // The initialisers build on each other, so dir, folder and currentFolder must stay in this
    // order.
    QString folder = dir.path() + QStringLiteral("/project");
    std::optional<QString> currentFolder = folder;
    // Declared after currentFolder and therefore destroyed before it, so the server's callback
    // does not outlive what it reads.
    std::unique_ptr<ProjectPreviewServer> server;
    quint16 port = 0;
};

} // namespace

TEST_F(PreviewServerTest, RequestTable)
{
    const QByteArray html = "text/html; charset=utf-8";
    // Ends with its own line break, so it can be repeated to make a request with two Host lines.
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    struct Case { QByteArray request; int status; QByteArray type; QByteArray body; };
    // Queries and fragments are cut off, and %70 decodes to "p". The content type follows the file
    // a link leads to: /alias is JSON because it points to data.json. Suffixes are matched by
    // case, so APP.JS is sent as plain bytes. An encoded slash is refused with 404 even though a/b
    // exists, and so are links that leave the project and names starting with a dot.
    const Case cases[] = {
        {get("/", port), 200, html, "<h1>Привет</h1>"},
        {get("/index.html?v=2#top", port), 200, html, "<h1>Привет</h1>"},
        {get("/app.js", port), 200, "application/javascript; charset=utf-8", "console.log(1)"},
        {get("/style.css", port), 200, "text/css; charset=utf-8", "body{}"},
        {get("/data.json", port), 200, "application/json; charset=utf-8", "{}"},
        {get("/APP.JS", port), 200, "application/octet-stream", "upper"},
        {get("/image.png", port), 200, "application/octet-stream", "png"},
        {get("/sub/page.html", port), 200, html, "<p>sub</p>"},
        {get("/sub/%70age.html", port), 200, html, "<p>sub</p>"},
        {get("/alias", port), 200, "application/json; charset=utf-8", "{}"},
        {get("/a/b", port), 200, "application/octet-stream", "nested"},
        {get("/a%2Fb", port), 404, {}, {}},
        {get("/a%5Cb", port), 404, {}, {}},
        {get("/sub", port), 404, {}, {}},
        {get("/missing.html", port), 404, {}, {}},
        {get("/.git/config", port), 404, {}, {}},
        {get("/../outside.txt", port), 404, {}, {}},
        {get("/%2e%2e/outside.txt", port), 404, {}, {}},
        {get("/sub/%2E%2E/index.html", port), 404, {}, {}},
        {get("/index.html%00.png", port), 404, {}, {}},
        {get("/leak.html", port), 404, {}, {}},
        {get("/away/x.html", port), 404, {}, {}},
        {get("/", port, "POST"), 405, {}, {}},
        {get("/", port, "DELETE"), 405, {}, {}},
        {"GET http://127.0.0.1:" + QByteArray::number(port) + " HTTP/1.1\r\n" + host + "\r\n", 200, html,
         "<h1>Привет</h1>"},
        {"GET / HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port) + "\r\n\r\n", 200, html,
         "<h1>Привет</h1>"},
        {"GET / HTTP/1.1\r\nHost: evil.example:" + QByteArray::number(port) + "\r\n\r\n", 403, {}, {}},
        {"GET http://evil.example/ HTTP/1.1\r\n" + host + "\r\n", 403, {}, {}},
        {"GET / HTTP/1.1\r\n\r\n", 403, {}, {}},
        {"GET / HTTP/1.1\r\n" + host + host + "\r\n", 400, {}, {}},
        {"nonsense\r\n\r\n", 400, {}, {}},
        {"GET / HTTP/1.1\r\nX: " + QByteArray(20000, 'x') + "\r\n\r\n", 431, {}, {}},
    };
    // The other rows concern the request itself: 405 for methods besides GET and HEAD, 403 for a
    // foreign or absent host, 400 for two Host lines or an unreadable request line, and 431 for a
    // head of over 20000 bytes. In each of them type and body are empty.
    for (const Case &c : cases) {
        const Response response = exchange(port, c.request);
        // Cut to 60 bytes, or a failure of the 431 case would print its whole header.
        const std::string label = c.request.left(60).toStdString();
        // The server closes after one answer, although HTTP/1.1 connections stay open by default;
        // exchange() relies on that.
        EXPECT_TRUE(response.ended) << label;
        EXPECT_EQ(response.status, c.status) << label;
        EXPECT_EQ(response.headers.value("content-type"), c.type) << label;
        EXPECT_EQ(response.body, c.body) << label;
        EXPECT_EQ(response.headers.value("content-length").toLongLong(), c.body.size()) << label;
        EXPECT_EQ(response.headers.value("cache-control"), "no-store") << label;
    }
}

TEST_F(PreviewServerTest, HeadGivesTheHeadersOfGetWithoutBody)
{
    const Response head = exchange(port, get("/app.js", port, "HEAD"));
    const Response full = exchange(port, get("/app.js", port));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    // Compares the full header maps, so a header whose value changes from one request to the next
    // would break this check.
    EXPECT_EQ(head.headers, full.headers);
    // "console.log(1)" is 14 bytes long: HEAD reports the size of the body it leaves out.
    EXPECT_EQ(head.headers.value("content-length"), "14");

    const Response refused = exchange(port, get("/", port, "POST"));
    EXPECT_EQ(refused.headers.value("allow"), "GET, HEAD");
}

TEST_F(PreviewServerTest, RealHttpClient)
{
    QNetworkAccessManager manager;
    auto run = [&](const QByteArray &verb, const QString &path) {
        // url() ends in a slash. Dropping it avoids a double slash before the path and lets the
        // empty path test an address with nothing after the port.
        QNetworkRequest request(QUrl(server->url().chopped(1) + path));
        QNetworkReply *reply = manager.sendCustomRequest(request, verb, verb == "POST" ? "x=1" : QByteArray());
        spinUntil([&] { return reply->isFinished(); }, 10000);
        // Deletion waits for the event loop, so the returned reply may be read only until the next
        // run() or spin.
        reply->deleteLater();
        return std::make_pair(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply);
    };
    const auto [status, reply] = run("GET", QString());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("text/html; charset=utf-8"));
    EXPECT_EQ(QString::fromUtf8(reply->readAll()), QStringLiteral("<h1>Привет</h1>"));
    EXPECT_EQ(run("POST", QStringLiteral("/")).first, 405);
    EXPECT_EQ(run("GET", QStringLiteral("/.git/config")).first, 404);
    EXPECT_EQ(run("HEAD", QStringLiteral("/style.css")).first, 200);
}

TEST_F(PreviewServerTest, LargeFileIsStreamedWhole)
{
    // The odd size is no multiple of a power-of-two block, so the last piece sent is a partial
    // one.
    QByteArray big(5 * 1024 * 1024 + 17, '\0');
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 31 % 251);
    write("big.bin", big);
    const Response response = exchange(port, get("/big.bin", port));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(response.body == big);
}

TEST_F(PreviewServerTest, FolderIsLookedUpPerRequest)
{
    // Without a project the server keeps running and answers 404.
    currentFolder = std::nullopt;
    EXPECT_EQ(exchange(port, get("/", port)).status, 404);
    const QString other = dir.path() + QStringLiteral("/other");
    QDir().mkpath(other);
    QFile index(other + QStringLiteral("/index.html"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("other");
    index.close();
    // The same server on the same port now serves the other folder; no restart is needed.
    currentFolder = other;
    EXPECT_EQ(exchange(port, get("/", port)).body, "other");
}

TEST_F(PreviewServerTest, CloseDropsOpenConnectionsAndStopsAnswering)
{
    QByteArray big(8 * 1024 * 1024, 'z');
    write("big.bin", big);
    // One client that never finishes its request, one that stalls in a large body.
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, port);
    QTcpSocket slow;
    // The client takes in 1024 bytes and then stops reading, so the system's buffers fill up and
    // the server is left with unsent data.
    slow.setReadBufferSize(1024);
    slow.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(spinUntil([&] {
        return idle.state() == QAbstractSocket::ConnectedState && slow.state() == QAbstractSocket::ConnectedState;
    }));
    idle.write("GET / HTTP/1.1\r\n");
    slow.write(get("/big.bin", port));
    // Bytes at the slow client prove its answer has begun, so close() meets one connection still
    // waiting for a request and one in mid-body.
    ASSERT_TRUE(spinUntil([&] { return server->openConnections() == 2 && slow.bytesAvailable() > 0; }));
    tessary::test::spin(50);
    EXPECT_EQ(server->openConnections(), 2);

    // Takes effect at once: the checks that follow hold before the event loop runs again.
    server->close();
    EXPECT_EQ(server->openConnections(), 0);
    EXPECT_FALSE(server->isListening());
    EXPECT_TRUE(server->url().isEmpty());
    QByteArray received;
    // Zero lifts the limit, so the client can drain what had already been sent and then notice the
    // disconnect.
    slow.setReadBufferSize(0);
    EXPECT_TRUE(spinUntil([&] {
        received += slow.readAll();
        return idle.state() == QAbstractSocket::UnconnectedState && slow.state() == QAbstractSocket::UnconnectedState;
    }));
    // Fewer bytes than the file has: the transfer was cut off, not finished.
    EXPECT_LT(received.size(), big.size());

    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    // The connection must be refused outright, not left hanging.
    EXPECT_TRUE(spinUntil([&] { return late.error() == QAbstractSocket::ConnectionRefusedError; }));
}

TEST_F(PreviewServerTest, EveryPhaseHasItsDeadline)
{
    tessary::PreviewLimits limits;
    limits.headTimeoutMs = 200;
    limits.drainBaseMs = 300;
    // Zeroed so that the size of the 32 MiB answer does not extend its deadline.
    limits.drainMsPerMiB = 0;
    limits.lingerMs = 200;
    server->setLimits(limits);
    // More than the system's socket buffers on both sides can hold.
    write("big.bin", QByteArray(32 * 1024 * 1024, 'z'));

    // Never finishes its request: 408 after the head's time.
    QTcpSocket idle;
    QByteArray idleBytes;
    // Collected as it arrives, because the answer is examined only after the connection has
    // closed.
    QObject::connect(&idle, &QTcpSocket::readyRead, [&] { idleBytes += idle.readAll(); });
    idle.connectToHost(QHostAddress::LocalHost, port);
    // Stops taking a large answer: dropped when the answer's time is up, its file closed.
    QTcpSocket stalled;
    stalled.setReadBufferSize(1024);
    stalled.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(spinUntil([&] {
        return idle.state() == QAbstractSocket::ConnectedState && stalled.state() == QAbstractSocket::ConnectedState;
    }));
    idle.write("GET / HTTP/1.1\r\n");
    stalled.write(get("/big.bin", port));
    ASSERT_TRUE(spinUntil([&] { return server->openConnections() == 2 && stalled.bytesAvailable() > 0; }));
    // The three phases add up to 200 + 300 + 200 = 700 ms, so 3 seconds leave ample room on a slow
    // machine.
    EXPECT_TRUE(spinUntil([&] { return server->openConnections() == 0; }, 3000)) << "a connection outlived its deadlines";
    EXPECT_TRUE(spinUntil([&] { return idle.state() == QAbstractSocket::UnconnectedState; }, 2000));
    // The close was already checked above, so it is passed here as a fixed true.
    EXPECT_EQ(parse(idleBytes, true).status, 408);
    QByteArray received;
    stalled.setReadBufferSize(0);
    EXPECT_TRUE(spinUntil([&] {
        received += stalled.readAll();
        return stalled.state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_LT(received.size(), 32 * 1024 * 1024) << "the stalled client got the whole answer after all";
}

TEST_F(PreviewServerTest, AtTheConnectionLimitTheIdlestGivesWay)
{
    tessary::PreviewLimits limits;
    limits.maxConnections = 4;
    server->setLimits(limits);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int n = 0; n < 4; ++n) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, port);
        // Each connection is counted before the next one starts, and the pause after it keeps the
        // waiting times apart, so idle[0] is clearly the oldest.
        ASSERT_TRUE(spinUntil([&] { return server->openConnections() == n + 1; }));
        tessary::test::spin(20);
    }
    // This is the fifth connection with room for four, so one has to go before it can be answered.
    const Response response = exchange(port, get("/", port));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "<h1>Привет</h1>");
    // The one that waited longest was dropped to make room; the others still wait.
    EXPECT_TRUE(spinUntil([&] { return idle[0]->state() == QAbstractSocket::UnconnectedState; }, 2000));
    for (int n = 1; n < 4; ++n)
        EXPECT_EQ(idle[size_t(n)]->state(), QAbstractSocket::ConnectedState) << n;
    EXPECT_LE(server->openConnections(), 4);
}

// A busy server reads a request only after a while; a newcomer meanwhile must not push out
// the connection whose request is already there, however long it has waited unread.
TEST_F(PreviewServerTest, ARequestWaitingUnreadIsNotTakenForAnIdleConnection)
{
    tessary::PreviewLimits limits;
    limits.maxConnections = 1;
    limits.yieldAfterIdleMs = 50;
    server->setLimits(limits);
    QTcpSocket asking;
    QByteArray answer;
    QObject::connect(&asking, &QTcpSocket::readyRead, [&] { answer += asking.readAll(); });
    asking.connectToHost(QHostAddress::LocalHost, port);
    // The server must have taken the connection in before the request is written; otherwise the
    // test would not reach the case of a known connection with unread data.
    ASSERT_TRUE(spinUntil([&] { return asking.state() == QAbstractSocket::ConnectedState && server->openConnections() == 1; }));
    // The request and a newcomer arrive while the server's thread is busy elsewhere.
    asking.write(get("/", port));
    // Hands the request to the system without running the event loop, so the server has not read
    // it yet.
    ASSERT_TRUE(asking.flush());
    QTcpSocket newcomer;
    newcomer.connectToHost(QHostAddress::LocalHost, port);
    // Blocks the thread that also runs the server. 300 ms is well past the 50 ms limit, so judged
    // by waiting time alone the asking connection would be dropped.
    QThread::msleep(300);
    EXPECT_TRUE(spinUntil([&] { return asking.state() == QAbstractSocket::UnconnectedState; }, 10000));
    answer += asking.readAll();
    const Response response = parse(answer, true);
    EXPECT_EQ(response.status, 200) << answer.toStdString();
    EXPECT_EQ(response.body, "<h1>Привет</h1>");
    // The newcomer is taken in once the answered one has gone.
    EXPECT_TRUE(spinUntil([&] { return newcomer.state() == QAbstractSocket::ConnectedState && server->openConnections() == 1; }));
}

TEST_F(PreviewServerTest, ConnectionsWaitUntilTheHandlerIsAttached)
{
    // A separate server, since the fixture's own is already attached.
    ProjectPreviewServer waiting([this] { return currentFolder; });
    waiting.listen(0);
    QTcpSocket socket;
    QByteArray raw;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { raw += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, waiting.port());
    // The system completes connections for a listening port by itself, so the client is connected
    // before the server handles anything.
    ASSERT_TRUE(spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write(get("/", waiting.port()));
    tessary::test::spin(100);
    EXPECT_TRUE(raw.isEmpty());
    // The request sent earlier is answered now, without the client sending it again.
    waiting.attach();
    EXPECT_TRUE(spinUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(parse(raw, true).status, 200);
}

TEST(PreviewServerPort, SamePortAgainAfterCloseAndNoFallbackWhenTaken)
{
    // Kept outside the block because the port number is needed after the first server is
    // destroyed, which frees the port.
    quint16 chosen = 0;
    {
        ProjectPreviewServer first([] { return std::optional<QString>(); });
        first.listen(0);
        chosen = first.port();
        EXPECT_NE(chosen, 0);
        EXPECT_EQ(first.url(), QStringLiteral("http://127.0.0.1:%1/").arg(chosen));
    }
    ProjectPreviewServer again([] { return std::optional<QString>(); });
    // The port was released a moment ago and must be available again at once, so that the address
    // stays the same.
    again.listen(chosen);
    EXPECT_EQ(again.port(), chosen);
    again.close();

    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, chosen));
    ProjectPreviewServer blocked([] { return std::optional<QString>(); });
    try {
        // Must throw and not move to another port: browser data belongs to an address including
        // its port, as the message explains.
        blocked.listen(chosen);
        ADD_FAILURE() << "a taken port was accepted";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message(),
                  QStringLiteral("Адрес проекта занят. Закройте другую копию Тессари и повторите. "
                                 "Адрес не меняем, чтобы сохранить доступ к данным браузера."));
    }
    EXPECT_FALSE(blocked.isListening());
    // A failed listen() leaves the server without a port, in the same state as one that is not
    // running.
    EXPECT_EQ(blocked.port(), 0);
}

TEST(PreviewServerStart, RefusalTexts)
{
    TempDir dir;
    try {
        ProjectPreviewServer::requireIndex(dir.path());
        ADD_FAILURE() << "a folder without index.html was accepted";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("В проекте ещё нет index.html. Попросите Codex создать веб-приложение."));
    }
    // The file's content does not matter here: one byte is enough to pass.
    dir.write(QStringLiteral("index.html"), "x");
    EXPECT_NO_THROW(ProjectPreviewServer::requireIndex(dir.path()));
    EXPECT_EQ(ProjectPreviewServer::noProjectText(), QStringLiteral("Сначала создайте проект"));
}
