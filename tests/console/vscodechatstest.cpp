// The state behind the VS Code chat list: the page's chats merged with the loaded
// catalogue, the search, the texts a card shows, the catalogue refresh and its failures,
// and the readers it opens.

#include "agent/tessarycontroller.h"
#include "common/failurekinds.h"
#include "console/vscodechats.h"
#include "relay-standin/historystandin.h"
#include "relay-standin/routesseam.h"
#include "relay-standin/relaystandin.h"
#include "relay/networklink.h"
#include "console/vscodehistoryreader.h"
#include "relay/vscodehistorysource.h"

#include "failureof.h"
#include "runsync.h"
#include "scopedenv.h"
#include "scopedzone.h"
#include "tempdir.h"

#include <QCoroTimer>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <ctime>

using namespace tessary;
using namespace tessary::test;

namespace {

// The script a fake load follows, shared by the fixture and loadFrom. A test edits answer or
// failure between loads to decide what the next one brings. A set failure wins over the answer,
// and loads counts the loads begun, including those that fail.
struct Catalogue
{
    Json answer = Json::array();
    std::optional<QString> failure;
    int loads = 0;
};

// Works through a bare pointer, so the catalogue has to outlive every load begun on it. The answer
// and the failure are read only after the pause, so an edit made while a load is waiting is what
// that load delivers.
QCoro::Task<Json> loadFrom(Catalogue *catalogue)
{
    // Counted before the pause: a raised count means a load has begun, not that its answer has
    // reached the list. Tests that need the answer also wait for refreshing() to end.
    ++catalogue->loads;
    co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    if (catalogue->failure)
        throw Failure(*catalogue->failure);
    // Copied, so the same answer stays in the catalogue for the refreshes that follow.
    Json copy = catalogue->answer;
    co_return copy;
}

// A history source that cannot be had: readers opened by this fixture's lists can be continued and
// closed, but get no messages from here.
QCoro::Task<std::shared_ptr<VscodeHistorySource>> noSource(Json)
{
    throw FormatFailure(QStringLiteral("нет источника"));
    // Never reached, yet needed: a co_return is what makes this function a coroutine. The
    // exception then travels inside the task and appears where it is awaited, rather than leaving
    // the call itself.
    co_return std::shared_ptr<VscodeHistorySource>();
}

// Stands for a successful continue: it notes the chat entry it was given and says yes. The record
// is held by shared pointer, so the callback can still write to it whatever becomes of the list.
QCoro::Task<bool> continued(std::shared_ptr<std::vector<Json>> asked, Json entry)
{
    asked->push_back(entry);
    co_return true;
}

// Runs the list without a relay or an agent: the loader, the continue action and the closing
// callback are all plain functions that leave traces in the fields below, where a test reads them.
class ChatListTest : public ::testing::Test
{
protected:
    // A load still on its way finishes while the catalogue it reads is alive.
    void TearDown() override
    {
        list.reset();
        // The 50 ms outlast the 10 ms pause in loadFrom, so a load begun just before the list went
        // still finds its catalogue.
        spin(50);
    }

    // Builds a fresh list in place of any earlier one. A false flag hands over an empty function,
    // which is how the list learns that it has no catalogue to load or no way to continue a chat.
    void make(bool withLoader = true, bool withContinue = true)
    {
        list = std::make_unique<VscodeChats>(
            noSource, withContinue ? VscodeHistoryReader::OnContinue(std::bind(continued, asked, std::placeholders::_1)) : nullptr,
            [this] { ++closes; }, withLoader ? VscodeChats::LoadCatalog(std::bind(loadFrom, &catalogue)) : nullptr);
        // Short enough for several refreshes to fit into one 5000 ms wait.
        list->setRefreshInterval(60);
    }

    // Names in the order shown and after the search has filtered them, so one comparison checks
    // merging, order and filtering together.
    QStringList names() const
    {
        QStringList found;
        for (const QVariant &card : list->chats())
            found.append(card.toMap()[QStringLiteral("name")].toString());
        return found;
    }

