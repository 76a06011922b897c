// The state behind the VS Code history reader page: opening a history source, paging it
// back from the newest message through the conversation pager, the summary poll, the
// source turning invalid (reset once, when it happens), and continuing the chat.

#include "agent/tessarycontroller.h"
#include "common/failurekinds.h"
#include "console/conversationscrollback.h"
#include "console/vscodehistoryreader.h"
#include "relay/networklink.h"
#include "relay/vscodehistorysource.h"

#include "failureof.h"
#include "runsync.h"
#include "tempdir.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QCoroTimer>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Numbers the messages from 1, odd ones from the user and even ones from the assistant, so message
// 100 is the assistant's. The paging test relies on this when it expects the newest card not to be
// a user card.
Json messagesOf(int count)
{
    Json list = Json::array();
    for (int index = 1; index <= count; ++index)
        list.push_back(Json{{"item_id", "id-" + std::to_string(index)}, {"role", index % 2 ? "user" : "assistant"},
                            {"text", "message " + std::to_string(index)}});
    return list;
}

// The validity check bound into each local source. The identity was taken when the source was
// opened, so a later change of session makes the comparison fail. The QPointer turns null when the
// link is destroyed, and the answer is then false instead of a read through a dead pointer.
bool sameIdentity(QPointer<NetworkLink> link, QString identity)
{
    return link && link->historyIdentity() == identity;
}

// What the test's opener gives: a local source over `count` messages, or a scripted one.
struct Opener
{
    NetworkLink *link = nullptr;
    // With 100 messages and pages of 40 the reader needs three pages, the last one short.
    int count = 100;
    // Raised at the start of each open. The number also goes into the key of a local source
    // ("chat-1", "chat-2"), so a test can tell which open supplied the source it sees.
    int calls = 0;
    // When set, this source is returned as it is and count and pageDelayMs play no part.
    std::shared_ptr<VscodeHistorySource> scripted;
    std::optional<QString> failure;
    // Chooses the exception type and matters only while failure is set: FormatFailure when true,
    // plain Failure when false.
    bool formatFailure = false;
    // Delays the first call only, so a second open can overtake it.
    int delayFirstMs = 0;
    int pageDelayMs = 30;
};

// The page function and the path are taken by value because the coroutine suspends before it uses
// them; the copies in its frame outlive the caller's arguments.
QCoro::Task<Json> slowPage(VscodeHistorySource::Page page, int delayMs, QString path)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
    // The wrapped page is asked only after the delay, so a page started by a scroll is still under
    // way when the next line of the test runs.
    QCoro::Task<Json> asking = page(path);
    co_return co_await asking;
}

// The opener is read through a pointer at every call, so a test changes the next open by changing
// the fixture's fields. The order of the checks matters: the delay comes first, then a failure,
// then a scripted source, and the local source is the fallback.
QCoro::Task<std::shared_ptr<VscodeHistorySource>> openWith(Opener *opener, Json entry)
{
    // Taken before the first suspension, so a delayed call keeps its own number even when another
    // open has raised the counter meanwhile.
    const int call = ++opener->calls;
    if (call == 1 && opener->delayFirstMs)
        co_await QCoro::sleepFor(std::chrono::milliseconds(opener->delayFirstMs));
    if (opener->failure) {
        if (opener->formatFailure)
            throw FormatFailure(*opener->failure);
        throw Failure(*opener->failure);
    }
    if (opener->scripted)
        co_return opener->scripted;
    QPointer<NetworkLink> link(opener->link);
    // The identity is read here, at opening, and kept inside the bound check. An open made after a
    // session change therefore captures the new identity and its source is valid again.
    auto source = VscodeHistorySource::local(QStringLiteral("chat-%1").arg(call), messagesOf(opener->count),
                                             std::bind(sameIdentity, link, link->historyIdentity()), link);
    // Pages take a moment, as they do over the relay.
    source->page = std::bind(slowPage, source->page, opener->pageDelayMs, std::placeholders::_1);
    co_return source;
}

// Reads the shared value at each call, so a test that assigns to *summary decides what the next
// poll gets. A JSON string stands for a failed request, and its text becomes the failure's
// message; any other value is the answer.
QCoro::Task<Json> scriptedSummary(std::shared_ptr<Json> summary)
{
    if (summary->is_string())
        throw Failure(fromStd(summary->get<std::string>()));
    Json copy = *summary;
    co_return copy;
}

