// What the console's conversation screen shows for the state of its poll, against the
// stand-in relay over real HTTP: the composer's hint and lines, which controls are on, the
// settings and request sheets, the not-trusted view, the chat list beside it and the
// model choosers that send the host a model command.
#include "phonefixture.h"

#include "agent/modelcontrols.h"
#include "console/phonemessagelist.h"
#include "console/phonescreen.h"
#include "console/phonetaskstop.h"
#include "console/remoteconsole.h"
#include "console/vscodehistoryreader.h"
#include "studio/conversationsidebarstate.h"

#include <QJsonDocument>
#include <QSignalSpy>

using namespace tessary;
using namespace tessary::test;

namespace {

// The command id is built from the job's id, so job("job-1", ...) belongs to command "task-job-1".
// Host and project are given apart from it, which lets a test place a job on another computer; an
// omitted detail is sent as an empty string.
Json job(const std::string &id, const char *host, const char *project, const char *state, const char *detail = "")
{
    return Json::object({{"id", id}, {"host_id", host}, {"project_id", project}, {"command_id", "task-" + id},
                         {"state", state}, {"detail", detail}});
}

// Only the three keys that every test needs are set. Tests that need marks such as phase or
// streaming add them to a non-const copy, so an absent key here also covers messages without those
// marks. The texts are Cyrillic narrow literals, hence the explicit conversion from UTF-8.
QVariantMap message(const char *id, const char *role, const char *text)
{
    return {{QStringLiteral("itemId"), QString::fromUtf8(id)}, {QStringLiteral("role"), QString::fromUtf8(role)},
            {QStringLiteral("text"), QString::fromUtf8(text)}};
}

} // namespace

class PhoneScreenTest : public PhoneFixture
{
protected:
    // The screen is given the controls by raw pointer, so startScreen() has to run before it is
    // built. Tests change the console, the pairing list or the sign-in before calling this when
    // the first view must already show the change.
    void open()
    {
        startScreen();
        screen = std::make_unique<PhoneScreen>(controls.get());
    }
    // The change is made before the poll, so the checks that follow a call read a screen that has
    // taken in the new host view.
    void setHost(const char *host, const std::function<void(Json &)> &change)
    {
        change(console.hosts[QString::fromUtf8(host)]);
        poll();
    }

    // A member of the derived class is destroyed before the members of PhoneFixture, so the screen
    // goes before the controls it was built on.
    std::unique_ptr<PhoneScreen> screen;
};

TEST_F(PhoneScreenTest, ReadyHostOffersTheComposerWithItsHintAndAccessLine)
{
    open();
    EXPECT_EQ(screen->hosts().size(), 2);
    EXPECT_EQ(screen->hostIndex(), 0);
    EXPECT_EQ(screen->composerHint(), QStringLiteral("Для Device host-1 / Folder alpha"));
    EXPECT_EQ(screen->accessLine(), QStringLiteral("Полный доступ включён"));
    EXPECT_EQ(screen->readinessTone(), QStringLiteral("ready"));
    EXPECT_TRUE(screen->showSend());
    EXPECT_TRUE(screen->sendEnabled());
    EXPECT_EQ(screen->sendLabel(), QStringLiteral("Отправить"));
    EXPECT_TRUE(screen->attachEnabled());
    EXPECT_TRUE(screen->fullAccessSelected());
    EXPECT_EQ(screen->fullAccessTooltip(), QStringLiteral("Полный доступ включён — выключить"));
    EXPECT_EQ(screen->chatTitle(), QStringLiteral("Чат · ad-alpha"));
    EXPECT_EQ(screen->folderTooltip(), QStringLiteral("Папка: Folder alpha"));
    EXPECT_EQ(screen->emptyText(), QStringLiteral("Разговор: Folder alpha\nПоручение будет выполнено на Device host-1"));
    // The key names the host and the folder as well as the conversation ids, so moving to another
    // computer or folder gives the list a different key.
    EXPECT_EQ(screen->listKey(), QStringLiteral("history-host-1-alpha-conv-host-1-alpha-thread-alpha"));

    // The switch changes the controls, and the line and tooltip follow at once: no poll stands
    // between the press and these checks.
    screen->toggleFullAccess();
    EXPECT_FALSE(controls->fullAccess());
    EXPECT_EQ(screen->accessLine(), QStringLiteral("С подтверждением действий"));
    EXPECT_EQ(screen->fullAccessTooltip(), QStringLiteral("Полный доступ выключен — включить"));

    // Where the relay does not allow it, full access is neither offered nor sent.
    setHost("host-1", [](Json &view) { view["relay_full_access"] = false; });
    EXPECT_EQ(screen->accessLine(), QStringLiteral("Полный доступ недоступен на этом хосте"));
    EXPECT_FALSE(screen->fullAccessEnabled());
    // The earlier toggle left full access off, so this press would turn it on if
    // toggleFullAccess() relied on the view alone to keep a disabled switch from being pressed.
    screen->toggleFullAccess();
    EXPECT_FALSE(controls->fullAccess()) << "a disabled switch changes nothing";
}

