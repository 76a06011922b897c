/*
 * Checks how a thread's JSON is turned into the messages, ids, metadata and titles that a chat
 * shows. Turns are split by status into finished and unfinished selections, and each kept item
 * becomes a message whose id is a hash over turn id, item type and item id. Phase and streaming
 * flags are tested both as metadata built from scratch and as marks set in place on a message.
 * Expected values are mostly compared as compact JSON text, so key order is checked along with
 * content.
 */
#include "failureof.h"
#include "agent/visiblehistory.h"

#include "common/crypto.h"
#include "common/failure.h"

#include <QList>
#include <QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace tessary;
using tessary::test::failureOf;

namespace {

Json parse(const char *text)
{
    return Json::parse(text);
}

// Hashes literal bytes written out by the test, so the expected id does not depend on how
// visibleMessageId builds its text.
QString digestOf(const QByteArray &hashedText)
{
    return resourceHash(hashedText);
}

// A thread of one completed turn "c1" and one running turn "p1".
const char *twoTurnThread = R"({"turns":[
  {"id":"c1","status":"completed","items":[
    {"id":"u1","type":"userMessage","content":[{"type":"text","text":"a"},{"type":"image","url":"x"},{"type":"text","text":"b"}]},
    {"id":"a1","type":"agentMessage","text":"ответ","phase":"final_answer"}]},
  {"id":"p1","status":"inProgress","items":[
    {"id":"a2","type":"agentMessage","text":"думаю","phase":"commentary"},
    {"id":"a3","type":"agentMessage","text":"без фазы"}]}]})";

} // namespace

TEST(VisibleMessageId, KnownDigestAndExactText)
{
    // A fixed digest anchors the id to an absolute value. The cases below use resourceHash on both
    // sides, so a change in that hash would go unnoticed there.
    EXPECT_EQ(visibleMessageId("t1", "agentMessage", "i1"),
              QStringLiteral("5f2aaa814183dfabd61e4a6ea3fc15eb20e8bc9709013e0b715979aca4c12c0a"));

    struct Case { QString turn; Json type; QString item; QByteArray hashed; };
    // The hashed text is a compact JSON array of turn, type and item. Quotes, backslashes and
    // control characters are escaped, a slash is left alone, and non-ASCII letters go in as raw
    // UTF-8. The type is encoded as it comes, so null and 7 appear without quotes.
    const QList<Case> cases = {
        {"t\"1", "agentMessage", "i1", R"(["t\"1","agentMessage","i1"])"},
        {"a/b", "userMessage", "c\\d", R"(["a/b","userMessage","c\\d"])"},
        {QStringLiteral("шаг"), "agentMessage", QStringLiteral("😀"),
         "[\"\xd1\x88\xd0\xb0\xd0\xb3\",\"agentMessage\",\"\xf0\x9f\x98\x80\"]"},
        {QStringLiteral("t\x01\n"), "agentMessage", "", R"(["t\u0001\n","agentMessage",""])"},
        {"t1", Json(), "i1", R"(["t1",null,"i1"])"},
        {"t1", 7, "i1", R"(["t1",7,"i1"])"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(visibleMessageId(c.turn, c.type, c.item), digestOf(c.hashed)) << c.hashed.constData();
}

TEST(NativeMessageIdentity, OnlyForCompleteStringIds)
{
    const Json identity = nativeMessageIdentity("t1", "agentMessage", "i1");
    EXPECT_EQ(compactJson(identity),
              R"({"native_turn_id":"t1","archive_item_id":"5f2aaa814183dfabd61e4a6ea3fc15eb20e8bc9709013e0b715979aca4c12c0a"})");
    // visibleMessageId accepts an empty item id and a null type, so the refusal has to come from
    // nativeMessageIdentity itself. An empty or non-string part gives an empty result, not an
    // exception.
    EXPECT_TRUE(nativeMessageIdentity("t1", "agentMessage", "").empty());
    EXPECT_TRUE(nativeMessageIdentity("", "agentMessage", "i1").empty());
    EXPECT_TRUE(nativeMessageIdentity("t1", Json(), "i1").empty());
    EXPECT_TRUE(nativeMessageIdentity(1, "agentMessage", "i1").empty());
}

TEST(VisibleMessages, SelectionsSplitFinishedFromUnfinishedTurns)
{
    const Json thread = parse(twoTurnThread);
    const Json terminal = terminalVisibleMessages(thread);
    // ASSERT stops the test here, because the lines below index both elements.
    ASSERT_EQ(terminal.size(), 2u);
    // The two text parts "a" and "b" are joined by a newline; the image between them adds neither
    // text nor an extra line.
    EXPECT_EQ(compactJson(terminal[0]), "{\"item_id\":\"" + toStd(visibleMessageId("c1", "userMessage", "u1"))
                                            + "\",\"role\":\"user\",\"text\":\"a\\nb\"}");
    EXPECT_EQ(terminal[1]["role"], "assistant");
    EXPECT_EQ(terminal[1]["text"], "ответ");
    // The source item carries "final_answer", yet a message from a finished turn has no phase key.
    EXPECT_FALSE(terminal[1].contains("phase"));

    const Json pending = pendingVisibleMessages(thread);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["item_id"], toStd(visibleMessageId("p1", "agentMessage", "a2")));
    EXPECT_EQ(pending[0]["phase"], "commentary");
    // Item a3 names no phase, so the key is left out rather than written as null.
    EXPECT_FALSE(pending[1].contains("phase"));
    // Keys are written in this order wherever the messages are encoded.
    EXPECT_EQ(pending[0].begin().key(), "item_id");
}

