/*
 * Checks the journal that keeps on disk whether an agent turn has been started whose end is not
 * yet confirmed. begin records the thread, bind adds the turn id, and complete, withdraw or
 * settleByPerson clears the record, each under its own conditions. A call naming the wrong thread
 * or turn is ignored, whereas beginning over a pending turn throws. A new guard on the same folder
 * loads the record, so a pending turn outlives the process and keeps blocking until it is settled.
 * Damaged or linked journals are refused.
 */
#include "agent/nativeturnguard.h"
#include "common/failure.h"
#include "tempdir.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::TempDir;

namespace {

// Compared byte for byte, so key order, the lack of spaces and the explicit null before a turn id
// is known all belong to the format.
const QByteArray kAfterBegin = R"({"schema":1,"pending":true,"thread_id":"thread-a","turn_id":null})";
const QByteArray kAfterBind = R"({"schema":1,"pending":true,"thread_id":"thread-a","turn_id":"turn-1"})";
const QByteArray kAfterComplete = R"({"schema":1,"pending":false})";

// Gives the message of a refused opening, or a null string if the journal opens. Only Failure is
// caught, so an exception of another type still fails the test.
QString openFailure(const QString &directory)
{
    try {
        NativeTurnGuard guard(directory);
    } catch (const Failure &failure) {
        return failure.message();
    }
    return {};
}

} // namespace

TEST(NativeTurnGuard, WritesExactlyTheThreeForms)
{
    TempDir dir;
    NativeTurnGuard guard(dir.path());
    // A missing file counts as nothing pending, and opening the guard does not create one.
    EXPECT_FALSE(guard.hasPendingTurn());
    EXPECT_FALSE(dir.exists("node-turn.json"));

    guard.begin("thread-a");
    EXPECT_EQ(dir.read("node-turn.json"), kAfterBegin);
    guard.bind("thread-a", "turn-1");
    EXPECT_EQ(dir.read("node-turn.json"), kAfterBind);
    // The first turn id stays. A later bind with another id changes nothing, so completing
    // "turn-2" does not match either, and only "turn-1" ends the turn.
    guard.bind("thread-a", "turn-2");
    EXPECT_EQ(dir.read("node-turn.json"), kAfterBind);
    guard.complete("thread-a", "turn-2");
    EXPECT_EQ(dir.read("node-turn.json"), kAfterBind);
    EXPECT_TRUE(guard.hasPendingTurn());
    guard.complete("thread-a", "turn-1");
    EXPECT_EQ(dir.read("node-turn.json"), kAfterComplete);
    EXPECT_FALSE(guard.hasPendingTurn());
}

TEST(NativeTurnGuard, MismatchedBindAndCompleteLeaveTheFileUntouched)
{
    TempDir dir;
    NativeTurnGuard guard(dir.path());
    guard.begin("thread-a");
    guard.complete("thread-a", "turn-1"); // no turn id bound yet
    // Both calls name a thread other than the pending one; they are ignored without an exception
    // and without a write.
    guard.bind("thread-b", "turn-1");
    guard.complete("thread-b", "turn-1");
    EXPECT_EQ(dir.read("node-turn.json"), kAfterBegin);
    EXPECT_TRUE(guard.hasPendingTurn());
}

TEST(NativeTurnGuard, BeginWhilePendingIsRefused)
{
    TempDir dir;
    NativeTurnGuard guard(dir.path());
    guard.begin("thread-a");
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
        guard.begin("thread-b");
        FAIL() << "a second turn was begun";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message(),
                  QStringLiteral("Результат предыдущего задания неизвестен. Требуется сверка; автоматический повтор заблокирован."));
    }
    EXPECT_EQ(dir.read("node-turn.json"), kAfterBegin);
}

TEST(NativeTurnGuard, PendingRecordSurvivesTheProcessWithAllItsKeys)
{
    TempDir dir;
    // The unknown "note" key shows that bind changes only turn_id in the loaded record and writes
    // the rest back in the same order.
    dir.write("node-turn.json", R"({"schema":1,"pending":true,"thread_id":"thread-a","turn_id":null,"note":"x"})");
    NativeTurnGuard guard(dir.path());
    ASSERT_TRUE(guard.hasPendingTurn());
    // Even the same thread may not begin again while its earlier turn is pending.
    EXPECT_THROW(guard.begin("thread-a"), Failure);
    guard.bind("thread-a", "turn-9");
    EXPECT_EQ(dir.read("node-turn.json"),
              R"({"schema":1,"pending":true,"thread_id":"thread-a","turn_id":"turn-9","note":"x"})");
}

