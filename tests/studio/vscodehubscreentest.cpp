// The VS Code chats of this computer as a person meets them in the studio hub: the real
// program on its own display with the scripted fake agent, whose thread list holds two VS
// Code chats (and one conversation of the studio's own, never listed) and whose profile
// folder holds their session journals. The chat list's search and refresh, a chat's whole
// history read through the offline worker and paged back to its start, and "Продолжить в
// Тессари" with the folder question; what the agent received is read from its log.

#include "vscodecafechat.h"
#include "hubscreen.h"
#include "runsync.h"

#include <QRegularExpression>

#include <set>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kCafe = QStringLiteral("Сайт кафе");
const QString kLetter = QStringLiteral("Письмо поставщику");
const QString kHistory = QStringLiteral("Полная сохранённая переписка · 120 сообщений");
const QString kSearch = QStringLiteral("Найти чат или папку");

Json listed(const char *id, const QString &folder, const QString &name, const char *originator, const QString &journal)
{
    return Json{{"id", id},
                {"cwd", folder.toStdString()},
                {"name", name.toStdString()},
                {"preview", nullptr},
                {"updatedAt", 1700000000},
                {"originator", originator},
                {"source", "vscode"},
                {"path", journal.toStdString()}};
}

ScreenQuery chat(const QString &title)
{
    return ScreenQuery::of(QStringLiteral("list item"), title);
}

ScreenQuery message(const QString &text)
{
    return ScreenQuery::ofRole(QStringLiteral("panel")).described(text);
}

// The numbers of the reader's messages on screen ("Сообщение N: …").
std::set<int> shownMessages(AccessibleScreen &screen)
{
    static const QRegularExpression number(QStringLiteral("^Сообщение (\\d+):"));
    std::set<int> numbers;
    for (const ScreenNode &node : screen.all(ScreenQuery::ofRole(QStringLiteral("panel")))) {
        const QRegularExpressionMatch match = number.match(node.description);
        if (match.hasMatch())
            numbers.insert(match.captured(1).toInt());
    }
    return numbers;
}

QStringList shownChats(AccessibleScreen &screen)
{
    QStringList names;
    for (const ScreenNode &node : screen.all(ScreenQuery::ofRole(QStringLiteral("list item"))))
        names << node.name;
    return names;
}

// The hub over the fake agent with two VS Code chats in a project root of this computer.
class VscodeHub : public HubScreen
{
public:
    VscodeHub()
    {
        const QString codexHome = dir.file("codex");
        cafe = dir.file("work/cafe");
        letters = dir.file("work/letters");
        for (const QString &folder : {codexHome + "/sessions", cafe, letters})
            QDir().mkpath(folder);
        environment.insert("CODEX_HOME", codexHome);
        environment.insert("TESSARY_PROJECT_ROOTS", dir.file("work"));
        Json rules = Json::array();
        const Json list = Json{{"data", Json::array({listed("vs-cafe", cafe, kCafe, "codex_vscode", journal("vs-cafe")),
                                                     listed("vs-letter", letters, kLetter, "codex_vscode",
                                                            journal("vs-letter")),
                                                     // The studio's own conversation: never a VS Code chat.
                                                     listed("own-notes", dir.file("work/notes"),
                                                            QStringLiteral("Заметки студии"), "ai_tessary",
                                                            journal("own-notes"))})},
                               {"nextCursor", nullptr}};
        const Json thread = cafeChatThread(cafe, journal("vs-cafe"));
        // Each listing waits while the test holds the catalogue back (the gate is open
        // unless a test removes it).
        dir.write("catalogue-open", "");
        rules.push_back(rule("thread/list", Json::array({Json{{"waitForFile", gate().toStdString()}, {"ms", 120000}},
                                                         answerWith(list)})));
        rules.push_back(rule("thread/read", Json::array({answerWith(Json{{"thread", thread}})})));
        rules.push_back(rule("thread/resume", Json::array({answerWith(Json{{"thread", thread}, {"model", "gpt-b"},
                                                                           {"reasoningEffort", "low"}})})));
        for (const Json &signedIn : signedInHubRules())
            rules.push_back(signedIn);
        fakeAgent(rules);
    }

    // The requests of `method` the agent received, in order.
    std::vector<Json> requests(const char *method) const
    {
        std::vector<Json> found;
        QFile file(dir.file("agent.log"));
        if (!file.open(QIODevice::ReadOnly))
            return found;
        while (!file.atEnd()) {
            const Json record = Json::parse(file.readLine().toStdString(), nullptr, false);
            if (!record.is_object() || !record.contains("received"))
                continue;
            const Json line = Json::parse(record["received"].get<std::string>(), nullptr, false);
            if (line.is_object() && line.value("method", "") == method)
                found.push_back(line);
        }
        return found;
    }

    // While this file is missing the agent holds every listing of the chats back.
    QString gate() const { return dir.file("catalogue-open"); }