TEST(VisibleMessages, EmptyThreadsGiveNothing)
{
    // A missing list counts as an empty one, and entries that are not maps are skipped without an
    // exception.
    for (const char *text : {"{}", R"({"turns":[]})", R"({"turns":[1,"x",null]})"}) {
        EXPECT_TRUE(terminalVisibleMessages(parse(text)).empty()) << text;
        EXPECT_TRUE(pendingVisibleMessages(parse(text)).empty()) << text;
    }
}

TEST(VisibleMessages, TakenTurnWithoutIdFailsWholeSelection)
{
    // One finished turn with an empty id fails the terminal selection even though a valid turn
    // precedes it, so no partial list comes back. The pending selection ignores both finished
    // turns, including the broken one, and returns its single message.
    const Json thread = parse(R"({"turns":[
        {"id":"ok","status":"failed","items":[{"id":"u","type":"userMessage","content":[{"type":"text","text":"x"}]}]},
        {"id":"","status":"completed","items":[]},
        {"status":"inProgress","id":"p","items":[{"id":"a","type":"agentMessage","text":"t"}]}]})");
    EXPECT_EQ(failureOf([&] { terminalVisibleMessages(thread); }), QStringLiteral("Нет стабильного ID шага истории"));
    EXPECT_EQ(pendingVisibleMessages(thread).size(), 1u);

    // An absent id is treated like an empty one, and an interrupted turn belongs to the terminal
    // selection.
    const Json missing = parse(R"({"turns":[{"status":"interrupted"}]})");
    EXPECT_EQ(failureOf([&] { terminalVisibleMessages(missing); }), QStringLiteral("Нет стабильного ID шага истории"));
}

TEST(VisibleMessages, ListsThatAreNotListsAreTypeFailures)
{
    // The wrong type sits one level deeper in each text: turns, then items, then content. Unlike a
    // stray entry inside a list, which is skipped, a container of the wrong type throws.
    const QList<const char *> bad = {
        R"({"turns":{}})",
        R"({"turns":[{"id":"t","status":"completed","items":"x"}]})",
        R"({"turns":[{"id":"t","status":"completed","items":[{"id":"u","type":"userMessage","content":"hi"}]}]})",
    };
    for (const char *text : bad)
        EXPECT_THROW(terminalVisibleMessages(parse(text)), std::invalid_argument) << text;
    // A broken piece of a turn the selection does not take is not looked at.
    EXPECT_NO_THROW(pendingVisibleMessages(parse(bad[1])));
}

