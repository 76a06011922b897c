// CodexBridge against the pinned real Codex agent, offline: its own CODEX_HOME points it at
// a model provider on a loopback port nobody listens on, and no turn is run, so nothing
// leaves the machine.

#include "agent/codexbridge.h"
#include "agent/rpcfailure.h"

#include "offlinecodexhome.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFileInfo>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <csignal>

using namespace tessary;
using tessary::test::runSync;
using tessary::test::spinUntil;

namespace {

// The macro must be a string literal set by the build, as it is joined to the path by literal
// concatenation.
const QString kCodex = QStringLiteral(TESSARY_CODEX_DIR "/node_modules/.bin/codex");

Json threadStartParams(const QString &cwd)
{
    Json params = Json::object();
    params["cwd"] = toStd(cwd);
    params["sandbox"] = "workspace-write";
    params["approvalPolicy"] = "on-request";
    params["approvalsReviewer"] = "user";
    return params;
}

TEST(CodexRealAgentTest, HandshakeAccountAndThreadStartAndRead)
{
    // A missing agent fails the test instead of skipping it, and stops before anything is started.
    ASSERT_TRUE(QFileInfo(kCodex).isExecutable())
        << "the pinned Codex agent is missing at " << kCodex.toStdString()
        << "; run `make deps` (scripts/install-deps.sh) to install it";

    tessary::test::TempDir home;
    tessary::test::TempDir project;
    // Has to be in place before start(), because the agent process reads its configuration from
    // CODEX_HOME.
    home.write(QStringLiteral("config.toml"), tessary::test::OfflineCodexHome::config(0));
    // The bridge hands the agent this process's environment.
    qputenv("CODEX_HOME", home.path().toUtf8());
    // Keys from the developer's shell would reach the agent too and could alter the account state
    // checked below.
    qunsetenv("OPENAI_API_KEY");
    qunsetenv("CODEX_API_KEY");

    CodexBridge bridge;
    std::vector<Json> events;
    // Connected before start() so that messages sent during the handshake are recorded as well.
    QObject::connect(&bridge, &CodexBridge::event, &bridge, [&](const Json &message) { events.push_back(message); });

    runSync(bridge.start(kCodex, project.path()), 30000);
    ASSERT_TRUE(bridge.isStarted());
    // Kept now, while the agent runs, for the check after close().
    const qint64 pid = bridge.processId();

    Json refresh = Json::object();
    refresh["refreshToken"] = false;
    const Json account = runSync(bridge.request(QStringLiteral("account/read"), refresh), 15000);
    EXPECT_TRUE(account.contains("account"));
    EXPECT_TRUE(account["account"].is_null());
    // The default of true makes a reply without this member fail.
    EXPECT_EQ(account.value("requiresOpenaiAuth", true), false);

    const Json started =
        runSync(bridge.request(QStringLiteral("thread/start"), threadStartParams(project.path())), 15000);
    ASSERT_TRUE(started.contains("thread"));
    // A missing id becomes an empty string, which the next line rejects before the id is used in
    // later requests.
    const std::string threadId = started["thread"].value("id", std::string());
    ASSERT_FALSE(threadId.empty());
    EXPECT_EQ(started["thread"]["turns"], Json::array());

    Json read = Json::object();
    read["threadId"] = threadId;
    read["includeTurns"] = false;
    const Json thread = runSync(bridge.request(QStringLiteral("thread/read"), read), 15000)["thread"];
    EXPECT_EQ(thread.value("id", std::string()), threadId);
    // Both sides are resolved, since the temporary path may contain links and the agent may report
    // either form.
    EXPECT_EQ(QFileInfo(QString::fromStdString(thread.value("cwd", std::string()))).canonicalFilePath(),
              QFileInfo(project.path()).canonicalFilePath());
    EXPECT_TRUE(QString::fromStdString(thread.value("path", std::string())).endsWith(QString::fromStdString(threadId) + ".jsonl"));

    // An unknown thread is refused by the agent as an RpcFailure, not a time-out.
    Json unknown = Json::object();
    // Well formed but never created here, so the refusal concerns the thread and not the shape of
    // the id.
    unknown["threadId"] = "01a274a9-0000-7000-8000-000000000000";
    unknown["includeTurns"] = false;
    try {
        runSync(bridge.request(QStringLiteral("thread/read"), unknown), 15000);
        // Without this the test would pass silently if the request succeeded.
        ADD_FAILURE() << "reading an unknown thread succeeded";
    } catch (const RpcFailure &failure) {
        EXPECT_FALSE(failure.message().isEmpty());
    }

    // Checked after the last request, so it covers the messages recorded throughout the session.
    for (const Json &message : events)
        EXPECT_NE(message.value("method", std::string()), "bridge/protocolError") << message.dump();

    bridge.close();
    // Signal 0 delivers nothing and only asks whether the process exists. An exited child still
    // counts as existing until it is reaped, so this also needs the bridge's side to collect it.
    EXPECT_TRUE(spinUntil([&] { return ::kill(pid_t(pid), 0) != 0; }, 10000)) << "the agent outlived close";
    qunsetenv("CODEX_HOME");
}

} // namespace