// A conversation with no messages: the total is 0 and has_more is false, so the reader settles
// with an empty list and the summary alone drives what the test looks at.
QCoro::Task<Json> emptyPage(QString path)
{
    Q_UNUSED(path);
    co_return parseJson(R"({"conversation_id":"c","total":0,"items":[],"has_more":false,"direction":"backward","next_before":1})");
}

// Records the request before suspending, so a second request made during the wait would already
// show in the size of the vector. The 20 ms pause leaves the reader in its continuing state long
// enough for the test to inspect it.
QCoro::Task<bool> answerContinue(std::shared_ptr<std::vector<Json>> asked, bool answer, Json entry)
{
    asked->push_back(entry);
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    co_return answer;
}

class HistoryReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The controller comes first because the link is built on a pointer to it, and the opener
        // in turn needs the link before any reader opens.
        controller = std::make_unique<TessaryController>(dir.path() + QStringLiteral("/studio"));
        link = std::make_unique<NetworkLink>(controller.get(), QUrl(QStringLiteral("http://127.0.0.1:9/tessary/")));
        opener.link = link.get();
    }

    // Replaces the fixture's reader, so one test can go through several. Without an onContinue
    // handler the reader offers no continue button. The reader keeps a pointer to the fixture's
    // opener, so changes made after this call still count for its next open.
    void make(VscodeHistoryReader::OnContinue onContinue = {})
    {
        reader = std::make_unique<VscodeHistoryReader>(Json{{"id", "chat-1"}, {"name", "Сайт кафе"}},
                                                       std::bind(openWith, &opener, std::placeholders::_1),
                                                       std::move(onContinue));
        // A short interval lets a changed summary reach the reader well within the 5000 ms waits,
        // and makes a spin of 200 ms long enough to notice a poll that did not stop.
        reader->setPollInterval(50);
    }

    // Waits in two stages because opening ends when the source is known, while the first page is
    // still being fetched. The scrollback pointer is tested first, as there may be none yet.
    void openAndSettle()
    {
        reader->start();
        ASSERT_TRUE(spinUntil([&] { return !reader->opening(); }, 5000));
        ASSERT_TRUE(spinUntil([&] { return reader->scrollback() && !reader->scrollback()->loading(); }, 5000));
    }

    // The scrollback keeps its messages oldest first, so front() is the oldest one loaded. The
    // cards from reader->messages() run the other way.
    std::vector<qint64> shownSequences()
    {
        std::vector<qint64> sequences;
        for (const Json &message : reader->scrollback()->messages())
            sequences.push_back(message["sequence"].get<qint64>());
        return sequences;
    }

    // A source that never turns invalid, so a test using it sees only the effects of the summary.
    // The summary is shared with the test, which may change it after the source is open.
    std::shared_ptr<VscodeHistorySource> scriptedSource(std::shared_ptr<Json> summary)
    {
        auto source = std::make_shared<VscodeHistorySource>();
        source->key = QStringLiteral("scripted");
        source->valid = [] { return true; };
        source->summary = std::bind(scriptedSummary, summary);
        source->page = emptyPage;
        source->link = link.get();
        return source;
    }

    // Members are destroyed in reverse order: the reader goes before the opener and the link it
    // uses, the link before its controller, and the folder last.
    TempDir dir;
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<NetworkLink> link;
    Opener opener;
    std::unique_ptr<VscodeHistoryReader> reader;
};