    Catalogue catalogue;
    std::shared_ptr<std::vector<Json>> asked = std::make_shared<std::vector<Json>>();
    int closes = 0;
    std::unique_ptr<VscodeChats> list;
};

// Chat "a" is known to both sides: it keeps its first place and its message from the page, and
// takes the name and the archive mark from the catalogue. "c" is only in the catalogue and goes
// last. The number 2 serves as an id, while the bare string among the chats is dropped.
TEST_F(ChatListTest, ThePagesChatsComeFirstAndTheCatalogueAddsAndRenames)
{
    make();
    list->setSnapshot(parseJson(R"({"vscode_chats":[{"id":"a","name":"Старое имя","messages":[{"text":"Первое"}]},
        {"id":2,"name":"Второй"},"not a chat"],"vscode_checked_at":"2023-11-14T22:13:20Z"})"));
    catalogue.answer = parseJson(R"([{"id":"c","name":"Третий"},{"id":"a","name":"Новое имя","archived":true}])");
    list->start();
    // Both conditions matter: the count reaches 1 when the load begins, while the names change
    // only once it has ended.
    ASSERT_TRUE(spinUntil([&] { return catalogue.loads == 1 && !list->refreshing(); }, 5000));
    EXPECT_EQ(names(), (QStringList{QStringLiteral("Новое имя"), QStringLiteral("Второй"), QStringLiteral("Третий")}));
    const QVariantMap first = list->chats()[0].toMap();
    EXPECT_EQ(first[QStringLiteral("archivedText")], QStringLiteral("Архивный чат"));
    EXPECT_EQ(first[QStringLiteral("lastText")], QStringLiteral("Первое"));
    EXPECT_EQ(first[QStringLiteral("statusText")], QStringLiteral("Последний записанный ход: нет данных"));
    // The ten-second refresh, one load at a time.
    ASSERT_TRUE(spinUntil([&] { return catalogue.loads >= 3; }, 5000));
}

// With the spaces trimmed and the case ignored, the search keeps "a" for its name and "b" for its
// message, and drops "c", which has the word in neither.
TEST_F(ChatListTest, TheSearchIgnoresCaseAndSpacesAndLooksIntoMessages)
{
    make(false);
    list->setSnapshot(parseJson(R"({"vscode_chats":[{"id":"a","name":"Сайт кафе"},
        {"id":"b","name":"Другое","messages":[{"text":"меню для КАФЕ"}]},{"id":"c","name":"Бот"}]})"));
    list->setSearch(QStringLiteral("  КаФе "));
    EXPECT_TRUE(list->clearVisible());
    EXPECT_EQ(names(), (QStringList{QStringLiteral("Сайт кафе"), QStringLiteral("Другое")}));
    list->setSearch(QStringLiteral("ничего"));
    EXPECT_EQ(list->emptyText(), QStringLiteral("По этому запросу чатов нет."));
    list->clearSearch();
    EXPECT_EQ(list->emptyText(), QString());
    // With no chats at all the advice to connect wins, even while a search is set; the "nothing
    // found" text is for a list that has chats and hides them all.
    list->setSnapshot(Json::object());
    list->setSearch(QStringLiteral("кафе"));
    EXPECT_EQ(list->emptyText(), QStringLiteral("Нет доступных чатов VS Code. Подключите Codex на компьютере и обновите список."));
    // Without a loader nothing is loaded, ever.
    list->start();
    // More than two refresh intervals of 60, so a timer running by mistake would have raised the
    // count.
    spin(150);
    EXPECT_EQ(catalogue.loads, 0);
    EXPECT_FALSE(list->refreshing());
}

