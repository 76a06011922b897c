// The console's read-aloud decision over conversations as a host publishes them: built
// with the host's own message builder, so a stamp here is the stamp a snapshot carries.

#include "common/crypto.h"
#include "voice/replyspeechpolicy.h"
#include "voice/speechmessages.h"

#include <gtest/gtest.h>

using namespace tessary;

namespace {

// Scopes are kept and compared as whole strings, so changing one part, as the project-2 scope
// below does, is enough to make the policy start over.
const QString kScope = QStringLiteral("console-1/host-1/project-1/th-1");

Json entry(const char *role, const std::string &text)
{
    Json message = Json::object();
    message["role"] = role;
    message["text"] = text;
    return message;
}

// A host's conversation after turn `turn` finished with `reply` (or while it runs).
Json conversation(const std::string &turn, const std::string &reply, bool busy = false)
{
    // The reply sits at index 1, and the spoiling cases further down reach it by that position.
    Json messages = Json::array({entry("user", "сделай"), entry("assistant", reply)});
    Json state = Json::object();
    // With `busy` true the builder is told the host is not idle and adds no stamp, so a busy state
    // here lacks the stamp as well as being marked busy.
    state["messages"] = speechMessages(messages, QString::fromStdString(reply), QString::fromStdString(turn), !busy);
    state["busy"] = busy;
    return state;
}

// Fixes the third argument, the permission to read aloud at all, to true. `automatic` is the
// separate switch for reading without being asked. The test that withdraws the permission calls
// the policy directly.
std::optional<QString> observe(ReplySpeechPolicy &policy, const Json &state, bool automatic = true,
                               const QString &scope = kScope)
{
    return policy.observe(scope, state, true, automatic);
}

} // namespace

TEST(ReplySpeechPolicy, TheFirstObservationOfAScopeOnlyPrimes)
{
    ReplySpeechPolicy policy;
    EXPECT_FALSE(policy.primed());
    EXPECT_EQ(observe(policy, conversation("turn-1", "первый ответ")), std::nullopt);
    EXPECT_TRUE(policy.primed());
    EXPECT_EQ(policy.scope(), kScope);
    // Priming recorded turn-1 as seen, so the same state is not news the second time either.
    EXPECT_EQ(observe(policy, conversation("turn-1", "первый ответ")), std::nullopt);

    EXPECT_EQ(observe(policy, conversation("turn-2", "второй ответ")), QStringLiteral("второй ответ"));
    EXPECT_EQ(observe(policy, conversation("turn-2", "второй ответ")), std::nullopt); // read once

    // Another host, folder or thread is a new scope: what it already shows is not read.
    const QString other = QStringLiteral("console-1/host-1/project-2/th-9");
    EXPECT_EQ(observe(policy, conversation("turn-3", "третий"), true, other), std::nullopt);
    EXPECT_EQ(policy.scope(), other);
    // Only turn-3 is counted: turn-1 and turn-2 went with the scope they were seen in.
    EXPECT_EQ(policy.seenCount(), 1);
}

TEST(ReplySpeechPolicy, AReplyFinishedWhileBusyIsReadWhenTheHostIsIdle)
{
    ReplySpeechPolicy policy;
    // Primes the policy. Without this, turn-2 would be the first observation and would stay unread
    // for that reason, proving nothing about `busy`.
    observe(policy, conversation("turn-1", "старый"));
    // The host is busy: its builder stamps nothing, and a stamp under "busy" is not taken.
    EXPECT_EQ(observe(policy, conversation("turn-2", "частичный", true)), std::nullopt);
    // Built as idle, so the reply carries a valid stamp, and only then marked busy. That leaves
    // the busy flag as the one reason to refuse it.
    Json stampedBusy = conversation("turn-2", "новый");
    stampedBusy["busy"] = true;
    EXPECT_EQ(observe(policy, stampedBusy), std::nullopt);
    // Read now, which shows that the two busy observations did not record turn-2 as seen.
    EXPECT_EQ(observe(policy, conversation("turn-2", "новый")), QStringLiteral("новый"));
}

TEST(ReplySpeechPolicy, RepliesSeenWithAutomaticReadingOffAreNeverReadLater)
{
    ReplySpeechPolicy policy;
    observe(policy, conversation("turn-1", "первый"));
    // Switched off, the policy still records turn-2 as seen, which is why switching on again in
    // the next line does not read it.
    EXPECT_EQ(observe(policy, conversation("turn-2", "второй"), false), std::nullopt);
    EXPECT_EQ(observe(policy, conversation("turn-2", "второй"), true), std::nullopt);
    EXPECT_EQ(observe(policy, conversation("turn-3", "третий"), true), QStringLiteral("третий"));
}

