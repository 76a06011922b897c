// Which user's queued work a pool of the relay's worker threads takes next: no user runs on
// every thread, the other users together never hold the last thread (the owner's, kept
// apart), and the users take turns in the order of their names after the one served last.
#include "localrelay/workershares.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <vector>

using tessary::localrelay::WorkerShares;

namespace {

const QString kOwner = QStringLiteral("user:1000");
const QString kA = QStringLiteral("user:65531");
const QString kB = QStringLiteral("user:65532");
const QString kC = QStringLiteral("user:65533");

} // namespace

TEST(WorkerShares, KeepsTheLastThreadForTheUserKeptApart)
{
    const struct
    {
        const char *what;
        int threads;
        QString apart;
        std::vector<QString> running;
        QString asking;
        bool may;
    } cases[] = {
        {"one other user on one of two threads: a second other user waits", 2, kOwner, {kA}, kB, false},
        {"one other user on one of two threads: the owner goes", 2, kOwner, {kA}, kOwner, true},
        {"the owner on one of two threads: another user goes", 2, kOwner, {kOwner}, kA, true},
        {"the owner never holds every thread either", 2, kOwner, {kOwner}, kOwner, false},
        {"two other users on two of three threads: a third waits", 3, kOwner, {kA, kB}, kC, false},
        {"two other users on two of three threads: one of them waits too", 3, kOwner, {kA, kB}, kA, false},
        {"two other users on two of three threads: the owner goes", 3, kOwner, {kA, kB}, kOwner, true},
        {"one other user on one of three threads: it may take a second", 3, kOwner, {kA}, kA, true},
        {"one other user on two of three threads: it holds no more", 3, kOwner, {kA, kA}, kA, false},
        {"nobody kept apart: every thread is taken", 3, QString(), {kA, kB}, kC, true},
        {"nobody kept apart: still no user on every thread", 3, QString(), {kA, kA}, kA, false},
        {"one thread: whoever comes first", 1, kOwner, {}, kA, true},
        {"one thread taken: nobody else", 1, kOwner, {kA}, kOwner, false},
    };
    for (const auto &each : cases) {
        WorkerShares shares(each.threads);
        shares.setApart(each.apart);
        for (const QString &user : each.running)
            shares.started(user);
        EXPECT_EQ(shares.mayStart(each.asking), each.may) << each.what;
    }
}

TEST(WorkerShares, UsersTakeTurnsAndAFinishedPieceFreesItsThread)
{
    WorkerShares shares(3);
    shares.setApart(kOwner);
    std::map<QString, std::deque<int>> queued{{kA, {1, 2, 3}}, {kB, {1}}, {kC, {1, 2}}};
    const auto take = [&] {
        const auto chosen = shares.next(queued);
        if (chosen == queued.end())
            return QString();
        const QString user = chosen->first;
        chosen->second.pop_front();
        if (chosen->second.empty())
            queued.erase(chosen);
        shares.started(user);
        return user;
    };
    EXPECT_EQ(take(), kA);
    EXPECT_EQ(take(), kB);
    // The other users hold two of the three threads: the last is the owner's.
    EXPECT_EQ(take(), QString());
    queued[kOwner].push_back(1);
    EXPECT_EQ(take(), kOwner);
    shares.finished(kA);
    // The turn goes on by name after the one served last (the owner's name comes first).
    EXPECT_EQ(take(), kA);
    shares.finished(kB);
    shares.finished(kOwner);
    EXPECT_EQ(take(), kC);
    EXPECT_EQ(shares.running(kA), 1);
    EXPECT_EQ(shares.running(), 2);
    EXPECT_EQ(shares.next(queued), queued.end());
    shares.finished(kA);
    // After C, served last: A; a user the pool lets not go (no room of its own) is passed over.
    EXPECT_EQ(shares.next(queued)->first, kA);
    const auto notA = [](const QString &user) { return user != kA; };
    EXPECT_EQ(shares.next(queued, notA)->first, kC);
}