// An empty list reads alike whatever the computer's agent and its last check: the
// snapshot's failure has a line of its own.
TEST_F(ChatListTest, AnEmptyListSaysHowChatsComeWhateverTheSnapshot)
{
    const QString connect = QStringLiteral("Нет доступных чатов VS Code. Подключите Codex на компьютере и обновите список.");
    // An empty list after a good check, after a failed one, before any check, and with no fields
    // at all.
    const char *snapshots[] = {
        R"({"vscode_chats":[],"vscode_checked_at":"2023-11-14T22:13:20Z","codex_connected":true})",
        R"({"vscode_chats":[],"vscode_checked_at":"2023-11-14T22:13:20Z","vscode_error":"Не удалось обновить чаты VS Code"})",
        R"({"vscode_chats":[],"codex_connected":true})",
        R"({})",
    };
    make(false);
    for (const char *snapshot : snapshots) {
        // Names the snapshot in a failure message, since the loop checks them all on one line.
        SCOPED_TRACE(snapshot);
        list->setSnapshot(parseJson(QByteArray(snapshot)));
        EXPECT_EQ(list->emptyText(), connect);
    }
}

TEST_F(ChatListTest, StatusWordsAndTimes)
{
    EXPECT_EQ(VscodeChats::statusWord(Json("completed")), QStringLiteral("завершён"));
    EXPECT_EQ(VscodeChats::statusWord(Json("interrupted")), QStringLiteral("прерван"));
    EXPECT_EQ(VscodeChats::statusWord(Json("failed")), QStringLiteral("ошибка"));
    EXPECT_EQ(VscodeChats::statusWord(Json("inProgress")), QStringLiteral("был в работе"));
    // A status outside the known four reads as no data instead of showing the raw word.
    EXPECT_EQ(VscodeChats::statusWord(Json("paused")), QStringLiteral("нет данных"));
    // Times are shown in the local zone, so the zone is pinned to make the expected texts hold on
    // any machine.
    ScopedZone zone("UTC");
    // 1700000000 seconds and the ISO text below are the same moment, 22:13:20 UTC; the 20 seconds
    // are not shown.
    EXPECT_EQ(VscodeChats::chatTime(Json(1700000000)), QStringLiteral("14.11.2023 · 22:13"));
    EXPECT_EQ(VscodeChats::chatTime(Json("2023-11-14T22:13:20Z")), QStringLiteral("14.11.2023 · 22:13"));
    EXPECT_EQ(VscodeChats::chatTime(Json("вчера")), QString());
    // A number too large to be a date gives an empty text, just as an unreadable word does.
    EXPECT_EQ(VscodeChats::chatTime(Json(1e20)), QString());
    make(false);
    list->setSnapshot(parseJson(R"({"vscode_chats":[],"vscode_checked_at":1700000000,"vscode_error":"Не удалось обновить чаты VS Code"})"));
    EXPECT_EQ(list->checkedText(), QStringLiteral("Данные проверены: 14.11.2023 · 22:13"));
    EXPECT_EQ(list->snapshotError(), QStringLiteral("Не удалось обновить чаты VS Code"));
}

// A chat's time is local, day first and minutes last, whatever zone the moment came in.
TEST(ChatTime, ALocalDayAndMinuteWhateverTheMomentsZone)
{
    // Moscow is three hours ahead of UTC: 18:20:59.999 becomes 21:20, with the seconds cut off and
    // not rounded up. 1798756200 is 22:30 UTC on 31 December 2026, so it lands at 01:30 on 1
    // January. A missing moment gives an empty text.
    ScopedZone zone("Europe/Moscow");
    const struct
    {
        Json moment;
        QString shown;
    } cases[] = {
        {Json("2026-12-15T18:20:59.999Z"), QStringLiteral("15.12.2026 · 21:20")},
        // Past local midnight and into a new year.
        {Json(1798756200), QStringLiteral("01.01.2027 · 01:30")},
        {Json("2026-12-15T21:20:00+03:00"), QStringLiteral("15.12.2026 · 21:20")},
        {Json(), QString()},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.moment.dump());
        EXPECT_EQ(VscodeChats::chatTime(item.moment), item.shown);
    }
}

