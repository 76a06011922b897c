// The remote console where a person could get stuck or miss something: the real program on
// a private display against the stand-in relay program, read through the accessibility
// tree. A folder command the computer never takes in (it went off line) stops holding the
// screen and offers "Проверить"; the settings begin with the updates card; the computer's
// archived VS Code chats are listed; and the program prints no QML fault. Photographs go to
// the build folder's "tests/console/screens".
#include "consoleprogram.h"

#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of("push button", name);
}

ScreenQuery label(const QString &text)
{
    return ScreenQuery::of("label", text);
}

// "Рабочий ПК" with its folder "site" open and a second folder "shop"; no VS Code chats of
// its own in the view.
Json hostView()
{
    return Json::parse(R"({
        "host_id": "host-1", "online": true, "codex_connected": true, "busy": false, "requests": [],
        "projects": [{"id": "p-site", "name": "site", "directory": "/home/anna/work/site", "thread_id": "th-1"},
                     {"id": "p-shop", "name": "shop", "directory": "/home/anna/work/shop", "thread_id": null}],
        "selected_id": "p-site", "thread_id": "th-1", "thread_title": "Сайт пекарни",
        "full_access": true, "relay_full_access": true, "file_transfer": true, "relay_file_transfer": true,
        "chat_attachments": true, "project_selection": true, "relay_model_selection": true,
        "security_core_required": false, "phase": "Готово", "models": [], "messages": []
    })");
}

class ConsoleStatesScreenTest : public testing::Test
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
    }
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    void expectNoQmlFaults()
    {
        const QStringList faults = console.screen.qmlWarnings();
        EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
    }

    TempDir certificates;
    RelayProcess relay;
    ConsoleProgram console{relay, certificates.path()};
};

} // namespace

// The relay takes the folder command, but the computer never takes it in. After the bounded
// wait the console lets the person go on, says the opening is unconfirmed, and "Проверить"
// looks again without sending the command a second time.
TEST_F(ConsoleStatesScreenTest, AFolderCommandTheComputerNeverTakesInLetsThePersonGoOn)
{
    console.signIn("phone-1", true);
    ASSERT_TRUE(console.start({1000, 700}));
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.find(button("Codex готов"), 30000));

    ASSERT_TRUE(screen.click(ScreenQuery::of("list item", "shop")));
    ASSERT_TRUE(spinUntil([&] { return !relay.posted("command").empty(); }, 15000));
    EXPECT_TRUE(screen.find(button("Выберите чат")));
    const QString unconfirmed = QStringLiteral("Открытие папки не подтверждено: компьютер не принял команду в работу. "
                                               "Проверьте состояние без повторной отправки.");
    ASSERT_TRUE(screen.find(button(unconfirmed), 120000));
    const ScreenNode check = screen.find(button("Проверить"));
    ASSERT_TRUE(check);
    EXPECT_FALSE(console.photograph(QStringLiteral("console-folder-unconfirmed")).isNull());

    // The computer comes back and opens the folder; "Проверить" looks and finds it open.
    const std::string commandId = relay.posted("command")[0].value("command_id", std::string());
    ASSERT_EQ(relay.command("advance " + QByteArray::fromStdString(commandId) + " completed"), "ok");
    ASSERT_TRUE(screen.click(check));
    EXPECT_TRUE(screen.gone(button(unconfirmed)));
    EXPECT_TRUE(screen.gone(button("Проверить")));
    EXPECT_EQ(relay.posted("command").size(), 1u) << "nothing is sent again";
    // The account is free again: the settings do not hold sign-out back.
    ASSERT_TRUE(screen.click(button("Аккаунт VELMIRAN")));
    const ScreenNode leave = screen.find(button("Выйти"));
    ASSERT_TRUE(leave);
    EXPECT_TRUE(leave.has(QStringLiteral("enabled"))) << "sign-out is held back";
    EXPECT_FALSE(screen.look(label(QStringLiteral("Смена аккаунта доступна после завершения задачи.")), 3000));
    expectNoQmlFaults();
}

// The settings destination starts with the updates card, as every settings column does; the
// Чаты destination lists the chats the computer archived on the relay, which its own view
// does not carry.
TEST_F(ConsoleStatesScreenTest, TheSettingsBeginWithUpdatesAndTheChatsCarryTheArchivedOnes)
{
    const Json archived = Json{{"host_id", "host-1"},
                               {"thread_id", "vs-old"},
                               {"title", "Старый отчёт"},
                               {"messages", Json::array({Json{{"role", "user"}, {"text", "Собери отчёт"}},
                                                         Json{{"role", "assistant"}, {"text", "Отчёт собран."}}})}};
    ASSERT_EQ(relay.command("vscode-chat " + compactJsonBytes(archived)), "ok");
    console.signIn("phone-1", true);
    ASSERT_TRUE(console.start({1000, 700}));
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.find(button("Codex готов"), 30000));

    ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", "Чаты")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("list item", "Старый отчёт"), 30000));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-chats-archived")).isNull());

    ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", "Настройки")));
    const ScreenNode updates = screen.find(label(QStringLiteral("Обновления приложения")));
    ASSERT_TRUE(updates);
    const ScreenNode account = screen.find(label(QStringLiteral("Аккаунт Codex")));
    ASSERT_TRUE(account);
    EXPECT_LT(updates.rect.top(), account.rect.top()) << "the updates card comes first";
    EXPECT_FALSE(console.photograph(QStringLiteral("console-settings-updates")).isNull());
    expectNoQmlFaults();
}