TEST_F(PhoneScreenTest, BusyHostShowsTheStopAndItsRequestsInTheSheet)
{
    // A running job on the host and folder being shown is what gives the stop control something to
    // press. It is added before open(), as are the busy flag and the requests, so the opening view
    // already has all three.
    console.addJob(job("job-1", "host-1", "alpha", "running"));
    console.hosts["host-1"]["busy"] = true;
    // One request has a numeric id, a reason and a command, the other a string id with null for
    // both. The sheet must take either form: the word list is joined with spaces into "rm -rf
    // build", and a null reason leaves the title ending right after its colon and space.
    console.hosts["host-1"]["requests"] = Json::parse(R"([
        {"id": 7, "method": "item/commandExecution/requestApproval", "reason": "Удалить файлы", "command": ["rm", "-rf", "build"]},
        {"id": "q", "method": "item/tool/requestUserInput", "reason": null, "command": null}])");
    open();
    EXPECT_FALSE(screen->showSend());
    EXPECT_TRUE(screen->waitingButton());
    EXPECT_EQ(screen->readinessTone(), QStringLiteral("waiting"));
    EXPECT_TRUE(controls->stopControl()->canPress());
    const QVariantList requests = screen->requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].toMap()[QStringLiteral("title")], QStringLiteral("Codex просит разрешение: Удалить файлы"));
    EXPECT_EQ(requests[0].toMap()[QStringLiteral("command")], QStringLiteral("rm -rf build"));
    EXPECT_EQ(requests[0].toMap()[QStringLiteral("answerable")], true);
    EXPECT_EQ(requests[1].toMap()[QStringLiteral("title")], QStringLiteral("Codex просит разрешение: "));
    // A request for user input is still listed, so the person sees why the host waits, but it is
    // marked as one that cannot be answered from here.
    EXPECT_EQ(requests[1].toMap()[QStringLiteral("answerable")], false);

    // A busy host without a job this console may stop: the stop shows, but cannot be pressed.
    console.setJobs(Json::array());
    // Both the jobs and the requests are emptied while busy stays true. The tone therefore drops
    // from waiting to working, not to ready, and the send button stays hidden.
    console.hosts["host-1"]["requests"] = Json::array();
    poll();
    EXPECT_FALSE(screen->showSend());
    EXPECT_FALSE(screen->waitingButton());
    EXPECT_FALSE(controls->stopControl()->canPress());
    EXPECT_EQ(controls->stopControl()->tooltip(), QStringLiteral("У этой задачи нет доступного запроса остановки с пульта"));
    EXPECT_EQ(screen->readinessTone(), QStringLiteral("working"));
}