TEST_F(HistoryReaderTest, AHundredMessagesPageBackAsSixtyOneToAHundredThenTwentyOneToSixtyThenOneToTwenty)
{
    make();
    // The loading text and the spinner are expected before start() is called, so a page drawn
    // early does not look empty.
    EXPECT_EQ(reader->statusText(), QStringLiteral("Загружаем полную историю…"));
    EXPECT_TRUE(reader->spinnerVisible());
    openAndSettle();
    EXPECT_EQ(reader->title(), QStringLiteral("Сайт кафе"));
    EXPECT_EQ(reader->statusText(), QStringLiteral("Полная сохранённая переписка · 100 сообщений"));
    std::vector<qint64> expected;
    // The first page is the newest 40 of 100 messages: 100 - 40 + 1 = 61, up to 100.
    for (qint64 sequence = 61; sequence <= 100; ++sequence)
        expected.push_back(sequence);
    EXPECT_EQ(shownSequences(), expected);
    // Newest first, as the list lays them out from the bottom, each keyed by the source.
    const QVariantList cards = reader->messages();
    ASSERT_EQ(cards.size(), 40);
    EXPECT_EQ(cards[0].toMap()[QStringLiteral("text")], QStringLiteral("message 100"));
    EXPECT_FALSE(cards[0].toMap()[QStringLiteral("isUser")].toBool());
    // The "chat-1" in this key comes from the opener's call number, not from the entry's id, which
    // merely has the same text. After a second open the key would hold "chat-2".
    EXPECT_TRUE(cards[0].toMap()[QStringLiteral("cardKey")].toString().startsWith(QStringLiteral("local:chat-1:")));

    reader->scrolled(500);   // far from the oldest end: nothing
    EXPECT_FALSE(reader->scrollback()->loading());
    reader->scrolled(100);
    reader->scrolled(10);    // a load already runs: not a second one
    ASSERT_TRUE(spinUntil([&] { return !reader->scrollback()->loading(); }, 5000));
    // Another 40 messages before 61 start at 61 - 40 = 21, which makes 80 in all. Had the second
    // scroll started a load of its own, more would be shown.
    EXPECT_EQ(shownSequences().front(), 21);
    EXPECT_EQ(shownSequences().size(), 80u);
    reader->scrolled(0);
    // Only 20 messages are left, so the last page is short and reaches sequence 1. The control at
    // the oldest end then reads "start", as nothing earlier can be loaded.
    ASSERT_TRUE(spinUntil([&] { return !reader->scrollback()->loading() && shownSequences().front() == 1; }, 5000));
    EXPECT_EQ(shownSequences().size(), 100u);
    EXPECT_EQ(reader->scrollback()->earlierControl(), QStringLiteral("start"));
    EXPECT_FALSE(reader->newerVisible());
}

TEST_F(HistoryReaderTest, AnAccountChangeClearsTheHistoryOnceAndARefreshOpensAfresh)
{
    make();
    openAndSettle();
    // Attached after the history has settled, so the redraws of the opening are not counted.
    QSignalSpy redraws(reader.get(), &VscodeHistoryReader::changed);
    // The new session changes the link's history identity. The checks below follow without running
    // the event loop, so the reset has to be complete when this call returns.
    link->setSession(QStringLiteral("token-of-another-account-000000"), QStringLiteral("host-2"), QStringLiteral("net-2"),
                     QStringLiteral("boris"), true);
    EXPECT_EQ(reader->errorText(), QStringLiteral("Изменился аккаунт. Откройте историю заново."));
    EXPECT_TRUE(reader->summary().empty());
    EXPECT_TRUE(reader->scrollback()->messages().empty());
    EXPECT_TRUE(reader->messages().isEmpty());
    EXPECT_EQ(reader->title(), QStringLiteral("История чата"));
    // The baseline for the rest of the test: neither reading the properties nor a poll may add a
    // redraw to it.
    const int afterReset = redraws.count();
    // Drawing reads every property again and again; none of it resets or redraws anything.
    for (int draw = 0; draw < 5; ++draw) {
        reader->title();
        reader->messages();
        reader->statusText();
        reader->errorText();
    }
    // Four poll intervals of 50 ms, time enough for a poll that still ran to show itself.
    spin(200);   // and the poll has stopped
    EXPECT_EQ(redraws.count(), afterReset);
    EXPECT_FALSE(reader->polling());

    // The refresh asks the opener again, and the new source is bound to the new identity. Two
    // calls in all show that the reset itself did not reopen anything.
    reader->refresh();
    ASSERT_TRUE(spinUntil([&] { return !reader->opening() && reader->scrollback() && !reader->scrollback()->loading(); }, 5000));
    EXPECT_EQ(reader->errorText(), QString());
    EXPECT_EQ(reader->messages().size(), 40);
    EXPECT_EQ(opener.calls, 2);
}