TEST(ReplySpeechPolicy, WhenReadAloudMayNotRunEverythingIsForgotten)
{
    ReplySpeechPolicy policy;
    observe(policy, conversation("turn-1", "первый"));
    // A false third argument drops the scope and the seen completions, while a false `automatic`
    // goes on recording them.
    EXPECT_EQ(policy.observe(kScope, conversation("turn-2", "второй"), false, true), std::nullopt);
    EXPECT_FALSE(policy.primed());
    EXPECT_EQ(policy.scope(), std::nullopt);
    EXPECT_EQ(policy.seenCount(), 0);
    // Allowed again: the conversation is observed afresh and its reply is not read.
    EXPECT_EQ(observe(policy, conversation("turn-2", "второй")), std::nullopt);
    EXPECT_TRUE(policy.primed());

    policy.reset();
    EXPECT_FALSE(policy.primed());
    EXPECT_EQ(policy.seenCount(), 0);
}

// Each case breaks one thing in an otherwise valid state. The last block reads the same valid
// reply with only a user message added, so the refusals above it come from the spoiling and not
// from the base state.
TEST(ReplySpeechPolicy, OnlyAVerifiedStampOfTheLastReplyIsRead)
{
    const std::string text = "готово";
    const std::string digest = resourceHash(QByteArray::fromStdString(text)).toStdString();
    Json valid = conversation("turn-2", text);
    struct Case
    {
        const char *name;
        // `reply` refers into `state["messages"]`. A case that erases or extends the messages must
        // leave `reply` alone, because the reference may no longer be valid after that.
        std::function<void(Json &reply, Json &state)> spoil;
    };
    // The digest case changes the text and leaves the stamp, so the hash no longer fits. The line
    // break case catches a pattern whose `$` also matches just before a final newline.
    const std::vector<Case> cases = {
        {"upper-case digest", [&](Json &reply, Json &) { reply["speech"]["sha256"] = QString::fromStdString(digest).toUpper().toStdString(); }},
        {"digest of another text", [](Json &reply, Json &) { reply["text"] = "готово, но не всё"; }},
        {"completion with a dot", [](Json &reply, Json &) { reply["speech"]["completion"] = "turn.2"; }},
        {"completion of 101 characters", [](Json &reply, Json &) { reply["speech"]["completion"] = std::string(101, 't'); }},
        {"completion ending in a line break", [](Json &reply, Json &) { reply["speech"]["completion"] = "turn-2\n"; }},
        {"empty completion", [](Json &reply, Json &) { reply["speech"]["completion"] = ""; }},
        {"numeric completion", [](Json &reply, Json &) { reply["speech"]["completion"] = 2; }},
        {"another protocol", [](Json &reply, Json &) { reply["speech_protocol"] = "reply-completion-v2"; }},
        {"no protocol", [](Json &reply, Json &) { reply.erase("speech_protocol"); }},
        {"no stamp", [](Json &reply, Json &) { reply.erase("speech"); }},
        {"stamp not an object", [](Json &reply, Json &) { reply["speech"] = "turn-2"; }},
        {"text not a text", [](Json &reply, Json &) { reply["text"] = 7; }},
        {"no messages", [](Json &, Json &state) { state.erase("messages"); }},
        {"only an older reply is stamped",
         [](Json &, Json &state) { state["messages"].push_back(entry("assistant", "дальше")); }},
    };
    for (const Case &c : cases) {
        // A new policy for each case: they nearly all carry turn-2, and a completion remembered
        // from one case would make the next pass for the wrong reason.
        ReplySpeechPolicy policy;
        observe(policy, conversation("turn-1", "раньше"));
        // A copy, so that the damage of one case does not add up with the next.
        Json state = valid;
        c.spoil(state["messages"][1], state);
        EXPECT_EQ(observe(policy, state), std::nullopt) << c.name;
    }
    // A user message after the reply does not hide it.
    ReplySpeechPolicy policy;
    observe(policy, conversation("turn-1", "раньше"));
    Json followed = valid;
    // What counts is the last assistant message, not the last message. A later assistant message
    // without a stamp does hide the reply, as the final case above shows.
    followed["messages"].push_back(entry("user", "спасибо"));
    EXPECT_EQ(observe(policy, followed), QString::fromStdString(text));
}

TEST(ReplySpeechPolicy, RemembersTheNewestThousandCompletions)
{
    ReplySpeechPolicy policy;
    // Priming takes a place in the memory too, so the loop below brings the total to 1001
    // completions.
    observe(policy, conversation("start", "начало"));
    for (int index = 1; index <= 1000; ++index) {
        const std::string turn = "turn-" + std::to_string(index);
        // Stops at the first unread turn, since the checks on what was dropped mean nothing unless
        // all the turns were taken in.
        ASSERT_TRUE(observe(policy, conversation(turn, "ответ " + std::to_string(index))).has_value()) << turn;
    }
    // "start" plus 1000 more: the oldest, "start", was dropped; "turn-1" is still known.
    EXPECT_EQ(policy.seenCount(), ReplySpeechPolicy::kMemory);
    // Being asked about again does not make turn-1 newer. If it did, the return of "start" would
    // push out turn-2 instead, and the last check would find turn-1 still known.
    EXPECT_EQ(observe(policy, conversation("turn-1", "ответ 1")), std::nullopt);
    EXPECT_EQ(observe(policy, conversation("start", "начало")), QStringLiteral("начало"));
    // Taking "start" back in dropped "turn-1", the oldest then.
    EXPECT_EQ(observe(policy, conversation("turn-1", "ответ 1")), QStringLiteral("ответ 1"));
}
