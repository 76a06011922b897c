// The remote console's VS Code chats as a person meets them: the real program on a private
// display against the stand-in relay program, which publishes the computer "Рабочий ПК"
// with two VS Code chats and holds the finished history upload of one of them (130
// messages). The Чаты destination lists and searches them; a chat's whole history is read
// through the relay and paged back to its first message; "Вся переписка" beside the
// conversation opens the same history, and "Продолжить в Тессари" asks the computer to open
// the chat. Photographs go to the build folder's "tests/console/screens".
#include "consoleprogram.h"

#include <QRegularExpression>

#include <set>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kCafe = QStringLiteral("Сайт кафе");
const QString kLetter = QStringLiteral("Письмо поставщику");
const QString kHistory = QStringLiteral("Полная сохранённая переписка · 130 сообщений");
const QString kSearch = QStringLiteral("Поиск чатов");
const char *kCafeProject = "vscode-1f0c2a8a5e1a4b49b3fbd3b3a1c1f2d0e6d4c3b2a1908f7e6d5c4b3a29180706";

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of("push button", name);
}

ScreenQuery label(const QString &text)
{
    return ScreenQuery::of("label", text);
}

ScreenQuery item(const QString &name)
{
    return ScreenQuery::of("list item", name);
}

QString messageText(int number)
{
    static const char *asks[] = {"поправь шапку сайта", "добавь фото витрины", "проверь ссылки в меню",
                                 "сделай форму заказа торта"};
    static const char *answers[] = {"Шапка исправлена, логотип теперь по центру.",
                                    "Фото добавлены в раздел «Витрина».", "Все ссылки меню открываются.",
                                    "Форма заказа готова и отправляет письмо."};
    const char *text = number % 2 ? asks[(number / 2) % 4] : answers[(number / 2 - 1) % 4];
    return QStringLiteral("Сообщение %1: %2").arg(number).arg(QString::fromUtf8(text));
}

// The computer's view: Codex idle, one folder of its own and two chats from VS Code.
Json hostView()
{
    Json view = Json::parse(R"({
        "host_id": "host-1", "online": true, "codex_connected": true, "busy": false, "requests": [],
        "projects": [{"id": "p-site", "name": "site", "directory": "/home/anna/work/site", "thread_id": "th-1"}],
        "selected_id": "p-site", "thread_id": "th-1", "thread_title": "Сайт пекарни",
        "full_access": true, "relay_full_access": true, "file_transfer": true, "relay_file_transfer": true,
        "chat_attachments": true, "project_selection": true, "relay_model_selection": true,
        "security_core_required": false, "phase": "Готово", "models": [], "messages": [],
        "vscode_checked_at": "2023-11-14T22:13:20Z"
    })");
    Json cafe = Json::object();
    cafe["id"] = "vs-cafe";
    cafe["project_id"] = kCafeProject;
    cafe["name"] = kCafe.toStdString();
    cafe["directory"] = "/home/anna/work/cafe";
    cafe["can_continue"] = true;
    cafe["archived"] = false;
    cafe["last_turn_status"] = "completed";
    cafe["updated_at"] = 1700000000;
    cafe["messages"] = Json::array({Json{{"role", "assistant"}, {"text", messageText(130).toStdString()}}});
    Json letter = Json::object();
    letter["id"] = "vs-letter";
    letter["project_id"] = "vscode-2a";
    letter["name"] = kLetter.toStdString();
    letter["directory"] = "/home/anna/work/letters";
    letter["can_continue"] = true;
    letter["archived"] = false;
    letter["last_turn_status"] = "inProgress";
    letter["messages"] = Json::array({Json{{"role", "user"}, {"text", "Напиши поставщику муки"}}});
    view["vscode_chats"] = Json::array({cafe, letter});
    return view;
}

// The cafe chat's history as its finished upload left it on the relay.
Json cafeUpload()
{
    Json messages = Json::array();
    for (int number = 1; number <= 130; ++number) {
        Json message = Json{{"role", number % 2 ? "user" : "assistant"}, {"text", messageText(number).toStdString()}};
        if (!(number % 2))
            message["phase"] = "final_answer";
        messages.push_back(message);
    }
    return Json{{"host_id", "host-1"}, {"thread_id", "vs-cafe"}, {"title", kCafe.toStdString()}, {"messages", messages}};
}

std::set<int> shownMessages(AccessibleScreen &screen)
{
    static const QRegularExpression number(QStringLiteral("^Сообщение (\\d+):"));
    std::set<int> numbers;
    for (const ScreenNode &node : screen.all(ScreenQuery::ofRole("panel"))) {
        const QRegularExpressionMatch match = number.match(node.description);
        if (match.hasMatch())
            numbers.insert(match.captured(1).toInt());
    }
    return numbers;
}

class ConsoleChatsScreenTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(relay.start(certificates.path()));
        qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
        ASSERT_TRUE(console.startBroker());
        ASSERT_EQ(relay.command("user anna " + kConsolePassword.toUtf8()), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("phone-1", "Пульт на компьютере", "phone", true))), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("host-1", "Рабочий ПК", "host", true, true))), "ok");
        ASSERT_EQ(relay.command("view " + compactJsonBytes(hostView())), "ok");
        ASSERT_EQ(relay.command("vscode-chat " + compactJsonBytes(cafeUpload())), "ok");
        console.signIn("phone-1", true);
        ASSERT_TRUE(console.start({1000, 760}));
        ASSERT_TRUE(console.screen.find(button("Codex готов"), 30000));
    }
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    // Scrolls the reader back to the chat's first message, noting every message that came by.
    std::set<int> pageBackToTheStart(const QString &photograph)
    {
        AccessibleScreen &screen = console.screen;
        std::set<int> seen;
        const ScreenNode list = screen.find(ScreenQuery::ofRole("list").named(QStringLiteral("Переписка")));
        if (!list)
            return seen;
        bool photographed = false;
        for (int round = 0; round < 120 && !screen.look(label(QStringLiteral("Начало разговора"))); ++round) {
            const std::set<int> now = shownMessages(screen);
            seen.insert(now.begin(), now.end());
            if (!photographed && !now.empty() && *now.begin() < 91) {
                console.photograph(photograph);
                photographed = true;
            }
            screen.wheel(list.centre(), -5);
        }
        const std::set<int> last = shownMessages(screen);
        seen.insert(last.begin(), last.end());
        return seen;
    }

    TempDir certificates;
    RelayProcess relay;
    ConsoleProgram console{relay, certificates.path()};
};

} // namespace

// The Чаты destination: the computer's chats, searched by name and by the text of their
// last messages; a chat's whole history comes through the relay, page by page back to its
// first message.
TEST_F(ConsoleChatsScreenTest, TheChatsDestinationListsSearchesAndReadsTheComputersChats)
{
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", "Чаты")));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Чаты Codex в VS Code"))));
    ASSERT_TRUE(screen.find(item(kLetter)));
    EXPECT_TRUE(screen.find(item(kCafe)));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Последний записанный ход: был в работе")).in(item(kLetter))));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-chats")).isNull());

    ASSERT_TRUE(screen.typeInto(ScreenQuery::of("text", kSearch), QStringLiteral("  МУКИ ")));
    ASSERT_TRUE(screen.gone(item(kCafe)));
    EXPECT_TRUE(screen.find(item(kLetter)));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-chats-search")).isNull());
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of("text", kSearch), QStringLiteral("кафе")));
    ASSERT_TRUE(screen.gone(item(kLetter)));

    ASSERT_TRUE(screen.click(item(kCafe)));
    ASSERT_TRUE(screen.find(label(kHistory), 20000));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole("panel").described(messageText(130))));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-chat-history")).isNull());
    const std::set<int> seen = pageBackToTheStart(QStringLiteral("console-chat-history-paging"));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Начало разговора"))));
    for (const auto &[from, to] : std::vector<std::pair<int, int>>{{91, 130}, {51, 90}, {11, 50}, {1, 10}})
        EXPECT_NE(seen.lower_bound(from), seen.upper_bound(to)) << "nothing of " << from << "–" << to << " came";
    EXPECT_TRUE(seen.count(1));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-chat-history-start")).isNull());

    ASSERT_TRUE(screen.key("Escape"));
    ASSERT_TRUE(screen.gone(label(kHistory)));
    EXPECT_TRUE(screen.find(item(kCafe)));
    EXPECT_TRUE(relay.posted("command").empty()) << "reading asks the computer for nothing";
}

// "Вся переписка" beside the conversation opens the chat's history; "Продолжить в Тессари"
// there asks the computer to open the chat.
TEST_F(ConsoleChatsScreenTest, TheChatListsWholeHistoryContinuesTheChatOnTheComputer)
{
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.click(button(QStringLiteral("Вся переписка")).in(item(kCafe))));
    ASSERT_TRUE(screen.find(label(kHistory), 20000));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole("panel").described(messageText(130))));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-sidebar-history")).isNull());

    ASSERT_TRUE(screen.click(button(QStringLiteral("Продолжить в Тессари"))));
    ASSERT_TRUE(spinUntil([&] { return !relay.posted("command").empty(); }, 15000));
    const Json posted = relay.posted("command").front();
    EXPECT_EQ(posted.value("project_id", Json()), Json(kCafeProject)) << posted.dump();
}
