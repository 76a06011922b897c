// Which relay paths carry a command that must be signed, and the refusal of a path that
// aims at a command endpoint without being one the signing rule knows.
#include "relaytestfixture.h"

#include "relay/commandpath.h"
#include "relay/relayfailure.h"

#include <QTcpServer>

using namespace tessary;
using namespace tessary::test;

TEST(CommandPathTest, CommandEndpointsParseAndLookalikesAreRecognised)
{
    struct Case
    {
        const char *path;
        CommandPath::Kind kind;
        bool resembles;
    };
    const Case cases[] = {
        {"/api/commands", CommandPath::Kind::Commands, true},
        {"/api/conversations/conv-1/commands", CommandPath::Kind::Conversation, true},
        {"/api/jobs/job-1/stop", CommandPath::Kind::Job, true},
        {"/api/jobs/job-1/reply", CommandPath::Kind::Job, true},
        // An id that carries a "/" or a query, or a trailing slash, would slip past the rule.
        {"/api/conversations/a/b/commands", CommandPath::Kind::None, true},
        {"/api/conversations/x/commands?y=1", CommandPath::Kind::None, true},
        {"/api/commands/", CommandPath::Kind::None, true},
        {"/api/jobs/a/b/stop", CommandPath::Kind::None, true},
        {"api/commands", CommandPath::Kind::None, true},
        // A line feed after an id or the endpoint is no part of a command path either.
        {"/api/commands\n", CommandPath::Kind::None, true},
        {"/api/conversations/conv-1/commands\n", CommandPath::Kind::None, true},
        {"/api/conversations/conv-1\n/commands", CommandPath::Kind::None, true},
        {"/api/jobs/job-1/stop\n", CommandPath::Kind::None, true},
        // Ordinary paths are no commands at all.
        {"/api/conversations/conv-1/select", CommandPath::Kind::None, false},
        {"/api/conversations/current", CommandPath::Kind::None, false},
        {"/api/jobs", CommandPath::Kind::None, false},
        {"/api/transfers", CommandPath::Kind::None, false},
        {"/api/commandsets", CommandPath::Kind::None, false},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.path);
        const QString path = QString::fromLatin1(each.path);
        EXPECT_EQ(CommandPath::parse(path).kind, each.kind);
        EXPECT_EQ(CommandPath::resemblesCommand(path), each.resembles);
    }
}

class CommandPathLinkTest : public RelayFixture
{
};

TEST_F(CommandPathLinkTest, LookalikeCommandPathIsRefusedBeforeAnythingIsSent)
{
    startRelay(false);
    Json body = Json::object();
    body["text"] = "Удали всё";
    for (const char *path : {"/api/conversations/a/b/commands", "/api/commands/", "/api/jobs/a/b/stop"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failureOf(link->call(QString::fromLatin1(path), body)), QStringLiteral("Некорректный адрес команды"));
    }
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(CommandPathLinkTest, UnreachableRelayIsASocketFailure)
{
    startRelay(false);
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    link->setBase(QUrl(QStringLiteral("http://127.0.0.1:%1/tessary/").arg(port)));
    bool unreachable = false;
    try {
        runSync(link->call(QStringLiteral("/api/me")));
    } catch (const RelayUnreachable &) {
        unreachable = true;
    } catch (const std::exception &) {
    }
    EXPECT_TRUE(unreachable);
}