TEST_F(HistoryReaderTest, TheSummarySaysWhatTheStatusLineShows)
{
    // A queued history is still being fetched, so the status line shows progress and takes the
    // number received from archive_total, here 5.
    auto summary = std::make_shared<Json>(parseJson(R"({"conversation_id":"c","history_state":"queued","archive_total":5})"));
    opener.scripted = scriptedSource(summary);
    make();
    openAndSettle();
    EXPECT_EQ(reader->statusText(), QStringLiteral("Загружаем всю переписку с компьютера… Уже получено: 5."));
    EXPECT_TRUE(reader->progressVisible());
    *summary = parseJson(R"({"conversation_id":"c","history_state":"stale","history_has_pending":true,"history_error":"Компьютер не в сети"})");
    // Nothing is called on the reader after the summary changes; the poll alone has to pick it up.
    // A stale history ends the progress, raises the pending note and shows the history_error text
    // as it stands.
    ASSERT_TRUE(spinUntil([&] { return reader->staleVisible(); }, 5000));
    EXPECT_EQ(reader->statusText(), QStringLiteral("Полная сохранённая переписка · 0 сообщений"));
    EXPECT_FALSE(reader->progressVisible());
    EXPECT_TRUE(reader->pendingNoteVisible());
    EXPECT_EQ(reader->errorText(), QStringLiteral("Компьютер не в сети"));
    *summary = Json("сеть пропала");
    // The string makes scriptedSummary throw. The reader shows a general text about the failed
    // update and not the message of the failure.
    ASSERT_TRUE(spinUntil([&] { return reader->errorText() == QStringLiteral("Не удалось обновить историю. Полученные сообщения остаются на экране."); }, 5000));
}

TEST_F(HistoryReaderTest, OpenFailuresAndALaterOpenThatWins)
{
    // A FormatFailure's message is shown alone, while a plain Failure gets a prefix saying that
    // the full history could not be opened. The same reader goes through both, so the refresh also
    // has to replace the earlier error.
    opener.failure = QStringLiteral("Изменился источник истории");
    opener.formatFailure = true;
    make();
    reader->start();
    ASSERT_TRUE(spinUntil([&] { return !reader->opening(); }, 5000));
    EXPECT_EQ(reader->errorText(), QStringLiteral("Изменился источник истории"));
    EXPECT_FALSE(reader->listVisible());
    opener.formatFailure = false;
    opener.failure = QStringLiteral("нет связи");
    reader->refresh();
    ASSERT_TRUE(spinUntil([&] { return !reader->opening(); }, 5000));
    EXPECT_EQ(reader->errorText(), QStringLiteral("Не удалось открыть полную историю: нет связи"));

    // The first open waits for its source; a refresh meanwhile is the one that stays.
    opener = Opener{link.get(), 100, 0, nullptr, std::nullopt, false, 400, 30};
    make();
    reader->start();
    // 50 ms is well inside the first open's delay of 400 ms, so the refresh starts while that open
    // is still waiting.
    spin(50);
    reader->refresh();
    ASSERT_TRUE(spinUntil([&] { return opener.calls == 2 && !reader->opening(); }, 5000));
    // Long enough for the delayed first open to return after the second has finished. Its late
    // result must neither replace the source nor bring back the opening state.
    spin(500);
    // The number 2 shows that the source came from the refresh.
    EXPECT_EQ(reader->source()->key, QStringLiteral("local:chat-2"));
    EXPECT_FALSE(reader->opening());
    EXPECT_EQ(reader->errorText(), QString());
}