// Refreshes are run by hand and start() is never called, so no timed load can slip between the
// steps. The failure surfaces as the list's own fixed sentence, not as the loader's words, and the
// names loaded earlier stay.
TEST_F(ChatListTest, AFailedLoadKeepsTheCatalogueAndTheNextOneClearsTheError)
{
    make();
    catalogue.answer = parseJson(R"([{"id":"x","name":"Из каталога"}])");
    runSync(list->refreshCatalog());
    catalogue.failure = QStringLiteral("нет связи");
    runSync(list->refreshCatalog());
    EXPECT_EQ(list->errorText(), QStringLiteral("Не удалось обновить полный каталог. Повторите подключение."));
    EXPECT_EQ(names(), QStringList{QStringLiteral("Из каталога")});
    catalogue.failure.reset();
    runSync(list->refreshCatalog());
    EXPECT_EQ(list->errorText(), QString());
}

// A continue that answers yes closes the reader, and the reader's closing closes the list through
// the callback that raises closes. A reader closed with false goes back to the list and leaves the
// count at 1.
TEST_F(ChatListTest, AReaderThatClosesAfterAContinueClosesTheListOnce)
{
    make(false);
    list->setSnapshot(parseJson(R"({"vscode_chats":[{"id":"a","name":"Кафе","directory":"/w"}]})"));
    VscodeHistoryReader *reader = list->openChat(0);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->continueVisible());
    reader->continueChat();
    ASSERT_TRUE(spinUntil([&] { return closes == 1; }, 5000));
    // The continue action receives the chat's whole entry, so the folder is there for it to open.
    EXPECT_EQ((*asked)[0]["directory"], "/w");

    VscodeHistoryReader *back = list->openChat(0);
    back->close(false);
    spin(50);
    EXPECT_EQ(closes, 1);
    // An index past the end gives no reader, so callers have to check for null.
    EXPECT_EQ(list->openChat(5), nullptr);

    // A reader that outlives its list cannot continue through it.
    VscodeHistoryReader *orphan = list->openChat(0);
    // Taken from its parent, the reader is not deleted along with the list; the pointer on the
    // next line becomes its owner.
    orphan->setParent(nullptr);
    std::unique_ptr<VscodeHistoryReader> kept(orphan);
    list.reset();
    kept->continueChat();
    ASSERT_TRUE(spinUntil([&] { return !kept->continuing(); }, 5000));
    // The continue ends with a message instead of hanging or reaching into the list that is gone.
    EXPECT_EQ(kept->errorText(), QStringLiteral("Источник чата изменился. Откройте его заново."));

    make(false, false);
    list->setSnapshot(parseJson(R"({"vscode_chats":[{"id":"a"}]})"));
    EXPECT_FALSE(list->openChat(0)->continueVisible());
}

// The list as the network page places it in QML, given only the link and the controller.
class OwnChatListTest : public ::testing::Test
{
protected:
    // Builds the list by its default constructor and setters, with chats taken from the
    // controller. The link gets no session here, so these tests see the controller's chats alone.
    void SetUp() override
    {
        controller = std::make_unique<TessaryController>(dir.path() + QStringLiteral("/studio"));
        controller->vscodeChats = parseJson(R"([{"id":"vs-cafe","name":"Сайт кафе","directory":"/home/anna/cafe",
            "messages":[{"role":"user","text":"Сделай меню"}]},{"id":"vs-letter","name":"Письмо"}])");
        controller->vscodeCheckedAt = QStringLiteral("2023-11-14T22:13:20.000Z");
        link = std::make_unique<NetworkLink>(controller.get(), QUrl(QStringLiteral("http://127.0.0.1:9/tessary/")));
        list = std::make_unique<VscodeChats>();
        list->setLink(link.get());
        list->setController(controller.get());
        list->setRefreshInterval(60);
    }
    void TearDown() override
    {
        // The list goes first and the event loop then runs for a moment, while the link and the
        // controller it was given are still alive.
        list.reset();
        spin(50);
    }

    QStringList names() const
    {
        QStringList found;
        for (const QVariant &card : list->chats())
            found.append(card.toMap()[QStringLiteral("name")].toString());
        return found;
    }

    // Members are destroyed from the last to the first: the list before the link and controller it
    // was given, the link before its controller, and the folder at the end.
    TempDir dir;
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<NetworkLink> link;
    std::unique_ptr<VscodeChats> list;
};