    QString cafe;
    QString letters;

private:
    // Each chat's session journal ends with a finished task: VS Code is done with it.
    QString journal(const QString &thread)
    {
        const QString relative = "codex/sessions/2026/12/14/rollout-2026-12-14T13-06-04-" + thread + ".jsonl";
        if (!QFile::exists(dir.file(relative)))
            dir.write(relative, sessionJournalLine("session_meta", Json{{"id", thread.toStdString()},
                                                                 {"originator", "codex_vscode"}, {"source", "vscode"}})
                                    + sessionJournalLine("event_msg", Json{{"type", "task_started"}, {"turn_id", "turn"}})
                                    + sessionJournalLine("event_msg", Json{{"type", "task_complete"}, {"turn_id", "turn"}}));
        return dir.file(relative);
    }
};

} // namespace

// The chat list beside the dialog holds this computer's VS Code chats as soon as the agent
// is connected; its search finds a chat by its name or its folder, and its refresh asks
// the agent again.
TEST(VscodeHubScreen, TheChatListHoldsTheVscodeChatsAndItsSearchFindsThem)
{
    VscodeHub hub;
    ASSERT_TRUE(hub.open());
    ASSERT_TRUE(hub.resize(1200, 760));
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(chat(kLetter), 20000));
    EXPECT_EQ(shownChats(screen), (QStringList{kCafe, kLetter}));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Вся переписка")).in(chat(kCafe))));
    hub.photograph(QStringLiteral("vscode-chats"));

    // Capitals and spaces around: the name's word finds its chat.
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), kSearch), QStringLiteral("  ПИСЬМО ")));
    ASSERT_TRUE(screen.gone(chat(kCafe)));
    EXPECT_EQ(shownChats(screen), QStringList{kLetter});
    hub.photograph(QStringLiteral("vscode-chats-search"));
    // And a part of the folder.
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), kSearch), QStringLiteral("work/cafe")));
    ASSERT_TRUE(screen.find(chat(kCafe)));
    EXPECT_EQ(shownChats(screen), QStringList{kCafe});
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), kSearch), QStringLiteral("нет такого")));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Чаты не найдены"))));
    EXPECT_TRUE(shownChats(screen).isEmpty());
    // The folder they share brings both back.
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), kSearch), QStringLiteral("/work/")));
    ASSERT_TRUE(screen.find(chat(kLetter)));
    EXPECT_EQ(shownChats(screen), (QStringList{kCafe, kLetter}));

    const std::size_t listings = hub.requests("thread/list").size();
    ASSERT_GE(listings, 1u);
    ASSERT_TRUE(screen.click(button(QStringLiteral("Обновить список чатов"))));
    QElapsedTimer waited;
    waited.start();
    while (hub.requests("thread/list").size() <= listings && waited.elapsed() < 10000)
        QThread::msleep(50);
    EXPECT_GT(hub.requests("thread/list").size(), listings);
    EXPECT_EQ(hub.requests("thread/list").back()["params"]["sourceKinds"], Json::array({"vscode"}));
    EXPECT_TRUE(screen.find(chat(kCafe)));
}

// The darkest pixel of a control: its label's ink, which a disabled control shows faded.
int darkest(AccessibleScreen &screen, const ScreenNode &node)
{
    const QImage picture = screen.photograph(node.rect, kHubScreens + QStringLiteral("vscode-settings-refresh-button.png"));
    int least = 255;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            least = std::min(least, qGray(picture.pixel(x, y)));
    return least;
}

// The settings page's section of VS Code chats lists them too, and "Обновить чаты VS Code"
// asks the agent for them again: while the agent holds that listing back, the page waits
// for it and the button stands faded, out of use.
TEST(VscodeHubScreen, TheSettingsSectionAsksTheAgentForTheChatsAgain)
{
    VscodeHub hub;
    ASSERT_TRUE(hub.open());
    ASSERT_TRUE(hub.resize(1200, 760));
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(chat(kLetter), 20000));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Чаты VS Code"))));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Поиск чатов")), 20000));
    const ScreenQuery refresh = button(QStringLiteral("Обновить чаты VS Code"));
    const ScreenNode shown = screen.reveal(refresh, screen.find(ScreenQuery::of(QStringLiteral("frame"), kHubTitle)).rect);
    ASSERT_TRUE(shown);
    hub.photograph(QStringLiteral("vscode-settings-section"));
    // (Qt 6.4 tells a screen reader nothing of a disabled button: the faded label shows it.)
    const int ready = darkest(screen, shown);

    // The catalogue also refreshes on its own every few seconds, and a press that meets
    // such a listing under way joins it and asks nothing: the press is tried again until
    // it is the one that asked.
    bool held = false;
    std::size_t before = 0;
    for (int attempt = 0; attempt < 5 && !held; ++attempt) {
        before = hub.requests("thread/list").size();
        ASSERT_TRUE(QFile::remove(hub.gate()));
        ASSERT_TRUE(screen.click(shown));
        held = spinUntil([&] { return darkest(screen, shown) > ready + 40; }, 10000);
        if (held)
            hub.photograph(QStringLiteral("vscode-settings-refreshing"));
        hub.dir.write("catalogue-open", "");
        ASSERT_TRUE(spinUntil([&] { return darkest(screen, shown) <= ready + 10; }, 30000)) << "the button stays faded";
    }
    ASSERT_TRUE(held) << "the press never asked the agent";
    const std::vector<Json> listings = hub.requests("thread/list");
    ASSERT_GT(listings.size(), before);
    EXPECT_EQ(listings.back()["params"]["sourceKinds"], Json::array({"vscode"}));
    EXPECT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Поиск чатов"))));
}