TEST_F(HistoryReaderTest, ContinuingClosesThePageOnlyWhenTheChatWasContinued)
{
    make();
    EXPECT_FALSE(reader->continueVisible());
    // Shared by the three readers made below, so its size counts the requests of the whole test.
    auto asked = std::make_shared<std::vector<Json>>();
    make(std::bind(answerContinue, asked, false, std::placeholders::_1));
    openAndSettle();
    EXPECT_TRUE(reader->continueVisible());
    QSignalSpy closed(reader.get(), &VscodeHistoryReader::closed);
    reader->continueChat();
    // Read right after the call, while answerContinue is still in its pause.
    EXPECT_EQ(reader->continueText(), QStringLiteral("Открываем исходный чат…"));
    EXPECT_FALSE(reader->continueEnabled());
    reader->continueChat();   // one at a time
    ASSERT_TRUE(spinUntil([&] { return !reader->continuing(); }, 5000));
    EXPECT_EQ(asked->size(), 1u);
    EXPECT_EQ((*asked)[0]["id"], "chat-1");
    // A false answer leaves the page open and gives the button its usual text back.
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(reader->continueText(), QStringLiteral("Продолжить в Тессари"));

    make(std::bind(answerContinue, asked, true, std::placeholders::_1));
    openAndSettle();
    QSignalSpy done(reader.get(), &VscodeHistoryReader::closed);
    reader->continueChat();
    ASSERT_TRUE(spinUntil([&] { return done.count() == 1; }, 5000));
    // The signal's argument tells whoever waits for the page that the chat was continued.
    EXPECT_TRUE(done.at(0).at(0).toBool());

    make(std::bind(answerContinue, asked, true, std::placeholders::_1));
    openAndSettle();
    // The source was opened under the earlier identity, so continuing must be refused before the
    // handler is asked; the unchanged size of the vector shows that it was not.
    link->setSession(QString(), QStringLiteral("elsewhere"), QString(), QString(), false);
    const std::size_t before = asked->size();
    reader->continueChat();
    ASSERT_TRUE(spinUntil([&] { return !reader->continuing(); }, 5000));
    EXPECT_EQ(reader->errorText(), QStringLiteral("Изменился аккаунт или источник истории"));
    EXPECT_EQ(asked->size(), before);
}

TEST_F(HistoryReaderTest, TheNewestEndAndTheCopyNotice)
{
    make();
    openAndSettle();
    QSignalSpy scrolled(reader.get(), &VscodeHistoryReader::scrollToNewest);
    reader->toLatest();
    // The signal is awaited, not expected at once, since reaching the newest end may involve
    // loading.
    ASSERT_TRUE(spinUntil([&] { return scrolled.count() == 1; }, 5000));
    reader->copyMessage(QStringLiteral("message 100"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("message 100"));
    EXPECT_EQ(reader->notice(), QStringLiteral("Сообщение скопировано"));
}

// The reader an opener makes over the link, and the answer it awaits.
TEST_F(HistoryReaderTest, AnOpenerAwaitsThePagesAnswer)
{
    // Not signed in: the link reads the chat on this computer, which knows no such chat.
    auto *reader = VscodeHistoryReader::forLink(Json{{"id", "vs-gone"}, {"name", "Пропавший"}}, link.get(), std::nullopt, {});
    // This local pointer hides the fixture's reader. The test owns each reader from forLink and
    // deletes it itself.
    reader->start();
    ASSERT_TRUE(spinUntil([&] { return !reader->opening(); }, 5000));
    EXPECT_EQ(reader->errorText(), QStringLiteral("Исходный чат недоступен"));
    EXPECT_FALSE(reader->continueVisible());
    // The task is taken before the page closes, so close(true) has to complete an answer that is
    // already awaited. The argument of close() is the value the task returns.
    QCoro::Task<bool> continued = VscodeHistoryReader::result(reader);
    reader->close(true);
    EXPECT_TRUE(runSync(std::move(continued)));
    delete reader;

    reader = VscodeHistoryReader::forLink(Json{{"id", "vs-gone"}}, link.get(), QStringLiteral("host-1"), {});
    QCoro::Task<bool> backed = VscodeHistoryReader::result(reader);
    reader->close(false);
    EXPECT_FALSE(runSync(std::move(backed)));
    // Asked after it closed: answered at once.
    EXPECT_FALSE(runSync(VscodeHistoryReader::result(reader)));
    delete reader;

    // A page that goes away unclosed answers no.
    reader = VscodeHistoryReader::forLink(Json{{"id", "vs-gone"}}, link.get(), std::nullopt, {});
    // The task must outlive the reader: it is completed by the deletion and read only afterwards.
    QCoro::Task<bool> gone = VscodeHistoryReader::result(reader);
    delete reader;
    EXPECT_FALSE(runSync(std::move(gone)));
}

} // namespace