TEST(VisibleMessages, ItemRules)
{
    // Repeats are judged by type and id together, so the second agent "x" is dropped while the
    // user "x" stays. The image-only "img" yields no message but still claims its id, which drops
    // the later "img" that has text. An unknown phase drops the item, a null phase does not; empty
    // text is dropped, spaces are kept.
    const Json thread = parse(R"({"turns":[{"id":"t","status":"completed","items":[
        {"id":"x","type":"agentMessage","text":"one"},
        {"id":"x","type":"agentMessage","text":"duplicate"},
        {"id":"x","type":"userMessage","content":[{"type":"text","text":"same id, other type"}]},
        {"id":"img","type":"userMessage","content":[{"type":"image"}]},
        {"id":"img","type":"userMessage","content":[{"type":"text","text":"seen already"}]},
        {"id":"odd","type":"agentMessage","text":"dropped","phase":"analysis"},
        {"id":"nullphase","type":"agentMessage","text":"kept","phase":null},
        {"id":"empty","type":"agentMessage","text":""},
        {"id":"spaces","type":"agentMessage","text":"   "},
        {"id":7,"type":"agentMessage","text":"numeric id"},
        "not a map",
        {"id":"","type":"agentMessage","text":"empty id"},
        {"id":"cmd","type":"commandExecution","text":"ls"}]}]})");
    const Json messages = terminalVisibleMessages(thread);
    QStringList texts;
    for (const Json &message : messages)
        texts.append(fromStd(message["text"].get<std::string>()));
    EXPECT_EQ(texts, QStringList({"one", "same id, other type", "kept", "   ", "empty id"}));
    // An empty string is a valid item id here and is hashed as such, while the numeric id 7 drops
    // its item.
    EXPECT_EQ(messages[4]["item_id"], toStd(visibleMessageId("t", "agentMessage", "")));
}

TEST(VisibleAssistantPhase, OnlyTheThreePublicPhases)
{
    EXPECT_EQ(visibleAssistantPhase("final_answer"), QStringLiteral("final_answer"));
    EXPECT_EQ(visibleAssistantPhase("partial_answer"), QStringLiteral("partial_answer"));
    // Unknown names, null and numbers all give no value instead of throwing.
    EXPECT_FALSE(visibleAssistantPhase("analysis").has_value());
    EXPECT_FALSE(visibleAssistantPhase(Json()).has_value());
    EXPECT_FALSE(visibleAssistantPhase(1).has_value());
}

TEST(PublicMessageMetadata, Table)
{
    // An absent streaming value means the caller says nothing about it, which differs from false.
    struct Case { const char *item; std::optional<const char *> previous; std::optional<bool> streaming; const char *expected; };
    // A public phase in the item wins over the previous one, and the previous one fills in when
    // the item has none. True is written in each row that passes it. False is written beside the
    // item's own phase or when the previous version had a streaming key, even a null one, but not
    // in the second row, where neither holds.
    const QList<Case> cases = {
        {R"({"phase":"final_answer"})", std::nullopt, false, R"({"phase":"final_answer","streaming":false})"},
        {R"({})", R"({"phase":"x"})", false, R"({})"},
        {R"({})", R"({"phase":"commentary"})", std::nullopt, R"({"phase":"commentary"})"},
        {R"({})", R"({"streaming":null})", false, R"({"streaming":false})"},
        {R"({})", std::nullopt, true, R"({"streaming":true})"},
        {R"({"phase":"bogus"})", std::nullopt, std::nullopt, R"({})"},
        {R"({"phase":"partial_answer"})", R"({"phase":"commentary"})", true, R"({"phase":"partial_answer","streaming":true})"},
    };
    for (const auto &c : cases) {
        const std::optional<Json> previous = c.previous ? std::optional<Json>(parse(*c.previous)) : std::nullopt;
        EXPECT_EQ(compactJson(publicMessageMetadata(parse(c.item), previous, c.streaming)), c.expected) << c.item;
    }
}

// Each delta of a streamed answer marks its message in place; the result must be what
// merging the general metadata of the item, with the message as its previous version, gives.
TEST(MarkStreaming, MergesWhatTheStreamingMetadataWould)
{
    struct Case { const char *message; const char *item; const char *expected; };
    // A public phase replaces the old one without moving its key. An unusable phase in the item
    // leaves the message's phase as it was, even the unknown "x".
    const QList<Case> cases = {
        {R"({"text":"a"})", R"({})", R"({"text":"a","streaming":true})"},
        {R"({"text":"a","phase":"commentary","streaming":true})", R"({"phase":"final_answer"})",
         R"({"text":"a","phase":"final_answer","streaming":true})"},
        {R"({"phase":"commentary"})", R"({"phase":"bogus"})", R"({"phase":"commentary","streaming":true})"},
        {R"({"phase":"x","streaming":false})", R"({})", R"({"phase":"x","streaming":true})"},
        {R"({"streaming":null})", R"({"phase":1})", R"({"streaming":true})"},
        {R"({"text":""})", R"({"phase":"partial_answer"})", R"({"text":"","phase":"partial_answer","streaming":true})"},
    };
    for (const auto &c : cases) {
        Json marked = parse(c.message);
        markStreaming(marked, parse(c.item));
        EXPECT_EQ(compactJson(marked), c.expected) << c.message << " " << c.item;

        // Builds the same result the long way, as a reference for the in-place marking.
        Json merged = parse(c.message);
        Json previous = Json::object();
        // The check for the key matters: reading a missing key with [] on a mutable object would
        // insert a null into merged and spoil the comparison.
        for (const char *key : {"phase", "streaming"}) {
            if (merged.contains(key))
                previous[key] = merged[key];
        }
        const Json metadata = publicMessageMetadata(parse(c.item), previous, true);
        for (const auto &entry : metadata.items())
            merged[entry.key()] = entry.value();
        EXPECT_EQ(compactJson(marked), compactJson(merged)) << c.message << " " << c.item;
    }
}