TEST_F(PhoneScreenTest, SettingsSheetListsWhereAndTheLastJobsOfThisHost)
{
    console.editJobs([](Json &jobs) {
        // Ten jobs of host-1 exceed the eight lines the sheet shows. The job of host-2 goes in as
        // the third entry, so cutting the list to its first eight before filtering by host would
        // leave seven lines and fail the size check below.
        for (int index = 0; index < 10; ++index)
            jobs.push_back(job("h1-" + std::to_string(index), "host-1", "alpha", "completed", "готово"));
        jobs.insert(jobs.begin() + 2, job("h2", "host-2", "gamma", "failed", "чужое"));
    });
    console.hosts["host-1"]["phase"] = "Готово";
    // An empty bucket list still counts as a quota: the screen hands the map on with its key and
    // does not drop it for having no entries.
    console.hosts["host-1"]["quota"] = Json::parse(R"({"buckets": []})");
    open();
    EXPECT_EQ(screen->computerLine(), QStringLiteral("Компьютер: Device host-1"));
    EXPECT_EQ(screen->folderLine(), QStringLiteral("Рабочая папка: /home/anna/alpha"));
    EXPECT_EQ(screen->chatLine(), QStringLiteral("Чат: Чат · ad-alpha"));
    EXPECT_EQ(screen->phaseLine(), QStringLiteral("Готово"));
    EXPECT_TRUE(screen->quota().contains(QStringLiteral("buckets")));
    const QStringList lines = screen->jobLines();
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines[0], QStringLiteral("completed · готово"));
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("чужое")));

    // With no phase in the host view the line falls back to the text for a lost connection; the
    // phase read before is not kept.
    console.hosts["host-1"].erase("phase");
    poll();
    EXPECT_EQ(screen->phaseLine(), QStringLiteral("Нет связи"));
}

TEST_F(PhoneScreenTest, ModelChoiceFromTheSheetSendsTheHostAModelCommand)
{
    // The two entries differ on purpose: gpt-a has a default effort and two supported ones, while
    // gpt-b has neither, nor a display name. Going from the first to the second shows what happens
    // to the effort "low" in use when the new model offers none.
    console.hosts["host-1"]["models"] = Json::parse(R"([
        {"model": "gpt-a", "displayName": "A", "defaultReasoningEffort": "low", "supportedReasoningEfforts": [{"reasoningEffort": "low"}, {"reasoningEffort": "high"}]},
        {"model": "gpt-b", "supportedReasoningEfforts": []}])");
    console.hosts["host-1"]["model"] = "gpt-a";
    console.hosts["host-1"]["effort"] = "low";
    open();
    auto *models = qobject_cast<ModelControls *>(screen->modelControls());
    ASSERT_NE(models, nullptr);
    EXPECT_TRUE(models->enabled());
    EXPECT_EQ(models->modelIndex(), 0);
    models->chooseModel(1);
    // The command goes out over HTTP after chooseModel() returns, so the test runs the event loop
    // until the relay has it. Reading back() without this wait could touch an empty list.
    ASSERT_TRUE(spinUntil([&] { return !commandsTo(QStringLiteral("/api/commands")).empty(); }, 5000));
    const Json posted = commandsTo(QStringLiteral("/api/commands")).back();
    EXPECT_EQ(posted["action"], "set_model");
    EXPECT_EQ(posted["model"], "gpt-b");
    // The current effort "low" is not carried over to a model that does not list it; the field is
    // sent as null.
    EXPECT_TRUE(posted["effort"].is_null()) << "a model without a default effort is asked for with none";
    // Nothing has marked the posted command as completed, so the chooser is still locked here.
    EXPECT_FALSE(models->enabled()) << "no second choice while the first is under way";
}

TEST_F(PhoneScreenTest, ChatListFollowsTheFoldersAndOpensOneOnTheHost)
{
    open();
    ConversationSidebarState *sidebar = screen->sidebar();
    ASSERT_EQ(sidebar->entries().size(), 2);
    EXPECT_EQ(sidebar->currentId(), QVariant(QStringLiteral("alpha")));
    EXPECT_TRUE(sidebar->switchingEnabled());
    EXPECT_TRUE(sidebar->canReadHistory());

    // The spy is attached before open() so that a completion cannot be missed, and its count of
    // one below also shows that a single open is reported once.
    QSignalSpy done(sidebar, &ConversationSidebarState::done);
    sidebar->open(sidebar->entries()[1].toMap());
    ASSERT_TRUE(spinUntil([&] { return !commandsTo(QStringLiteral("/api/commands")).empty(); }, 5000));
    EXPECT_EQ(commandsTo(QStringLiteral("/api/commands")).back()["project_id"], "beta");
    EXPECT_FALSE(sidebar->switchingEnabled()) << "locked while the folder opens";
    // The relay is told that this very command completed, by the id read back from the post. Until
    // then the sidebar stays locked; afterwards done() fires and the current folder becomes beta.
    console.advance(fromStd(commandsTo(QStringLiteral("/api/commands")).back()["command_id"].get<std::string>()),
                    QStringLiteral("completed"));
    ASSERT_TRUE(spinUntil([&] { return done.count() == 1; }, 5000));
    EXPECT_EQ(sidebar->currentId(), QVariant(QStringLiteral("beta")));

    // This lock has another cause than the one above: no folder is being opened, but the host is
    // offline and could not carry out a switch.
    setHost("host-1", [](Json &view) { view["online"] = false; });
    EXPECT_FALSE(sidebar->switchingEnabled());
}