TEST_F(OwnChatListTest, TheListFollowsTheControllersCatalogueAndRedrawsCardsOnlyWhenTheyChange)
{
    EXPECT_EQ(names(), (QStringList{QStringLiteral("Сайт кафе"), QStringLiteral("Письмо")}));
    EXPECT_EQ(list->rows()->count(), 2);
    EXPECT_FALSE(list->checkedText().isEmpty());
    // Attached after SetUp, so the signals of the first filling are not counted.
    QSignalSpy cards(list.get(), &VscodeChats::chatsChanged);
    controller->notifyListeners();   // a streamed reply, say: the chats are the same
    EXPECT_EQ(cards.count(), 0);
    // Changing the field tells the list nothing by itself; it looks again at notifyListeners. A
    // new chat and a new error in one notice give a single chatsChanged.
    controller->vscodeChats.push_back(parseJson(R"({"id":"vs-new","name":"Новый"})"));
    controller->vscodeError = QStringLiteral("Не удалось обновить чаты VS Code");
    controller->notifyListeners();
    EXPECT_EQ(cards.count(), 1);
    EXPECT_EQ(names().last(), QStringLiteral("Новый"));
    EXPECT_EQ(list->snapshotError(), QStringLiteral("Не удалось обновить чаты VS Code"));
    // Not signed in to the relay: no catalogue of its own to load.
    list->start();
    spin(150);
    EXPECT_FALSE(list->refreshing());
    EXPECT_EQ(list->errorText(), QString());
}

TEST_F(OwnChatListTest, ContinuingHereIsOfferedWhileTheAgentIsReadyAndAsksTheFolderFirst)
{
    // The agent not connected: the reader has no continue button.
    VscodeHistoryReader *reader = list->openChat(0);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->continueVisible());
    reader->close();

    controller->connected = true;
    controller->authenticated = true;
    reader = list->openChat(0);
    ASSERT_TRUE(reader->continueVisible());
    reader->continueChat();
    // The question appears only once the event loop runs, and the reader stays in its continuing
    // state until answerQuestion is called.
    ASSERT_TRUE(spinUntil([&] { return !list->question().isEmpty(); }, 2000));
    EXPECT_EQ(list->question()[QStringLiteral("title")], QStringLiteral("Продолжить исходный чат?"));
    EXPECT_EQ(list->question()[QStringLiteral("text")],
              QStringLiteral("Разговор откроется с прежним контекстом. Тессари сможет работать в папке:\n/home/anna/cafe"));
    EXPECT_EQ(reader->continueText(), QStringLiteral("Открываем исходный чат…"));
    // "Отмена": nothing happens, the page stays.
    QSignalSpy closed(reader, &VscodeHistoryReader::closed);
    // A no ends the continue without an error and without the closed signal, so the person is left
    // on the same page.
    list->answerQuestion(false);
    ASSERT_TRUE(spinUntil([&] { return !reader->continuing(); }, 2000));
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(reader->errorText(), QString());
    EXPECT_TRUE(list->question().isEmpty());

    // "Открыть чат" goes to the controller, whose refusal the page shows (its agent went away).
    controller->connected = false;
    reader->continueChat();
    ASSERT_TRUE(spinUntil([&] { return !list->question().isEmpty(); }, 2000));
    list->answerQuestion(true);
    ASSERT_TRUE(spinUntil([&] { return !reader->continuing(); }, 5000));
    EXPECT_EQ(reader->errorText(), QStringLiteral("Сначала подключите свободного помощника и завершите текущую задачу"));
    EXPECT_EQ(closed.count(), 0);

    // The list going away while it asks is a no, not a wait for ever.
    reader->continueChat();
    ASSERT_TRUE(spinUntil([&] { return !list->question().isEmpty(); }, 2000));
    // The list is disposed of but not destroyed, so the reader can still be looked at afterwards.
    list->dispose();
    ASSERT_TRUE(spinUntil([&] { return !reader->continuing(); }, 2000));
    EXPECT_EQ(closed.count(), 0);
}