TEST(ChatTitles, CleaningCountsCodePoints)
{
    EXPECT_EQ(cleanChatTitle(42), QString());
    // Whitespace is trimmed at both ends, and each inner run, line breaks included, becomes one
    // space. The next line shows the same for Unicode spaces.
    EXPECT_EQ(cleanChatTitle("\t  слово\nдругое "), QStringLiteral("слово другое"));
    EXPECT_EQ(cleanChatTitle("a \u00a0\u2003 b\u3000"), QStringLiteral("a b"));
    EXPECT_EQ(cleanChatTitle(std::string(200, 'x')), QString(160, QLatin1Char('x')));

    QString cyrillic;
    for (int i = 0; i < 200; ++i)
        cyrillic += QStringLiteral("ж");
    EXPECT_EQ(cleanChatTitle(toStd(cyrillic)).size(), 160);   // 160 characters, 320 bytes

    // Each emoji takes two UTF-16 units, so a cut at 160 units would leave only 80 of them.
    QString emoji;
    for (int i = 0; i < 170; ++i)
        emoji += QStringLiteral("😀");
    const QString cut = cleanChatTitle(toStd(emoji));
    EXPECT_EQ(cut.toUcs4().size(), 160);   // 320 UTF-16 units
    EXPECT_EQ(cut.size(), 320);
}

TEST(ChatTitles, StoredTitleOrder)
{
    // The sources are tried in turn: name, current title, preview, first user message with visible
    // text. A blank source falls through to the next, so here the assistant's "hi" and the blank
    // user message are both passed over.
    const Json messages = parse(R"([{"role":"assistant","text":"hi"},{"role":"user","text":"  "},{"role":"user","text":" Первый  вопрос "}])");
    EXPECT_EQ(storedChatTitle(parse(R"({"name":" Имя ","preview":"p"})"), messages, QStringLiteral("cur")), QStringLiteral("Имя"));
    EXPECT_EQ(storedChatTitle(parse(R"({"name":" ","preview":"p"})"), messages, QStringLiteral(" cur ")), QStringLiteral("cur"));
    EXPECT_EQ(storedChatTitle(parse(R"({"name":null,"preview":"p"})"), messages, std::nullopt), QStringLiteral("p"));
    EXPECT_EQ(storedChatTitle(parse(R"({})"), messages, QString()), QStringLiteral("Первый вопрос"));
    EXPECT_EQ(storedChatTitle(parse(R"({})"), Json::array(), std::nullopt), QString());
}

TEST(ChatTitles, RemoteTitle)
{
    // With false as the second argument the fixed title is used, even though a thread title is
    // present.
    EXPECT_EQ(remoteChatTitle(parse(R"({"thread_title":"T"})"), false), QStringLiteral("Разговор в выбранной папке"));
    EXPECT_EQ(remoteChatTitle(parse(R"({"thread_title":" T ","thread_id":"x"})"), true), QStringLiteral("T"));
    EXPECT_EQ(remoteChatTitle(parse(R"({"thread_id":""})"), true), QStringLiteral("Новый разговор"));
    EXPECT_EQ(remoteChatTitle(parse(R"({"thread_id":5})"), true), QStringLiteral("Новый разговор"));
    // Without a title, the last eight characters of the id are shown; a shorter id such as "abc"
    // is used whole.
    EXPECT_EQ(remoteChatTitle(parse(R"({"thread_id":"0123456789abcdef"})"), true), QStringLiteral("Чат · 89abcdef"));
    EXPECT_EQ(remoteChatTitle(parse(R"({"thread_id":"abc"})"), true), QStringLiteral("Чат · abc"));
    // The tail is counted in code points: eight emoji are 16 UTF-16 units, and only the leading
    // "x" is cut.
    EXPECT_EQ(remoteChatTitle(parse(R"({"thread_id":"x😀😀😀😀😀😀😀😀"})"), true),
              QStringLiteral("Чат · 😀😀😀😀😀😀😀😀"));
}