// "Вся переписка" opens the chat's history page for the host shown now; its continue button
// refuses once the console shows another computer, and a page closed without continuing
// leaves the list as it was.
TEST_F(PhoneScreenTest, ChatListsWholeHistoryBelongsToTheComputerItWasOpenedFor)
{
    open();
    ConversationSidebarState *sidebar = screen->sidebar();
    QSignalSpy opened(screen.get(), &PhoneScreen::historyOpened);
    // The entry is built by hand in place of one from the sidebar's list. Its can_continue mark
    // goes with the continue button that is expected to be visible below.
    QVariantMap chat;
    chat.insert(QStringLiteral("id"), QStringLiteral("vscode-1"));
    chat.insert(QStringLiteral("vscode_id"), QStringLiteral("chat-1"));
    chat.insert(QStringLiteral("label"), QStringLiteral("Сайт кафе"));
    chat.insert(QStringLiteral("can_continue"), true);
    sidebar->readHistory(chat);
    ASSERT_EQ(opened.count(), 1);
    // The page goes away after it is closed, and the QPointer turns null when that happens. The
    // last wait in this test depends on it; a plain pointer would be left dangling.
    QPointer<VscodeHistoryReader> reader = qobject_cast<VscodeHistoryReader *>(opened[0][0].value<QObject *>());
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->continueVisible());
    EXPECT_TRUE(sidebar->busy()) << "one action at a time while the page is open";

    // The screen moves to the second computer while the page stays open. The page has to compare
    // the computer it was opened for with the one shown now, and refuse before anything is posted.
    screen->chooseHost(1);
    settle();
    reader->continueChat();
    ASSERT_TRUE(spinUntil([&] { return !reader->continuing(); }, 5000));
    EXPECT_EQ(reader->errorText(), QStringLiteral("Выбран другой компьютер или аккаунт"));
    EXPECT_TRUE(commandsTo(QStringLiteral("/api/commands")).empty()) << "nothing asked of either computer";

    // Closing with false means that the chat was not continued. The sidebar must become free
    // again, and its failure text stays empty: the refusal shown on the page is not copied to the
    // list.
    reader->close(false);
    ASSERT_TRUE(spinUntil([&] { return !sidebar->busy() && reader.isNull(); }, 5000));
    EXPECT_EQ(sidebar->failure(), QString());
}

TEST_F(PhoneScreenTest, UntrustedViewNamesUpToThreeOtherTrustedDevices)
{
    // The devices are changed before signIn(false) and open(), so the first untrusted view is
    // built from them. host-3 is made with false as its trust argument, and the entry at index 1
    // is the one expected to show as recently online, host-1.
    pairing.devices.push_back(device("phone-2", "phone"));
    pairing.devices.push_back(device("host-3", "host", false));
    pairing.devices.push_back(device("host-4", "host"));
    pairing.devices[1]["online"] = true;
    signIn(false);
    open();
    EXPECT_EQ(screen->signedInLine(),
              QStringLiteral("Вход в аккаунт anna выполнен. Но вход и разрешение управлять устройствами — разные этапы."));
    const QVariantList approvers = screen->approvers();
    ASSERT_EQ(approvers.size(), 3);
    EXPECT_EQ(approvers[0].toMap()[QStringLiteral("name")], QStringLiteral("Device host-1"));
    EXPECT_EQ(approvers[0].toMap()[QStringLiteral("presence")], QStringLiteral("Недавно на связи"));
    EXPECT_EQ(approvers[0].toMap()[QStringLiteral("phone")], false);
    EXPECT_EQ(approvers[1].toMap()[QStringLiteral("presence")], QStringLiteral("Сейчас не в сети"));
    EXPECT_EQ(approvers[2].toMap()[QStringLiteral("name")], QStringLiteral("Device phone-2"));
    EXPECT_EQ(approvers[2].toMap()[QStringLiteral("phone")], true);
}