// The relay's archive of the chats, loaded by the list itself: this device's own while its
// link is signed in and trusted, a host's on a console; another account starts it afresh.
TEST(ChatListCatalogueTest, TheArchivedCatalogueIsThisDevicesOrTheHostsAndAnotherAccountStartsAfresh)
{
    RelayStandin relay;
    HistoryStandin history(relay);
    ASSERT_NE(relay.start(), 0);
    // Only the relay's archive has this chat, so seeing its name proves that the catalogue was
    // loaded.
    localrelay::RoutesSeam::catalogue(history, QStringLiteral("host-1"), QStringLiteral("vs-report"), Json("Годовой отчёт"));
    TempDir dir;
    TessaryController controller(dir.path() + QStringLiteral("/studio"));
    controller.vscodeChats = parseJson(R"([{"id":"vs-cafe","name":"Сайт кафе"}])");
    NetworkLink link(&controller, relay.base());
    // The second value, host-1, is this device's id: the request checked below has to carry it as
    // host_id, though no host is set on the list.
    link.setSession(QStringLiteral("token-of-this-session-0123456789"), QStringLiteral("host-1"), QStringLiteral("net-1"),
                    QStringLiteral("anna"), true);
    const QString catalogPath = QStringLiteral("/api/vscode-history/catalog");
    {
        VscodeChats list;
        list.setRefreshInterval(100);
        list.setLink(&link);
        list.setController(&controller);
        list.start();
        // One chat is the controller's and the second comes from the archive, after it.
        ASSERT_TRUE(spinUntil([&] { return list.chats().size() == 2; }, 5000));
        EXPECT_EQ(list.chats()[1].toMap()[QStringLiteral("name")], QStringLiteral("Годовой отчёт"));
        EXPECT_EQ(relay.requestsTo("GET", catalogPath).front().query.queryItemValue(QStringLiteral("host_id")),
                  QStringLiteral("host-1"));
        // A second request shows that the timer repeats the load, so the silence after signing out
        // means something.
        ASSERT_TRUE(spinUntil([&] { return relay.requestsTo("GET", catalogPath).size() >= 2; }, 5000));

        // Signed out: the archive's chats and the search go, and nothing more is loaded.
        list.setSearch(QStringLiteral("отчёт"));
        link.setSession(QString(), QString(), QString(), QString(), false);
        // A load already under way may finish first; the requests are counted only after that.
        ASSERT_TRUE(spinUntil([&] { return !list.refreshing(); }, 5000));
        EXPECT_EQ(list.chats().size(), 1);
        EXPECT_EQ(list.search(), QString());
        const std::size_t loads = relay.requestsTo("GET", catalogPath).size();
        // Four refresh intervals of 100, enough for a load that should not happen to show up.
        spin(400);
        EXPECT_EQ(relay.requestsTo("GET", catalogPath).size(), loads);
    }
    // A console's list of a host reads that host's archive.
    NetworkLink console(&controller, relay.base(), true);
    // The console signs in as phone-1, so host-1's archive can come only from the host set on the
    // list.
    console.setSession(QStringLiteral("token-of-the-console-0123456789"), QStringLiteral("phone-1"), QStringLiteral("net-1"),
                       QStringLiteral("anna"), true);
    VscodeChats list;
    list.setLink(&console);
    list.setHost(QStringLiteral("host-1"));
    // The page itself brings no chats, so the one that appears has to be the archive's.
    list.setSnapshotMap(QVariantMap{{QStringLiteral("vscode_chats"), QVariantList{}}});
    list.start();
    ASSERT_TRUE(spinUntil([&] { return list.chats().size() == 1; }, 5000));
    EXPECT_EQ(list.chats()[0].toMap()[QStringLiteral("name")], QStringLiteral("Годовой отчёт"));
}

} // namespace
