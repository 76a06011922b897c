// What a user's connections hold unsent: a large value several of them send at once (a file
// read back once for all who asked) is in memory once and counts once; the user's count
// falls back to nothing once every connection let it go, and its stopped connections are
// told when it falls below the bound.
#include "localrelay/unsentanswers.h"

#include <QString>
#include <gtest/gtest.h>
#include <vector>

using tessary::localrelay::UnsentAnswers;

namespace {

constexpr qint64 MiB = 1024 * 1024;

UnsentAnswers::Held carrying(const char *value, qint64 size, qint64 own = 0)
{
    UnsentAnswers::Held held;
    held.own = own;
    held.shared.emplace_back(value, size);
    return held;
}

TEST(UnsentAnswers, AValueSentOnManyConnectionsCountsOnceForItsUser)
{
    UnsentAnswers unsent;
    int drained = 0;
    QObject::connect(&unsent, &UnsentAnswers::drained, [&](const QString &user) { drained += user == QStringLiteral("eve"); });
    static const char file[1] = {};
    static const char other[1] = {};
    const UnsentAnswers::Held one = carrying(file, 25 * MiB, 100);

    std::vector<UnsentAnswers::Held> connections(8);
    for (UnsentAnswers::Held &held : connections) {
        unsent.moved(QStringLiteral("eve"), held, one);
        held = one;
    }
    EXPECT_EQ(unsent.ofUser(QStringLiteral("eve")), 25 * MiB + 8 * 100);
    EXPECT_TRUE(unsent.mayRead(QStringLiteral("eve"), {})) << "her other connections read on";
    EXPECT_FALSE(unsent.mayRead(QStringLiteral("eve"), one)) << "one sending 25 MB reads no further request";
    EXPECT_EQ(unsent.ofUser(QStringLiteral("bob")), 0) << "counted for her alone";

    // Three other values of 25 MB, each its own: past her bound.
    static const char more[3] = {};
    for (int i = 0; i < 3; ++i)
        unsent.moved(QStringLiteral("eve"), {}, carrying(more + i, 25 * MiB));
    EXPECT_FALSE(unsent.mayRead(QStringLiteral("eve"), {}));
    for (int i = 0; i < 3; ++i)
        unsent.moved(QStringLiteral("eve"), carrying(more + i, 25 * MiB), {});
    EXPECT_EQ(drained, 1) << "told once when it fell below";
    EXPECT_TRUE(unsent.mayRead(QStringLiteral("eve"), {}));

    // A connection moving on within the same value, then to another, then done.
    unsent.moved(QStringLiteral("eve"), connections[0], carrying(file, 25 * MiB, 40));
    connections[0] = carrying(file, 25 * MiB, 40);
    EXPECT_EQ(unsent.ofUser(QStringLiteral("eve")), 25 * MiB + 7 * 100 + 40);
    unsent.moved(QStringLiteral("eve"), connections[0], carrying(other, 2 * MiB));
    connections[0] = carrying(other, 2 * MiB);
    EXPECT_EQ(unsent.ofUser(QStringLiteral("eve")), 27 * MiB + 7 * 100);
    for (UnsentAnswers::Held &held : connections) {
        unsent.moved(QStringLiteral("eve"), held, {});
        held = {};
    }
    EXPECT_EQ(unsent.ofUser(QStringLiteral("eve")), 0) << "nothing stays counted";
}

} // namespace