TEST_F(PhoneScreenTest, HostPickerMovesTheScreenToTheChosenComputer)
{
    open();
    screen->chooseHost(1);
    // The switch is left to finish before the poll, so the hint is read from host-2's own view,
    // whose folder is gamma, and not from what was shown for host-1.
    settle();
    poll();
    EXPECT_EQ(controls->host(), QStringLiteral("host-2"));
    EXPECT_EQ(screen->hostIndex(), 1);
    EXPECT_EQ(screen->composerHint(), QStringLiteral("Для Device host-2 / Folder gamma"));
    // With two computers the valid indexes are 0 and 1. The check follows without settling,
    // because a refused index starts nothing to wait for.
    screen->chooseHost(5);
    EXPECT_EQ(controls->host(), QStringLiteral("host-2")) << "an index outside the list changes nothing";
}

// The message list changes only where the messages did, so the list keeps its place.
TEST(PhoneMessageListTest, ChangesOnlyTheRowsThatChanged)
{
    PhoneMessageList list;
    // The spies watch from before the first update and are never cleared, so the counts below are
    // running totals: inserted goes 1, 2, 3 over the test.
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&list, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
    const QVariantMap a = message("a", "user", "один");
    const QVariantMap b = message("b", "assistant", "два");
    QVariantMap c = message("c", "assistant", "три");

    list.update({a, b});
    // Both messages come in as one range, hence one signal for two rows.
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(list.rowCount(), 2);
    // Newest first.
    EXPECT_EQ(list.data(list.index(0), PhoneMessageList::TextRole).toString(), QStringLiteral("два"));
    // Positions count from the oldest message while rows count from the newest, so with two
    // messages row 0 holds position 1.
    EXPECT_EQ(list.data(list.index(0), PhoneMessageList::PositionRole), 1);

    list.update({a, b});
    EXPECT_EQ(inserted.count() + removed.count() + changed.count(), 1) << "the same messages change nothing";

    list.update({a, b, c});
    ASSERT_EQ(inserted.count(), 2);
    // The arguments of rowsInserted are parent, first and last, so index 1 is the first new row.
    EXPECT_EQ(inserted.last()[1].toInt(), 0) << "a new message goes in at the newest end";

    // The item keeps its id and only its text differs, so row 0 is reported as changed in place.
    // Taking it out and putting it back would cost the view its place.
    c[QStringLiteral("text")] = QStringLiteral("три и четыре");
    list.update({a, b, c});
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.last()[0].value<QModelIndex>().row(), 0);
    EXPECT_EQ(removed.count(), 0);

    const QVariantMap z = message("z", "user", "раньше");
    list.update({z, a, b, c});
    ASSERT_EQ(inserted.count(), 3);
    // The rows before this update are c, b, a at 0, 1 and 2, so the older z is inserted at 3 and
    // none of them moves.
    EXPECT_EQ(inserted.last()[1].toInt(), 3) << "an earlier page goes in at the oldest end";

    // Even an emptied list is reached by removing rows. The reset count covers the whole test,
    // since a single model reset would make the view lose its scroll position.
    list.update({});
    EXPECT_EQ(list.rowCount(), 0);
    EXPECT_EQ(resets.count(), 0);
}

