/*
 * Runs real programs through ChildProcess::run to check how output, exit status, signals and
 * timeouts are reported, and checks that SaveChain runs queued coroutines one after another.
 */
#include "common/childprocess.h"
#include "common/savechain.h"
#include "runsync.h"

#include <QCoroTimer>
#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::runSync;

TEST(ChildProcess, ReportsOutputExitCodeAndSignal)
{
    auto ok = runSync(ChildProcess::run("sh", {"-c", "printf out; printf err >&2; exit 3"}, 5000));
    EXPECT_TRUE(ok.started);
    EXPECT_EQ(ok.exitCode, 3);
    EXPECT_EQ(ok.standardOutput, "out");
    EXPECT_EQ(ok.standardError, "err");

    // The shell kills itself, since $$ is its own process id; death by signal 9 is reported as
    // exit code -9.
    auto killed = runSync(ChildProcess::run("sh", {"-c", "kill -9 $$"}, 5000));
    EXPECT_TRUE(killed.crashed);
    EXPECT_EQ(killed.exitCode, -9);
}

TEST(ChildProcess, ArgumentsAreNeverShellText)
{
    auto result = runSync(ChildProcess::run("printf", {"%s", "$(echo hi); rm -rf /"}, 5000));
    EXPECT_EQ(result.standardOutput, "$(echo hi); rm -rf /");
}

TEST(ChildProcess, TimeoutKillsAndMissingProgramIsReported)
{
    auto slow = runSync(ChildProcess::run("sleep", {"30"}, 100));
    EXPECT_TRUE(slow.timedOut);
    auto missing = runSync(ChildProcess::run("/nonexistent/program", {}, 1000));
    EXPECT_FALSE(missing.started);
}

namespace {
QCoro::Task<> slowStep(QStringList *log, QString name)
{
    log->append(name + ":begin");
    // Suspending between the two log entries gives the other save a chance to slip in if the chain
    // let it.
    co_await QCoro::sleepFor(std::chrono::milliseconds(30));
    log->append(name + ":end");
}

QCoro::Task<> twoSaves(SaveChain *chain, QStringList *log)
{
    // Both saves are queued before either is awaited. Awaiting the first before queuing the second
    // would order them even without the chain.
    auto first = chain->run([log] { return slowStep(log, "a"); });
    auto second = chain->run([log] { return slowStep(log, "b"); });
    co_await std::move(first);
    co_await std::move(second);
}
} // namespace

TEST(SaveChain, SavesOfOneFileNeverInterleave)
{
    SaveChain chain;
    QStringList log;
    runSync(twoSaves(&chain, &log));
    EXPECT_EQ(log, QStringList({"a:begin", "a:end", "b:begin", "b:end"}));
    EXPECT_FALSE(chain.busy());
}
