// The chat list: how the screen's conversations and the VS Code chats merge into entries,
// what the search shows, and the one action at a time that the list runs.
#include "agent/rpcfailure.h"
#include "common/failurekinds.h"
#include "runsync.h"
#include "studio/conversationsidebarstate.h"
#include "studio/sidebarconversations.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>

using namespace tessary;
using namespace std::chrono_literals;
using tessary::test::runSync;
using tessary::test::spinUntil;

namespace {

// Lets the cases write entries inline. A repeated key keeps its last value, and since QVariantMap
// sorts by key, the order in which pairs are written does not affect comparisons.
QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> pairs)
{
    QVariantMap result;
    for (const auto &[key, value] : pairs)
        result.insert(key, value);
    return result;
}

// Reduces entries to their ids so that order can be compared on its own. An entry without an id
// gives an empty string instead of being skipped, so positions still line up.
QStringList ids(const QVariantList &entries)
{
    QStringList result;
    for (const QVariant &entry : entries)
        result << entry.toMap().value("id").toString();
    return result;
}

} // namespace

// A chat joins a project in one of two ways: its project_id equals the project's id, or its own id
// equals the project's thread_id. A chat that matches neither becomes an entry of its own.
TEST(SidebarConversations, MergesEachVscodeChatIntoItsProjectOrListsItAfterThem)
{
    struct Case
    {
        const char *name;
        QVariantList workspace;
        QVariantList chats;
        // The expected maps are complete, so a missing or extra key fails a case just as a wrong
        // value does. For example, archived appears on merged entries, while the unmatched chats
        // here come out without it.
        QVariantList expected;
    };
    // Shared by the first two cases, one matching through "p1" and the other through "t1".
    const QVariantMap project = map({{"id", "p1"}, {"title", "Сайт"}, {"directory", "/home/a/site"}, {"thread_id", "t1"}});
    // In the first case chat c9 names project p1, so the entry keeps the label and folder of p1
    // and takes only vscode_id and archived from the chat; can_continue becomes true although the
    // chat says false. An unmatched chat keeps its own can_continue, but only a real boolean
    // counts: the text "yes" gives false. A number 7 does not match the project id "7", so that
    // chat gets a separate entry.
    const std::vector<Case> cases = {
        {"a chat of the project's id merges, keeping the project's label and folder",
         {project},
         {map({{"id", "c9"}, {"project_id", "p1"}, {"name", "Другое"}, {"directory", "/elsewhere"},
               {"can_continue", false}, {"archived", true}})},
         {map({{"id", "p1"}, {"title", "Сайт"}, {"directory", "/home/a/site"}, {"thread_id", "t1"}, {"label", "Сайт"},
               {"vscode_id", "c9"}, {"from_vscode", true}, {"can_continue", true}, {"archived", true}})}},
        {"a chat whose id is the project's thread merges the same way",
         {project},
         {map({{"id", "t1"}})},
         {map({{"id", "p1"}, {"title", "Сайт"}, {"directory", "/home/a/site"}, {"thread_id", "t1"}, {"label", "Сайт"},
               {"vscode_id", "t1"}, {"from_vscode", true}, {"can_continue", true}, {"archived", false}})}},
        {"a project without a folder takes the chat's",
         {map({{"id", "p2"}, {"name", "Заметки"}})},
         {map({{"id", "c2"}, {"project_id", "p2"}, {"directory", "/home/a/notes"}})},
         {map({{"id", "p2"}, {"name", "Заметки"}, {"label", "Заметки"}, {"directory", "/home/a/notes"},
               {"vscode_id", "c2"}, {"from_vscode", true}, {"can_continue", true}, {"archived", false}})}},
        {"a chat of no known project without a project id and name",
         {},
         {map({{"id", "c3"}, {"can_continue", true}})},
         {map({{"id", "ide:c3"}, {"label", "Чат VS Code"}, {"vscode_id", "c3"}, {"from_vscode", true},
               {"can_continue", true}})}},
        {"a chat of an unknown project keeps that project's id, its name and folder",
         {},
         {map({{"id", "c4"}, {"project_id", "p-gone"}, {"name", "Письмо"}, {"directory", "/home/a/mail"},
               {"can_continue", "yes"}})},
         {map({{"id", "p-gone"}, {"label", "Письмо"}, {"directory", "/home/a/mail"}, {"vscode_id", "c4"},
               {"from_vscode", true}, {"can_continue", false}})}},
        {"blank titles and names make a \"Разговор\"",
         {map({{"id", "p3"}, {"title", "   "}, {"name", ""}}), map({{"id", "p4"}, {"title", 5}, {"name", " Имя "}})},
         {},
         {map({{"id", "p3"}, {"title", "   "}, {"name", ""}, {"label", "Разговор"}}),
          map({{"id", "p4"}, {"title", 5}, {"name", " Имя "}, {"label", " Имя "}})}},
        {"a project id of another type is another project",
         {map({{"id", "7"}, {"name", "Семь"}})},
         {map({{"id", "c5"}, {"project_id", 7}})},
         {map({{"id", "7"}, {"name", "Семь"}, {"label", "Семь"}}),
          map({{"id", 7}, {"label", "Чат VS Code"}, {"vscode_id", "c5"}, {"from_vscode", true}, {"can_continue", false}})}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sidebarConversations(c.workspace, c.chats), c.expected) << c.name;
}

TEST(SidebarConversations, KeepsTheProjectsOrderThenTheChatsOfNoProjectInTheirs)
{
    // Only the first project has a thread, so chat "ta" can reach it without a project_id.
    const QVariantList workspace = {map({{"id", "a"}, {"thread_id", "ta"}}), map({{"id", "b"}}), map({{"id", "c"}})};
    // The chats are deliberately out of project order. Three of the five merge: y and w into c,
    // and ta into a. That leaves x and z, which follow the projects in their own order under ids
    // with the "ide:" prefix.
    const QVariantList chats = {map({{"id", "x"}}), map({{"id", "y"}, {"project_id", "c"}}), map({{"id", "ta"}}),
                                map({{"id", "z"}}), map({{"id", "w"}, {"project_id", "c"}})};
    const QVariantList entries = sidebarConversations(workspace, chats);
    EXPECT_EQ(ids(entries), (QStringList{"a", "b", "c", "ide:x", "ide:z"}));
    // The later chat of the same project takes the entry over.
    EXPECT_EQ(entries.at(2).toMap().value("vscode_id"), "w");
    EXPECT_EQ(entries.at(0).toMap().value("vscode_id"), "ta");
}

TEST(SidebarConversations, SearchMatchesLabelAndFolderIgnoringCaseAndSpaces)
{
    // Label and folder share no words, so each query shows which of the two it matched. The second
    // entry has no folder at all.
    const QVariantMap site = map({{"id", "1"}, {"label", "Сайт пекарни"}, {"directory", "/home/anna/Projects/site"}});
    const QVariantMap bare = map({{"id", "2"}, {"label", "Чат VS Code"}});
    struct Case
    {
        QString query;
        bool site;
        bool bare;
    };
    // The query "пекарни /home" begins in the label and ends in the folder, so the two must be
    // searched together. "чат /" fails on both entries: the first has no "чат", the second has no
    // slash anywhere.
    const std::vector<Case> cases = {
        {"", true, true},          {" PROJ ", true, false}, {"пекарни", true, false}, {"САЙТ", true, false},
        {"vs code", false, true},  {"пекарни /home", true, false}, {"чат /", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sidebarEntryShown(site, c.query), c.site) << c.query.toStdString();
        EXPECT_EQ(sidebarEntryShown(bare, c.query), c.bare) << c.query.toStdString();
    }
}

TEST(ConversationSidebarState, RowsMarkTheOpenChatAndTheEmptyLineSaysWhy)
{
    ConversationSidebarState state;
    // This is the text for a list with no entries at all; a search that hides every entry gives a
    // different one further down.
    EXPECT_EQ(state.emptyText(), "Чатов пока нет. Подключите помощника и обновите список.");
    state.setEntries({map({{"id", "p1"}, {"label", "Сайт"}, {"directory", "/home/a/PROJ"}}),
                      map({{"id", "p2"}, {"label", "Отчёт"}})});
    state.setCurrentId("p2");
    ASSERT_EQ(state.rows().size(), 2);
    EXPECT_FALSE(state.rows().at(0).toMap().value("current").toBool());
    EXPECT_TRUE(state.rows().at(1).toMap().value("current").toBool());
    EXPECT_EQ(state.emptyText(), "");

    // Only the folder of p1 holds this text, in capitals, so the match has to ignore both the case
    // and the surrounding spaces.
    state.setQuery(" proj ");
    ASSERT_EQ(state.rows().size(), 1);
    // A row wraps the source entry under "entry" and puts "current" beside it, so the entry's own
    // fields are one level down.
    EXPECT_EQ(state.rows().at(0).toMap().value("entry").toMap().value("id"), "p1");
    state.setQuery("нет такого");
    EXPECT_TRUE(state.rows().isEmpty());
    EXPECT_EQ(state.emptyText(), "Чаты не найдены");
}

// The list is a stable model: opening another chat changes the two rows concerned, a new
// entry or a narrower search inserts or removes rows, and nothing resets the list, so a
// list scrolled down keeps its place and the chosen chat stays in sight.
TEST(ConversationSidebarState, TheRowsChangeInPlaceAndNeverReset)
{
    ConversationSidebarState state;
    QVariantList entries;
    // Entry pN sits in row N-1, which the row numbers below rely on: p3 is row 2 and p28 is row
    // 27.
    for (int n = 1; n <= 30; ++n)
        entries.append(map({{"id", QStringLiteral("p%1").arg(n)}, {"label", QStringLiteral("Проект %1").arg(n)}}));
    state.setEntries(entries);
    state.setCurrentId("p3");
    // The reference and the spies stay attached to this one model for the whole test, so the state
    // must keep updating the same object.
    KeyedRows &rows = *state.rowModel();
    ASSERT_EQ(rows.count(), 30);
    // The spies are created after the first fill, so only the later changes are counted.
    QSignalSpy resets(&rows, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&rows, &QAbstractItemModel::dataChanged);
    QSignalSpy removals(&rows, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserts(&rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy empty(&state, &ConversationSidebarState::emptyTextChanged);

    state.setCurrentId("p28");
    EXPECT_EQ(changes.count(), 2) << "the chat left and the chat opened";
    // The role is given by number and must stay in step with the role under which the model
    // reports the open chat.
    const auto currentOf = [&](int row) { return rows.data(rows.index(row), Qt::UserRole + 3).toBool(); };
    EXPECT_FALSE(currentOf(2));
    EXPECT_TRUE(currentOf(27));

    entries.append(map({{"id", "p31"}, {"label", "Новый"}}));
    state.setEntries(entries);
    // One entry added at the end must give one insertion, although setEntries receives the whole
    // list again.
    EXPECT_EQ(inserts.count(), 1);
    state.setQuery("проект 2");
    // The hidden rows form three separate runs: p1, p3 to p19, and p30 with p31. How they are
    // grouped into signals is left open, so the check asks for at least one.
    EXPECT_GE(removals.count(), 1);
    // "проект 2" matches number 2 and numbers 20 to 29, which makes 11 rows. The new entry has
    // another label and is filtered out.
    EXPECT_EQ(rows.count(), 11);
    state.setQuery("");
    EXPECT_EQ(rows.count(), 31);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(empty.count(), 0) << "rows were shown all along";
    state.setQuery("нет такого");
    // The text changes only when the last row disappears, and the signal comes once for that
    // change.
    EXPECT_EQ(empty.count(), 1);
    EXPECT_EQ(state.emptyText(), "Чаты не найдены");
}

namespace {

struct Calls
{
    int open = 0;
    int refresh = 0;
    int read = 0;
};

// A stand-in for the screen's action: answers after a short wait, or fails.
QCoro::Task<bool> answer(std::shared_ptr<int> count, bool result, std::exception_ptr failure)
{
    // A QCoro task starts running as soon as it is called, so the count rises before the first
    // wait. Tests can therefore tell an action that started from one that was refused.
    ++*count;
    // The wait keeps the action pending across turns of the event loop, which gives the tests time
    // to make further calls while the state is busy.
    co_await QCoro::sleepFor(30ms);
    // Throwing after the wait delivers the failure through the awaited task and not out of the
    // call that started it.
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// Refreshing returns no value, unlike opening and reading, whose boolean answer decides whether
// done is emitted.
QCoro::Task<> refreshed(std::shared_ptr<int> count)
{
    ++*count;
    co_await QCoro::sleepFor(30ms);
}

// The template keeps the concrete exception type inside the pointer, so a handler can still tell a
// writer conflict from a format failure after the rethrow.
template<typename Failure>
std::exception_ptr failureOf(Failure failure)
{
    return std::make_exception_ptr(failure);
}

} // namespace

TEST(ConversationSidebarState, RunsOneActionAtATimeAndOnlyReadingWhileSwitchingIsOff)
{
    ConversationSidebarState state;
    auto opened = std::make_shared<int>(0);
    auto refreshes = std::make_shared<int>(0);
    auto reads = std::make_shared<int>(0);
    // The handlers are plain lambdas that pass their shared counter on by value. The coroutine
    // holds its own copy and does not depend on the lambda's captures while it waits.
    state.setOnOpen([opened](QVariantMap) { return answer(opened, true, nullptr); });
    state.setOnRefresh([refreshes]() { return refreshed(refreshes); });
    state.setOnReadHistory([reads](QVariantMap) { return answer(reads, true, nullptr); });
    QSignalSpy done(&state, &ConversationSidebarState::done);
    const QVariantMap entry = map({{"id", "p1"}, {"vscode_id", "c1"}});

    // open() returns while the answer is still waiting, with busy already set. That flag is what
    // turns away the calls that follow.
    state.open(entry);
    EXPECT_TRUE(state.busy());
    // These three calls arrive during the first action and are dropped, not queued: once the state
    // is idle again, the counters show one open and no read or refresh.
    state.open(entry);
    state.readHistory(entry);
    state.refresh();
    ASSERT_TRUE(spinUntil([&] { return !state.busy(); }, 5000));
    EXPECT_EQ(*opened, 1);
    EXPECT_EQ(*reads + *refreshes, 0);
    EXPECT_EQ(done.count(), 1);

    // A refresh never counts as done.
    state.refresh();
    ASSERT_TRUE(spinUntil([&] { return !state.busy(); }, 5000));
    EXPECT_EQ(*refreshes, 1);
    EXPECT_EQ(done.count(), 1);

    // With switching off, open and refresh are refused at once and busy never rises. Reading
    // history still runs and emits done, taking the count from 1 to 2.
    state.setSwitchingEnabled(false);
    state.open(entry);
    state.refresh();
    EXPECT_FALSE(state.busy());
    state.readHistory(entry);
    ASSERT_TRUE(spinUntil([&] { return !state.busy(); }, 5000));
    EXPECT_EQ(*opened, 1);
    EXPECT_EQ(*refreshes, 1);
    EXPECT_EQ(*reads, 1);
    EXPECT_EQ(done.count(), 2);
}

TEST(ConversationSidebarState, AFailureShowsItsTextAndAWriterConflictOffersTheChatsHistory)
{
    struct Case
    {
        const char *name;
        QVariantMap entry;
        std::exception_ptr failure;
        QString text;
        // True only where a writer conflict meets an entry with a vscode_id. The project entry has
        // none, so the same failure shows its text but offers no chat.
        bool conflict;
    };
    const QVariantMap vscode = map({{"id", "ide:c1"}, {"vscode_id", "c1"}, {"label", "Письмо"}});
    const QVariantMap project = map({{"id", "p1"}, {"label", "Сайт"}});
    // The table pairs each kind of failure with its text: a writer conflict shows its fixed text,
    // a format failure its message, and any other exception the text it was thrown with.
    const std::vector<Case> cases = {
        {"writer conflict on a VS Code chat", vscode, failureOf(ThreadWriterConflict()), ThreadWriterConflict::text(),
         true},
        {"writer conflict on a project without a chat", project, failureOf(ThreadWriterConflict()),
         ThreadWriterConflict::text(), false},
        {"format failure: its message", vscode, failureOf(FormatFailure("Неверный ответ")), "Неверный ответ", false},
        {"any other failure: its text", vscode, failureOf(std::runtime_error("disk full")), "disk full", false},
    };
    for (const Case &c : cases) {
        ConversationSidebarState state;
        auto calls = std::make_shared<int>(0);
        const std::exception_ptr failure = c.failure;
        QSignalSpy done(&state, &ConversationSidebarState::done);
        // perform() is driven directly here, since it takes both the action and the entry it
        // concerns. runSync waits for it to finish, so the checks below see the final state. The
        // exception does not escape; it ends up in failure().
        runSync(state.perform([calls, failure]() { return answer(calls, true, failure); }, c.entry));
        EXPECT_FALSE(state.busy()) << c.name;
        EXPECT_EQ(state.failure(), c.text) << c.name;
        EXPECT_EQ(state.hasConflictChat(), c.conflict) << c.name;
        if (c.conflict) {
            EXPECT_EQ(state.conflictChat(), c.entry) << c.name;
        }
        EXPECT_EQ(done.count(), 0) << c.name;

        // The next action starts with a clean slate.
        state.setOnOpen([calls](QVariantMap) { return answer(calls, false, nullptr); });
        // The checks right after this run while the new answer is still pending, so the old
        // failure and conflict must be cleared when an action starts, not when it ends.
        state.open(c.entry);
        EXPECT_EQ(state.failure(), "") << c.name;
        EXPECT_FALSE(state.hasConflictChat()) << c.name;
        ASSERT_TRUE(spinUntil([&] { return !state.busy(); }, 5000));
        // An answer of false ends the action without a failure text and without done, so done
        // needs both a normal return and a true result.
        EXPECT_EQ(done.count(), 0) << c.name << ": an answer of false is not done";
    }
}

TEST(ConversationSidebarState, AnAnswerAfterTheListIsGoneChangesNothing)
{
    // Held by pointer so that the state can be destroyed in the middle of an action.
    auto state = std::make_unique<ConversationSidebarState>();
    auto calls = std::make_shared<int>(0);
    state->setOnOpen([calls](QVariantMap) { return answer(calls, true, nullptr); });
    bool done = false;
    QObject::connect(state.get(), &ConversationSidebarState::done, [&done] { done = true; });
    state->open(map({{"id", "p1"}}));
    // The answer is still in its 30 ms wait here, so its continuation comes due only after the
    // state has been destroyed.
    state.reset();
    // Spinning for 150 ms goes well past that wait, so a late continuation would run before the
    // checks. The shared counter is still valid then, because the test holds its own reference.
    tessary::test::spin(150);
    EXPECT_EQ(*calls, 1);
    EXPECT_FALSE(done);
}