// A long reply polled again and again as it grows: its last part is redrawn and the parts
// it gains come in below it, the parts read top to bottom are the reply, and a reply
// written anew is cut afresh.
TEST(PhoneMessageListTest, ALongReplyGrowsItsLastPartAndAddsPartsBelowIt)
{
    PhoneMessageList list;
    const QVariantMap question = message("a", "user", "Напиши длинный ответ");
    QVariantMap reply = message("b", "assistant", "");
    QString text;
    list.update({question, reply});
    // These spies start after the first update, so the insertion of the question and the still
    // empty reply is not among the signals checked below.
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
    for (int poll = 0; poll < 60; ++poll) {
        // Each poll adds one line of twenty words. A one-digit poll number gives 20 × 7 + 1 = 141
        // characters and a two-digit one 161, so after sixty polls the reply has 10 × 141 + 50 ×
        // 161 = 9460, enough to be cut several times.
        for (int word = 0; word < 20; ++word)
            text += QStringLiteral("слово%1 ").arg(poll) + (word == 19 ? QStringLiteral("\n") : QString());
        reply[QStringLiteral("text")] = text;
        list.update({question, reply});
    }
    // Rows run from the newest, so the reply's first part has the highest row below the
    // question's. Starting at rowCount() - 2 skips the question, and counting down to 0 reads the
    // parts from top to bottom.
    const auto shown = [&] {
        QString parts;
        for (int row = list.rowCount() - 2; row >= 0; --row)
            parts += list.data(list.index(row), PhoneMessageList::TextRole).toString();
        return parts;
    };
    // Joining the parts must give the text back exactly, line breaks included, so a cut may
    // neither drop nor add a character.
    EXPECT_EQ(shown(), text);
    EXPECT_GT(list.rowCount(), 5);
    EXPECT_EQ(list.data(list.index(list.rowCount() - 1), PhoneMessageList::TextRole).toString(), QStringLiteral("Напиши длинный ответ"));
    for (const QList<QVariant> &rows : inserted)
        EXPECT_EQ(rows[1].toInt(), 0) << "parts come in at the bottom";
    // dataChanged carries the first and last changed index; equal rows mean that each signal
    // covers one part, never the finished parts above it.
    for (const QList<QVariant> &rows : changed)
        EXPECT_EQ(rows[0].value<QModelIndex>().row(), rows[1].value<QModelIndex>().row()) << "one part redrawn per poll";
    EXPECT_EQ(list.data(list.index(0), PhoneMessageList::LastPartRole), true);
    EXPECT_EQ(list.data(list.index(list.rowCount() - 2), PhoneMessageList::PartRole), 0);

    // This text does not continue the old one, so the earlier cuts cannot be kept: the reply
    // shrinks to one part and, with the question, two rows remain.
    reply[QStringLiteral("text")] = QStringLiteral("Короче.");
    list.update({question, reply});
    EXPECT_EQ(list.rowCount(), 2);
    EXPECT_EQ(list.data(list.index(0), PhoneMessageList::TextRole).toString(), QStringLiteral("Короче."));
}

// A row hands its card what the card draws of its message and no more: a long reply's
// every part would otherwise carry, and convert for the screen, the reply's whole text.
TEST(PhoneMessageListTest, ARowCarriesItsPartAndTheMessagesMarksButNotItsWholeText)
{
    PhoneMessageList list;
    QVariantMap reply = message("b", "assistant", "");
    reply[QStringLiteral("phase")] = QStringLiteral("final_answer");
    reply[QStringLiteral("streaming")] = true;
    reply[QStringLiteral("archive_item_id")] = QStringLiteral("archived-b");
    QString text;
    // Every line holds the word "строка", so any role that let the reply's text through would be
    // caught by searching for it. The 400 lines come to 13090 characters, which the list has to
    // cut into parts.
    for (int line = 0; line < 400; ++line)
        text += QStringLiteral("строка длинного ответа номер %1\n").arg(line);
    reply[QStringLiteral("text")] = text;
    list.update({message("a", "user", "Вопрос"), reply});
    ASSERT_GT(list.rowCount(), 3);

    // The names are checked as well as the enum values, because a QML delegate binds to roles by
    // name and a renamed one would fail only on screen.
    const QHash<int, QByteArray> roles = list.roleNames();
    for (const QByteArray &name : {QByteArrayLiteral("isUser"), QByteArrayLiteral("phase"), QByteArrayLiteral("streaming"),
                                   QByteArrayLiteral("identity"), QByteArrayLiteral("text"), QByteArrayLiteral("part"),
                                   QByteArrayLiteral("lastPart"), QByteArrayLiteral("position")})
        EXPECT_TRUE(roles.values().contains(name)) << name.constData();
    // The last row is the question, which has none of the marks set above, so the loop stops
    // before it and the checks after the loop cover it.
    for (int row = 0; row < list.rowCount() - 1; ++row) {
        const QModelIndex at = list.index(row);
        for (auto role = roles.cbegin(); role != roles.cend(); ++role) {
            if (role.key() == PhoneMessageList::TextRole)
                continue;
            const QVariant value = list.data(at, role.key());
            // toString() on a QVariant holding a map returns an empty string, which would pass the
            // search without looking inside. Maps are therefore written out as JSON, which keeps
            // Cyrillic letters as they are.
            const QString seen = value.typeId() == QMetaType::QVariantMap
                ? QString::fromUtf8(QJsonDocument::fromVariant(value).toJson())
                : value.toString();
            EXPECT_FALSE(seen.contains(QStringLiteral("строка"))) << "row " << row << " role " << role.value().constData();
        }
        EXPECT_LT(list.data(at, PhoneMessageList::TextRole).toString().size(), text.size()) << "row " << row;
        EXPECT_EQ(list.data(at, PhoneMessageList::IsUserRole), false);
        EXPECT_EQ(list.data(at, PhoneMessageList::PhaseRole), QStringLiteral("final_answer"));
        EXPECT_EQ(list.data(at, PhoneMessageList::StreamingRole), true);
        const QVariantMap identity = list.data(at, PhoneMessageList::IdentityRole).toMap();
        EXPECT_EQ(identity.value(QStringLiteral("archive_item_id")), QStringLiteral("archived-b"));
        EXPECT_EQ(identity.value(QStringLiteral("itemId")), QStringLiteral("b"));
        EXPECT_EQ(identity.value(QStringLiteral("role")), QStringLiteral("assistant"));
    }
    const QModelIndex question = list.index(list.rowCount() - 1);
    EXPECT_EQ(list.data(question, PhoneMessageList::IsUserRole), true);
    // A message without a phase gives an invalid value, whereas a missing streaming mark gives a
    // real false; the two defaults differ.
    EXPECT_FALSE(list.data(question, PhoneMessageList::PhaseRole).isValid());
    EXPECT_EQ(list.data(question, PhoneMessageList::StreamingRole), false);
}

