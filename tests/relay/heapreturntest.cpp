// When the relay gives its heap's unused memory back: once a crowd of connections has
// gone (half of the peak or fewer left, and a crowd's worth fewer), only when enough lies
// unused, and once a crowd, never again and again while the count stays low or keeps
// changing a little.
#include "localrelay/heapreturn.h"

#include <QFile>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using tessary::localrelay::HeapReturn;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// The anonymous memory this process holds in RAM, in bytes (-1: unknown).
qint64 residentAnonymous()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

struct Case
{
    std::string name;
    std::vector<int> counts;   // the connections open at each look
    qint64 unused;             // what the heap holds unused at each look
    int releases;              // how often the memory goes back in all
    int lastAt;                // the look at which it last went back (-1: never)
};

TEST(HeapReturn, GivesMemoryBackOnceACrowdIsGone)
{
    const std::vector<Case> cases = {
        {"a crowd gone", {0, 200, 200, 10, 10, 10, 0}, 40 * MiB, 1, 3},
        {"a crowd that thins slowly goes back once past half", {200, 180, 150, 120, 101, 100, 60, 0}, 40 * MiB, 2, 7},
        {"a crowd that stays", {200, 200, 190, 200, 150, 200}, 40 * MiB, 0, -1},
        {"a few connections coming and going", {0, 20, 0, 31, 0, 25, 1}, 40 * MiB, 0, -1},
        {"a crowd gone, little unused", {0, 200, 0, 0}, 1 * MiB, 0, -1},
        {"two crowds", {0, 100, 0, 0, 100, 100, 0, 0}, 40 * MiB, 2, 6},
    };
    for (const Case &each : cases) {
        int releases = 0;
        int asked = 0;
        HeapReturn heap(HeapReturn::Heap{[&] {
                                             ++asked;
                                             return each.unused;
                                         },
                                         [&] { ++releases; }});
        int lastAt = -1;
        for (std::size_t at = 0; at < each.counts.size(); ++at) {
            const int before = releases;
            const bool released = heap.observe(each.counts[at]);
            EXPECT_EQ(released, releases > before) << each.name << " at " << at;
            if (released)
                lastAt = int(at);
        }
        EXPECT_EQ(releases, each.releases) << each.name;
        EXPECT_EQ(lastAt, each.lastAt) << each.name;
        // The heap is looked at only when a crowd went: a walk of its free blocks each time
        // the count is told would cost the relay's thread for nothing.
        EXPECT_LE(asked, 2) << each.name;
    }
}

// What the relay knows it let go of (a host's large view) goes back at the next look, not
// at once: the channels that closed with it are freed in between, and go back too. Small
// leavings gather until they are worth a walk of the heap; each goes back once.
TEST(HeapReturn, WhatWasLetGoGoesBackAtTheNextLook)
{
    struct LetGo
    {
        std::string name;
        std::vector<qint64> freedBefore;   // let go of before each look
        std::vector<bool> released;        // whether that look gives memory back
    };
    const std::vector<LetGo> cases = {
        {"one large view", {12 * MiB, 0, 0}, {true, false, false}},
        {"small ones gather", {MiB, MiB, MiB, MiB, 0}, {false, false, false, true, false}},
        {"too little", {MiB, 0, 2 * MiB, 0}, {false, false, false, false}},
        {"again later", {5 * MiB, 0, 6 * MiB}, {true, false, true}},
    };
    for (const LetGo &each : cases) {
        int releases = 0;
        HeapReturn heap(HeapReturn::Heap{[] { return qint64(0); }, [&] { ++releases; }});
        for (std::size_t at = 0; at < each.released.size(); ++at) {
            heap.freed(each.freedBefore[at]);
            const int before = releases;
            EXPECT_EQ(heap.observe(3), each.released[at]) << each.name << " at " << at;
            EXPECT_EQ(releases - before, each.released[at] ? 1 : 0) << each.name << " at " << at;
        }
    }
}

// The relay's own heap: a crowd's buffers freed leave memory unused that goes back.
TEST(HeapReturn, TheRealHeapHasItsUnusedMemoryReturned)
{
    std::vector<std::vector<char> *> kept;
    std::vector<std::vector<char> *> freed;
    // Small blocks (below the size the allocator maps apart) interleaved with ones that
    // stay, so that what is freed lies between blocks in use, not at the heap's top.
    for (int i = 0; i < 2000; ++i) {
        freed.push_back(new std::vector<char>(16 * 1024, 'x'));
        kept.push_back(new std::vector<char>(64, 'k'));
    }
    for (auto *block : freed)
        delete block;
    const qint64 before = residentAnonymous();
    HeapReturn heap;
    EXPECT_FALSE(heap.observe(200));
    EXPECT_TRUE(heap.observe(0));
    const qint64 after = residentAnonymous();
    ASSERT_GT(before, 0);
    ASSERT_GT(after, 0);
    // 32 MiB were freed between blocks in use: most of it left the process.
    EXPECT_LT(after, before - 16 * MiB) << before << " -> " << after;
    for (auto *block : kept)
        delete block;
}

} // namespace