// "Вся переписка" covers the window with the chat's whole history, read here through the
// offline worker: the newest messages first, older pages as the person scrolls back, to
// the first message; "Продолжить в Тессари" asks for the folder, and once answered the
// page closes and the chat is the open conversation, resumed by the agent.
TEST(VscodeHubScreen, TheHistoryPagesBackThroughALongChatAndContinuesIt)
{
    VscodeHub hub;
    ASSERT_TRUE(hub.open());
    ASSERT_TRUE(hub.resize(1200, 760));
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.click(button(QStringLiteral("Вся переписка")).in(chat(kCafe)), 1));
    ASSERT_TRUE(screen.find(label(kHistory), 20000));
    ASSERT_TRUE(screen.find(message(QStringLiteral("Сообщение 120: Форма заказа готова и отправляет письмо."))));
    EXPECT_FALSE(screen.look(label(QStringLiteral("Начало разговора"))));
    hub.photograph(QStringLiteral("vscode-history-newest"));

    const ScreenNode list = screen.find(ScreenQuery::ofRole(QStringLiteral("list")).named(QStringLiteral("Переписка")));
    ASSERT_TRUE(list);
    std::set<int> seen;
    bool photographed = false;
    for (int round = 0; round < 120 && !screen.look(label(QStringLiteral("Начало разговора"))); ++round) {
        const std::set<int> now = shownMessages(screen);
        seen.insert(now.begin(), now.end());
        if (!photographed && !now.empty() && *now.begin() < 61) {
            hub.photograph(QStringLiteral("vscode-history-paging"));
            photographed = true;
        }
        screen.wheel(list.centre(), -5);
    }
    ASSERT_TRUE(screen.find(label(QStringLiteral("Начало разговора"))));
    const std::set<int> first = shownMessages(screen);
    seen.insert(first.begin(), first.end());
    EXPECT_TRUE(first.count(1));
    // Every part of the chat came by on the way back.
    for (const auto &[from, to] : std::vector<std::pair<int, int>>{{81, 120}, {41, 80}, {1, 40}})
        EXPECT_NE(seen.lower_bound(from), seen.upper_bound(to)) << "nothing of " << from << "–" << to << " came";
    hub.photograph(QStringLiteral("vscode-history-start"));
    // Reading starts nothing on this computer's agent.
    EXPECT_TRUE(hub.requests("thread/resume").empty());

    ASSERT_TRUE(screen.click(button(QStringLiteral("Продолжить в Тессари"))));
    const ScreenQuery question = dialog(QStringLiteral("Открыть исходный чат?"));
    ASSERT_TRUE(screen.find(question));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Открываем исходный чат…"))));
    hub.photograph(QStringLiteral("vscode-history-continue-question"));
    ASSERT_TRUE(screen.click(hub.steady(button(QStringLiteral("Открыть чат")).in(question))));

    ASSERT_TRUE(screen.gone(label(kHistory), 20000));
    ASSERT_TRUE(screen.waitFor(chat(kCafe), [](const ScreenNode &node) { return node.has("selected"); }));
    const std::vector<Json> resumed = hub.requests("thread/resume");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0]["params"]["threadId"], "vs-cafe");
    EXPECT_EQ(resumed[0]["params"]["cwd"], hub.cafe.toStdString());
    hub.photograph(QStringLiteral("vscode-continued"));
}

// Escape takes the person back from the history to the hub as it was; nothing continued.
TEST(VscodeHubScreen, EscapeLeavesTheHistoryWithoutContinuing)
{
    VscodeHub hub;
    ASSERT_TRUE(hub.open());
    ASSERT_TRUE(hub.resize(760, 700));
    AccessibleScreen &screen = hub.screen;
    // A narrow window keeps the chat list in its drawer.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Список чатов"))));
    ASSERT_TRUE(screen.click(hub.steady(button(QStringLiteral("Вся переписка")).in(chat(kCafe)))));
    ASSERT_TRUE(screen.find(label(kHistory), 20000));
    hub.photograph(QStringLiteral("vscode-history-narrow"));
    ASSERT_TRUE(screen.key(QStringLiteral("Escape")));
    ASSERT_TRUE(screen.gone(label(kHistory)));
    const ScreenNode stays = screen.find(chat(kCafe));
    ASSERT_TRUE(stays);
    EXPECT_FALSE(stays.has("selected"));
    EXPECT_TRUE(hub.requests("thread/resume").empty());
}