class RemoteConsoleTest : public PhoneFixture
{
};

TEST_F(RemoteConsoleTest, ScreenLivesWhileTheLinkHoldsASessionAndTabsPickItsSection)
{
    RemoteConsole remote(link.get(), services());
    remote.setTiming(timing);
    ASSERT_NE(remote.controls(), nullptr) << "signed in: the screen is there from the start";
    ASSERT_NE(remote.screen(), nullptr);
    QVariantList tabs;
    for (const QVariant &entry : remote.destinations())
        tabs << entry.toMap()[QStringLiteral("tab")];
    EXPECT_EQ(tabs, (QVariantList{0, 1, 2, 3})) << "only the destinations this console has";
    // Tabs and sections are numbered apart: tab 1 selects section 1, tab 3 section 2 and tab 0
    // section 0, while tab 2 leaves the section alone. The order of the calls matters, since going
    // to tab 2 straight after tab 3 is what shows section 2 being kept.
    remote.setTab(1);
    EXPECT_EQ(remote.controls()->section(), 1) << "the chats are the list views' section";
    remote.setTab(3);
    EXPECT_EQ(remote.controls()->section(), 2);
    remote.setTab(2);
    EXPECT_EQ(remote.tab(), 2);
    EXPECT_EQ(remote.controls()->section(), 2) << "the settings keep the conversation's section for the way back";
    remote.setTab(5);
    EXPECT_EQ(remote.tab(), 2) << "no such destination";
    // The signal is raised directly, as the controls would to ask for the conversation; the
    // console must answer by moving both its tab and the section.
    Q_EMIT remote.controls()->showConversation();
    EXPECT_EQ(remote.tab(), 0);
    EXPECT_EQ(remote.controls()->section(), 0);
    // The opening refresh is left to finish first, so ending the session below is tested on a
    // screen at rest.
    ASSERT_TRUE(spinUntil([&] { return !remote.controls()->refreshing(); }, 20000));
    QPointer<PhoneControls> first = remote.controls();
    ASSERT_NE(first->usage(), nullptr);

    // An empty session string ends the session. The console drops its controls at once, yet the
    // old object can still be asked whether it was disposed, so its deletion must come later than
    // its disposal.
    link->setSession(QString(), QStringLiteral("phone-1"), QStringLiteral("net-1"), QStringLiteral("anna"), true);
    EXPECT_EQ(remote.controls(), nullptr);
    EXPECT_TRUE(first->disposed()) << "the screen let go of its ledger and guard";
    EXPECT_FALSE(link->accountChangeBlocked());

    // Signing in again builds new controls instead of reviving the disposed ones, and the new ones
    // begin at section 0.
    signIn(true);
    ASSERT_NE(remote.controls(), nullptr);
    EXPECT_NE(remote.controls(), first.data());
    EXPECT_EQ(remote.controls()->section(), 0);
}
