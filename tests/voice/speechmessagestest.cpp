/*
 * Checks the list of records that `speechMessages` builds from a conversation: how many messages
 * it keeps, which fields it copies and when it stamps a reply. The arguments after the list are
 * the finished reply's text, its turn and whether the host is idle, and a stamp needs all three.
 * Tests of trimming or copied fields pass no reply, so no stamp gets into their results. Two
 * limits apply, a count and a size in bytes, and both drop the oldest messages first.
 */
#include "common/crypto.h"
#include "voice/speechmessages.h"

#include <gtest/gtest.h>

using namespace tessary;

namespace {

// `extra` is applied last, so its keys follow role and text and would replace either of them on a
// clash.
Json message(const char *role, const std::string &text, const Json &extra = Json::object())
{
    Json entry = Json::object();
    entry["role"] = role;
    entry["text"] = text;
    for (const auto &[key, value] : extra.items())
        entry[key] = value;
    return entry;
}

// Even positions are the user's and odd ones the assistant's. The text carries the position, so a
// result shows which messages were dropped.
Json conversation(int count)
{
    Json list = Json::array();
    for (int index = 0; index < count; ++index)
        list.push_back(message(index % 2 ? "assistant" : "user", "m" + std::to_string(index)));
    return list;
}

} // namespace

TEST(SpeechMessages, KeepsTheNewestTwentyFiveInOrder)
{
    const Json thirty = speechMessages(conversation(30), std::nullopt, std::nullopt, true);
    ASSERT_EQ(thirty.size(), 25u);
    // 30 messages less the newest 25 leaves five to drop, m0 to m4.
    EXPECT_EQ(thirty.front()["text"], "m5");
    EXPECT_EQ(thirty.back()["text"], "m29");
    EXPECT_EQ(speechMessages(conversation(3), std::nullopt, std::nullopt, true).size(), 3u);
}

TEST(SpeechMessages, RecordKeysAndPresentationFields)
{
    Json extra = Json::object();
    extra["itemId"] = "item-1";
    extra["archive_item_id"] = "abc";
    extra["phase"] = "final_answer";
    extra["streaming"] = false;
    extra["native_turn_id"] = "turn-x";
    Json list = Json::array();
    list.push_back(message("assistant", "готово", extra));
    Json user = extra;
    // An empty id is left out of the record rather than copied as an empty string.
    user["itemId"] = "";
    list.push_back(message("user", "привет", user));
    const Json records = speechMessages(list, std::nullopt, std::nullopt, true);
    // Comparing the dump fixes the order of the keys as well as their set. `native_turn_id` is not
    // passed on, and the protocol is named even on a reply without a stamp.
    EXPECT_EQ(records[0].dump(), R"({"role":"assistant","text":"готово","itemId":"item-1","archive_item_id":"abc","phase":"final_answer","streaming":false,"speech_protocol":"reply-completion-v1"})");
    // The user's record drops phase and streaming, though the input had both.
    EXPECT_EQ(records[1].dump(), R"({"role":"user","text":"привет","archive_item_id":"abc"})");

    Json odd = Json::object();
    // The same `streaming` value that was kept beside "final_answer" disappears beside this phase.
    odd["phase"] = "thinking";
    odd["streaming"] = false;
    const Json plain = speechMessages(Json::array({message("assistant", "x", odd)}), std::nullopt, std::nullopt, true);
    EXPECT_FALSE(plain[0].contains("phase"));
    EXPECT_FALSE(plain[0].contains("streaming"));
}

TEST(SpeechMessages, StampsEveryAssistantCopyOfTheFinishedReplyOnlyWhenIdle)
{
    Json list = Json::array();
    // The same text as the reply but from the user: matching by text alone would stamp it.
    list.push_back(message("user", "ответ"));
    list.push_back(message("assistant", "ответ"));
    list.push_back(message("assistant", "другое"));
    list.push_back(message("assistant", "ответ"));
    const QString text = QStringLiteral("ответ");
    const Json idle = speechMessages(list, text, QStringLiteral("turn-7"), true);
    EXPECT_FALSE(idle[0].contains("speech"));
    EXPECT_FALSE(idle[2].contains("speech"));
    ASSERT_TRUE(idle[1].contains("speech"));
    EXPECT_EQ(idle[1]["speech"]["completion"], "turn-7");
    EXPECT_EQ(idle[1]["speech"]["sha256"], resourceHash(text.toUtf8()).toStdString());
    EXPECT_EQ(idle[3]["speech"], idle[1]["speech"]);

    for (const Json &record : speechMessages(list, text, QStringLiteral("turn-7"), false))
        EXPECT_FALSE(record.contains("speech"));
}

TEST(SpeechMessages, FitsSixMebibytesKeepingTheNewest)
{
    // Each text is 2 MiB plus one digit, so three come to 6 MiB and 3 bytes before any JSON around
    // them. Only two fit.
    const std::string big(2 * 1024 * 1024, 'a');
    Json list = Json::array();
    for (int index = 0; index < 4; ++index)
        list.push_back(message("user", big + std::to_string(index)));
    const Json fitted = speechMessages(list, std::nullopt, std::nullopt, false);
    ASSERT_EQ(fitted.size(), 2u);
    EXPECT_EQ(fitted.back()["text"], big + "3");
    EXPECT_LE(compactJsonBytes(fitted).size(), kSpeechMessageBytes);

    Json huge = Json::array();
    huge.push_back(message("user", "old"));
    huge.push_back(message("user", std::string(7 * 1024 * 1024, 'b')));
    const Json alone = speechMessages(huge, std::nullopt, std::nullopt, false);
    // The newest message is kept whole even though its 7 MiB exceed the limit alone; only the
    // older one goes.
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0]["text"].get<std::string>().size(), 7u * 1024 * 1024);
}
