// Large request bodies read off the relay's thread: the value is the one a route would
// have read itself (refusals included), a user never holds more rooms than its share while
// another user's body is read meanwhile, the other users together never hold the owner's
// thread, a room goes with its request's answer though a copy of the value is kept, and a
// body whose connection went away is never handed back.
#include "localrelay/jsonbodyreader.h"
#include "localrelay/relayrequest.h"

#include "common/crypto.h"

#include "runsync.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using tessary::Json;
using tessary::localrelay::JsonBodyReader;
using tessary::localrelay::requestJson;

namespace {

QByteArray padded(const std::string &text)
{
    QByteArray body = QByteArray::fromStdString(text);
    return body + QByteArray(JsonBodyReader::kFrom, ' ');
}

QByteArray nested(int depth)
{
    return padded(std::string(size_t(depth), '[') + std::string(size_t(depth), ']'));
}

QByteArray manyMembers(int members)
{
    std::string text = "{";
    for (int i = 0; i < members; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return padded(text + "}");
}

struct Read
{
    std::shared_ptr<const Json> value;
    JsonBodyReader::Room room;
    bool done = false;
};

JsonBodyReader::Done into(Read &read)
{
    return [&read](std::shared_ptr<const Json> value, JsonBodyReader::Room room) {
        read.value = std::move(value);
        read.room = std::move(room);
        read.done = true;
    };
}

} // namespace

TEST(JsonBodyReader, ReadsEachBodyAsTheRouteWouldHaveReadIt)
{
    const struct
    {
        const char *what;
        QByteArray body;
        bool object;
    } cases[] = {
        {"an object", padded(R"({"host_id":"h","text":"x"})"), true},
        {"not JSON", padded("{\"text\":"), false},
        {"an array", padded("[1,2,3]"), false},
        {"nested too deep", nested(5000), false},
        {"an object of too many members", manyMembers(600), false},
        {"only spaces", QByteArray(JsonBodyReader::kFrom * 2, ' '), true},
    };
    JsonBodyReader reader;
    QObject context;
    for (const auto &each : cases) {
        Read read;
        reader.read(QStringLiteral("user:1000"), &context, each.body, into(read));
        ASSERT_TRUE(tessary::test::spinUntil([&] { return read.done; })) << each.what;
        ASSERT_TRUE(read.value) << each.what;
        EXPECT_EQ(read.value->is_object(), each.object) << each.what;
        // A refused text reads as a discarded value, which equals nothing, not even itself.
        const Json expected = requestJson(each.body);
        EXPECT_EQ(read.value->is_discarded(), expected.is_discarded()) << each.what;
        if (!expected.is_discarded()) {
            EXPECT_EQ(*read.value, expected) << each.what;
        }
    }
}

TEST(JsonBodyReader, AUserHoldsNoMoreThanItsShareAndOthersAreReadMeanwhile)
{
    JsonBodyReader reader(JsonBodyReader::Bounds{2, 1});
    QObject context;
    const QString crowd = QStringLiteral("user:65534");
    const QString owner = QStringLiteral("user:1000");
    std::vector<Read> crowds(3);
    Read owners;
    for (Read &read : crowds) {
        reader.read(crowd, &context, padded(R"({"a":1})"), into(read));
    }
    reader.read(owner, &context, padded(R"({"b":2})"), into(owners));
    const auto doneOf = [&crowds] { return int(std::count_if(crowds.begin(), crowds.end(), [](const Read &r) { return r.done; })); };
    ASSERT_TRUE(tessary::test::spinUntil([&] { return owners.done && doneOf() >= 1; }));
    EXPECT_EQ(reader.held(owner), 1);
    // The crowd's first value is still held: its other bodies wait unread.
    QCoreApplication::processEvents();
    EXPECT_EQ(doneOf(), 1);
    EXPECT_EQ(reader.held(crowd), 1);
    EXPECT_EQ(reader.waiting(crowd), 2);
    // Its request is answered: the next one is read, though the value itself is still
    // kept (a copy of the request); the share stays one at a time.
    for (Read &read : crowds) {
        if (read.done)
            read.room.reset();
    }
    ASSERT_TRUE(tessary::test::spinUntil([&] { return doneOf() == 2; }));
    EXPECT_EQ(reader.held(crowd), 1);
    EXPECT_EQ(reader.waiting(crowd), 1);
    owners.room.reset();
    EXPECT_EQ(reader.held(owner), 0);
    EXPECT_EQ(tessary::jsonMember(*owners.value, "b"), Json(2));
}

// Bodies large enough to keep a thread busy a while: the others' are all still being read
// or waiting when the owner's comes, and the owner's is read at once.
TEST(JsonBodyReader, OtherUsersTogetherNeverHoldTheOwnersThread)
{
    JsonBodyReader reader(JsonBodyReader::Bounds{2, 2});
    const QString owner = QStringLiteral("user:1000");
    reader.setApart(owner);
    QObject context;
    std::string large = "{\"a\":[0";
    for (int i = 0; i < 400000; ++i)
        large += ",1";
    large += "]}";
    const QStringList others{QStringLiteral("user:65533"), QStringLiteral("user:65534")};
    std::vector<Read> crowds(4);
    for (std::size_t i = 0; i < crowds.size(); ++i)
        reader.read(others[int(i % 2)], &context, QByteArray::fromStdString(large), into(crowds[i]));
    // One of the two threads reads for the others; each of their users holds at most one.
    EXPECT_EQ(reader.held(others[0]) + reader.held(others[1]), 1);
    Read owners;
    reader.read(owner, &context, padded(R"({"b":2})"), into(owners));
    EXPECT_EQ(reader.held(owner), 1);
    EXPECT_EQ(reader.waiting(owner), 0);
    ASSERT_TRUE(tessary::test::spinUntil([&] {
        return owners.done && std::all_of(crowds.begin(), crowds.end(), [](const Read &r) { return r.done; });
    }));
    EXPECT_EQ(tessary::jsonMember(*owners.value, "b"), Json(2));
}

TEST(JsonBodyReader, ABodyWhoseConnectionWentAwayIsNeverHandedBack)
{
    JsonBodyReader reader(JsonBodyReader::Bounds{1, 1});
    const QString user = QStringLiteral("user:65534");
    QObject kept;
    Read first;
    Read second;
    Read third;
    reader.read(user, &kept, padded(R"({"a":1})"), into(first));
    {
        QObject gone;
        reader.read(user, &gone, padded(R"({"b":2})"), into(second));
    }
    reader.read(user, &kept, padded(R"({"c":3})"), into(third));
    ASSERT_TRUE(tessary::test::spinUntil([&] { return first.done; }));
    first.room.reset();
    ASSERT_TRUE(tessary::test::spinUntil([&] { return third.done; }));
    EXPECT_FALSE(second.done);
    EXPECT_EQ(reader.held(user), 1);
    EXPECT_EQ(reader.waiting(user), 0);
    EXPECT_EQ(tessary::jsonMember(*third.value, "c"), Json(3));
}

// An upload hashed ahead of its turn: the hash is the one the route would have worked out,
// and it takes one of its user's rooms as a read body does, so that a user's hashes and
// bodies together never run past its share.
TEST(JsonBodyReader, HashesAnUploadAsTheRouteWouldInItsUsersRooms)
{
    JsonBodyReader reader(JsonBodyReader::Bounds{2, 1});
    QObject context;
    const QString user = QStringLiteral("user:65534");
    QByteArray upload(1024 * 1024 + 3, 'x');
    upload[512] = 'y';
    QString hash;
    JsonBodyReader::Room room;
    bool hashed = false;
    reader.hash(user, &context, upload, [&](QString value, JsonBodyReader::Room held) {
        hash = std::move(value);
        room = std::move(held);
        hashed = true;
    });
    Read after;
    reader.read(user, &context, padded(R"({"a":1})"), into(after));
    ASSERT_TRUE(tessary::test::spinUntil([&] { return hashed; }));
    EXPECT_EQ(hash, tessary::resourceHash(upload));
    EXPECT_NE(hash, tessary::resourceHash(upload.left(upload.size() - 1)));
    QCoreApplication::processEvents();
    EXPECT_FALSE(after.done) << "the user's one room is held by the hashed upload";
    EXPECT_EQ(reader.waiting(user), 1);
    room.reset();
    ASSERT_TRUE(tessary::test::spinUntil([&] { return after.done; }));
    EXPECT_EQ(*after.value, requestJson(padded(R"({"a":1})")));
}