TEST(NativeTurnGuard, ReadsOnlyTheAcceptedShapes)
{
    struct Case {
        QByteArray text;
        bool pending;
        QString failure;
    };
    const QString damaged = QStringLiteral("Повреждён журнал восстановления узла");
    // The schema must be 1, pending a real boolean and the top level an object. A text thread_id
    // is required only while pending is true, and turn_id may be left out.
    const std::vector<Case> cases = {
        {R"({"schema":1,"pending":false})", false, {}},
        {R"({"schema":1,"pending":true,"thread_id":"t"})", true, {}},
        {R"({"schema":1,"pending":true})", false, damaged},
        {R"({"schema":2,"pending":false})", false, damaged},
        {R"({"schema":1,"pending":"false"})", false, damaged},
        {R"({"schema":1,"pending":true,"thread_id":7})", false, damaged},
        {R"([1])", false, damaged},
    };
    for (const Case &item : cases) {
        TempDir dir;
        dir.write("node-turn.json", item.text);
        EXPECT_EQ(openFailure(dir.path()), item.failure) << item.text.constData();
        // The guard is opened again only where that should succeed; for a damaged journal the
        // constructor would throw outside openFailure and end the test.
        if (item.failure.isEmpty()) {
            EXPECT_EQ(NativeTurnGuard(dir.path()).hasPendingTurn(), item.pending) << item.text.constData();
        }
    }
    // Text that is not JSON at all (a cut-off write, an empty file) names the journal.
    for (const QByteArray &text : {QByteArray("{\"schema\":"), QByteArray()}) {
        TempDir notJson;
        notJson.write("node-turn.json", text);
        EXPECT_EQ(openFailure(notJson.path()),
                  QStringLiteral("Неверный JSON в файле %1").arg(notJson.file("node-turn.json")))
            << text.constData();
    }
}

TEST(NativeTurnGuard, LinksAreRefusedAtOpenAndBeforeEveryWrite)
{
    TempDir dir;
    dir.write("target.json", kAfterComplete);
    // The target holds a valid, settled record, so the link alone is the reason for the refusal.
    ASSERT_TRUE(QFile::link(dir.file("target.json"), dir.file("node-turn.json")));
    EXPECT_EQ(openFailure(dir.path()), QStringLiteral("Небезопасный журнал узла"));

    TempDir live;
    NativeTurnGuard guard(live.path());
    guard.begin("thread-a");
    // The file is swapped for a link while the guard is open, so the check made at opening cannot
    // catch it and the one before the write has to.
    QFile::remove(live.file("node-turn.json"));
    live.write("elsewhere.json", "{}");
    ASSERT_TRUE(QFile::link(live.file("elsewhere.json"), live.file("node-turn.json")));
    try {
        guard.bind("thread-a", "turn-1");
        FAIL() << "wrote through a link";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("Небезопасный журнал узла"));
    }
    EXPECT_EQ(live.read("elsewhere.json"), "{}");
    // The guard's own copy must not run ahead of the disk: after the refused write the turn is
    // still pending and its id still null.
    ASSERT_TRUE(guard.pendingTurn().has_value());
    EXPECT_TRUE((*guard.pendingTurn())["turn_id"].is_null());
}

TEST(NativeTurnGuard, AStartTheAgentRefusedIsWithdrawnOnlyWhileUnbound)
{
    TempDir dir;
    NativeTurnGuard guard(dir.path());
    guard.withdraw("thread-a"); // nothing pending: nothing written
    EXPECT_FALSE(dir.exists("node-turn.json"));
    guard.begin("thread-a");
    // A withdrawal for another thread is ignored; the matching one below leaves the same bytes as
    // a completed turn.
    guard.withdraw("thread-b");
    EXPECT_EQ(dir.read("node-turn.json"), kAfterBegin);
    guard.withdraw("thread-a");
    EXPECT_EQ(dir.read("node-turn.json"), kAfterComplete);
    EXPECT_FALSE(guard.hasPendingTurn());

    // Once the agent named the turn it has begun: only its confirmed end settles it.
    guard.begin("thread-a");
    guard.bind("thread-a", "turn-1");
    guard.withdraw("thread-a");
    EXPECT_EQ(dir.read("node-turn.json"), kAfterBind);
    EXPECT_TRUE(guard.hasPendingTurn());
}

// A turn left pending by a crash is settled only when the person says they have looked,
// with the form a confirmed end writes; with nothing pending there is nothing to write.
TEST(NativeTurnGuard, APersonSettlesATurnLeftPendingByACrash)
{
    TempDir dir;
    // Written directly, as an earlier process would have left it, so the pending state comes from
    // the file and not from a begin in this test.
    dir.write("node-turn.json", kAfterBind);
    NativeTurnGuard guard(dir.path());
    ASSERT_TRUE(guard.hasPendingTurn());
    guard.settleByPerson();
    EXPECT_FALSE(guard.hasPendingTurn());
    EXPECT_EQ(dir.read("node-turn.json"), kAfterComplete);
    EXPECT_FALSE(NativeTurnGuard(dir.path()).hasPendingTurn()) << "the next start finds nothing pending";

    TempDir fresh;
    NativeTurnGuard idle(fresh.path());
    idle.settleByPerson();
    EXPECT_FALSE(fresh.exists("node-turn.json"));
}
