// The room where another user's connections past its share wait unread: bounded per user
// and in all, a user's oldest gives way to its newest, a full room makes place by the user
// that waits most, the newest is set up first, and what waited too long or did not fit is
// closed (seen from the connection's other end).
#include "localrelay/waitingroom.h"
#include "heldsocketpair.h"
#include "runsync.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using tessary::localrelay::WaitingRoom;
using tessary::test::HeldSocketPair;

TEST(WaitingRoom, HoldsWithinItsBoundsAndMakesPlaceByTheUserThatWaitsMost)
{
    std::vector<HeldSocketPair> pairs(8);
    {
        WaitingRoom room(WaitingRoom::Bounds{3, 5, 60000});
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(room.hold(QStringLiteral("user:65534"), pairs[std::size_t(i)].held)) << i;
        EXPECT_TRUE(pairs[0].closed()) << "past the user's bound its oldest gives way";
        EXPECT_FALSE(pairs[1].closed());
        EXPECT_FALSE(pairs[3].closed()) << "and the newest waits";
        EXPECT_TRUE(room.hold(QStringLiteral("user:0"), pairs[4].held));
        EXPECT_TRUE(room.hold(QStringLiteral("user:0"), pairs[5].held));
        EXPECT_EQ(room.total(), 5);
        // The room is full: the user that waits most gives its oldest.
        EXPECT_TRUE(room.hold(QStringLiteral("user:1000"), pairs[6].held));
        EXPECT_TRUE(pairs[1].closed());
        EXPECT_EQ(room.total(), 5);
        // A user that waits no less than the others finds no place in a full room.
        EXPECT_FALSE(room.hold(QStringLiteral("user:0"), pairs[7].held));
        EXPECT_TRUE(pairs[7].closed());
        EXPECT_FALSE(pairs[5].closed());
        EXPECT_EQ(room.total(), 5);
        // The newest first.
        EXPECT_EQ(room.take(QStringLiteral("user:65534")), pairs[3].held);
        EXPECT_EQ(room.take(QStringLiteral("user:65534")), pairs[2].held);
        EXPECT_EQ(room.take(QStringLiteral("user:65534")), -1);
        EXPECT_FALSE(room.waits(QStringLiteral("user:65534")));
        EXPECT_EQ(room.users(), (std::vector<QString>{QStringLiteral("user:0"), QStringLiteral("user:1000")}));
        ::close(int(pairs[2].held));
        ::close(int(pairs[3].held));
    }
    // What still waited when the room ended is closed with it.
    EXPECT_TRUE(pairs[4].closed());
    EXPECT_TRUE(pairs[6].closed());
}

TEST(WaitingRoom, WhatWaitedPastThePatienceIsClosed)
{
    HeldSocketPair early;
    HeldSocketPair late;
    WaitingRoom room(WaitingRoom::Bounds{8, 8, 200});
    ASSERT_TRUE(room.hold(QStringLiteral("user:65534"), early.held));
    tessary::test::spinUntil([] { return false; }, 300);
    ASSERT_TRUE(room.hold(QStringLiteral("user:65534"), late.held));
    room.expire();
    EXPECT_TRUE(early.closed());
    EXPECT_FALSE(late.closed());
    EXPECT_EQ(room.take(QStringLiteral("user:65534")), late.held);
    ::close(late.held);
}

// Before one is let in, the newest connections whose senders already left are closed, and
// none of them counts as waiting: a crowd that gave up is never set up, nor takes the place
// of a connection still in use. One that sent something before it left is let in as usual.
TEST(WaitingRoom, ConnectionsWhoseSendersLeftAreNotLetIn)
{
    std::vector<HeldSocketPair> pairs(4);   // still there, spoke and left, left, left (the newest)
    WaitingRoom room(WaitingRoom::Bounds{8, 8, 60000});
    for (const HeldSocketPair &each : pairs)
        ASSERT_TRUE(room.hold(QStringLiteral("user:65534"), each.held));
    ASSERT_EQ(::write(pairs[1].other, "G", 1), 1);
    for (std::size_t i = 1; i < pairs.size(); ++i) {
        ::close(pairs[i].other);
        pairs[i].other = -1;
    }

    EXPECT_TRUE(room.waits(QStringLiteral("user:65534")));
    EXPECT_EQ(room.total(), 2) << "the two that left unheard are closed";
    EXPECT_EQ(room.take(QStringLiteral("user:65534")), pairs[1].held) << "what was sent is still read";
    EXPECT_TRUE(room.waits(QStringLiteral("user:65534")));
    EXPECT_EQ(room.take(QStringLiteral("user:65534")), pairs[0].held);
    EXPECT_FALSE(room.waits(QStringLiteral("user:65534")));
    ::close(pairs[0].held);
    ::close(pairs[1].held);

    // A user all of whose waiting connections left waits no more.
    std::vector<HeldSocketPair> crowd(3);
    for (HeldSocketPair &each : crowd) {
        ASSERT_TRUE(room.hold(QStringLiteral("user:1000"), each.held));
        ::close(each.other);
        each.other = -1;
    }
    EXPECT_FALSE(room.waits(QStringLiteral("user:1000")));
    EXPECT_EQ(room.total(), 0);
    EXPECT_TRUE(room.users().empty());
}
