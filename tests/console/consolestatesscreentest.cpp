// The remote console where a person could get stuck or miss something: the real program on
// a private display against the stand-in relay program, read through the accessibility
// tree. A folder command the computer never takes in (it went off line) stops holding the
// screen and offers "Проверить"; the settings begin with the updates card; the computer's
// archived VS Code chats are listed; the stop's hint leaves with it when the turn ends; a
// task the computer refuses gives the person their words back; full access the computer
// does not allow is shown unavailable; the readiness badge answers the pointer and reads in
// every palette; and the program prints no QML fault. Photographs go to the build folder's
// "tests/console/screens".
#include "consoleprogram.h"
#include "studio/appearancepalette.h"

#include <QFile>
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

// A turn runs on the computer: the stop stands where the send button was, and a hand
// resting on it reads why this console cannot stop that task. The turn ends while the hand
// stays: the send button comes back, and the hint leaves with the stop instead of hanging
// over the composer.
TEST_F(ConsoleStatesScreenTest, TheStopsHintLeavesWithTheStopWhenTheTurnEnds)
{
    Json running = hostView();
    running["busy"] = true;
    ASSERT_EQ(relay.command("view " + compactJsonBytes(running)), "ok");
    console.signIn("phone-1", true);
    ASSERT_TRUE(console.start({1000, 700}));
    AccessibleScreen &screen = console.screen;
    // Where it stands once the window has laid itself out: under load the first look can
    // find it where the composer's row first put it, and the hand would rest elsewhere.
    const ScreenNode stop = screen.steady(button("Стоп"), 30000);
    ASSERT_TRUE(stop);
    EXPECT_FALSE(screen.look(button("Отправить")));

    ASSERT_TRUE(screen.hover(stop));
    const ScreenNode hint = screen.find(ScreenQuery::ofRole("tool tip"));
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint.name, QStringLiteral("У этой задачи нет доступного запроса остановки с пульта"));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-stop-hint")).isNull());

    ASSERT_EQ(relay.command("view " + compactJsonBytes(hostView())), "ok");
    const ScreenNode send = screen.find(button("Отправить"), 30000);
    ASSERT_TRUE(send);
    EXPECT_TRUE(send.rect.intersects(stop.rect)) << "the send button takes the stop's place, under the resting hand";
    EXPECT_TRUE(screen.gone(ScreenQuery::ofRole("tool tip")));
    EXPECT_FALSE(screen.look(button("Стоп")));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-stop-hint-gone")).isNull());
    expectNoQmlFaults();
}

// The computer turns a task down before it runs ("Компьютер занят"): the person reads why
// and finds what they typed back in the task field, ready to send again.
TEST_F(ConsoleStatesScreenTest, ARefusedTaskGivesThePersonTheirWordsBack)
{
    console.signIn("phone-1", true);
    ASSERT_TRUE(console.start({1000, 700}));
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.find(button("Codex готов"), 30000));
    const ScreenQuery field = ScreenQuery::of("text", "Что поручить Codex?");
    const QString task = QStringLiteral("Собери отчёт по продажам за май");
    ASSERT_TRUE(screen.typeInto(field, task));
    ASSERT_TRUE(screen.click(button("Отправить")));
    ASSERT_TRUE(spinUntil([&] { return !relay.posted("command").empty(); }, 15000));
    // The relay took it: the field empties, as for any task sent.
    ASSERT_TRUE(screen.waitFor(field, [](const ScreenNode &node) { return node.text.isEmpty(); }));

    const std::string commandId = relay.posted("command")[0].value("command_id", std::string());
    ASSERT_EQ(relay.command("advance " + QByteArray::fromStdString(commandId) + " failed Компьютер занят"), "ok");
    EXPECT_TRUE(screen.find(button("Компьютер занят"), 30000)) << "the refusal is not shown";
    EXPECT_TRUE(screen.waitFor(field, [&](const ScreenNode &node) { return node.text == task; }))
        << "the typed task is gone: «" << screen.find(field).text.toStdString() << "»";
    EXPECT_FALSE(console.photograph(QStringLiteral("console-task-refused")).isNull());
    EXPECT_EQ(relay.posted("command").size(), 1u) << "nothing is sent again by itself";
    expectNoQmlFaults();
}

// This computer's relay offers consoles no full access: the lock beside the task field is
// drawn and named as unavailable, not as an open green lock that could be switched off.
TEST_F(ConsoleStatesScreenTest, FullAccessAHostDoesNotAllowIsShownUnavailable)
{
    Json withheld = hostView();
    withheld["relay_full_access"] = false;
    ASSERT_EQ(relay.command("view " + compactJsonBytes(withheld)), "ok");
    console.signIn("phone-1", true);
    ASSERT_TRUE(console.start({1000, 700}));
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.find(button("Codex готов"), 30000));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Полный доступ недоступен на этом хосте"))));
    // The lock, whichever kind of button the bus makes of it.
    ScreenNode access;
    for (const char *role : {"toggle button", "push button", "check box"}) {
        if (!access)
            access = screen.look(ScreenQuery::of(QString::fromUtf8(role), QStringLiteral("Полный доступ недоступен на этом хосте")));
    }
    ASSERT_TRUE(access) << "the lock is not named as unavailable: " << screen.tree().toStdString();
    EXPECT_FALSE(access.has("checked"));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole(QString()).named(QStringLiteral("Полный доступ включён — выключить"))));

    // Nothing of it is green: the open lock of granted access is not drawn.
    const QImage picture = console.photograph(QStringLiteral("console-full-access-unavailable"));
    const ScreenNode frame = screen.find(ConsoleProgram::frameQuery());
    const QImage lockPicture = picture.copy(access.rect.translated(-frame.rect.topLeft())).convertToFormat(QImage::Format_RGB32);
    int green = 0;
    for (int y = 0; y < lockPicture.height(); ++y) {
        for (int x = 0; x < lockPicture.width(); ++x) {
            const QRgb colour = lockPicture.pixel(x, y);
            if (qGreen(colour) > qRed(colour) + 30 && qGreen(colour) > qBlue(colour) + 30)
                ++green;
        }
    }
    EXPECT_EQ(green, 0) << "the unavailable lock is drawn green";
    EXPECT_GT(PhotoJudge::standOut(lockPicture, lockPicture.rect()), 1.3) << "the lock is not drawn at all";
    expectNoQmlFaults();
}

namespace {

// The fixed design colours (no palette chosen) and every palette of the studio, which the
// console shares through the data folder.
std::vector<QString> everyPalette()
{
    std::vector<QString> ids{QString()};
    for (const AppearancePalette &palette : AppearancePalette::all())
        ids.push_back(palette.id);
    return ids;
}

class ReadinessBadgeInPalette : public ConsoleStatesScreenTest, public testing::WithParamInterface<QString>
{
};

} // namespace

// "Codex готов" opens the conversation's settings: as any button it shows the pointer
// resting on it and a press, and its green words read on its own fill, judged from the
// pixels in every palette; so does the green lock of full access beside the task field.
TEST_P(ReadinessBadgeInPalette, TheBadgeAndTheLockAnswerThePointerAndRead)
{
    const QString palette = GetParam();
    if (!palette.isEmpty()) {
        QFile file(console.broker.data + QStringLiteral("/appearance-v1.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"schema":1,"theme":")" + palette.toUtf8() + R"("})");
    }
    console.signIn("phone-1", true);
    ASSERT_TRUE(console.start({1000, 700}));
    AccessibleScreen &screen = console.screen;
    const ScreenNode badge = screen.find(button("Codex готов"), 30000);
    ASSERT_TRUE(badge);
    const QString name = palette.isEmpty() ? QStringLiteral("design") : palette;
    EXPECT_FALSE(console.photograph(QStringLiteral("console-badge-") + name).isNull());
    const QRect frame = screen.find(ConsoleProgram::frameQuery()).rect;
    const QPoint away = frame.topLeft() + QPoint(frame.width() / 2, frame.height() / 2);
    QStringList faults = screen.pressStates(badge, away, kConsoleScreens + "console-badge-" + name);
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole("dialog"), 1000)) << "a press let go off the badge opened its sheet";
    const ScreenNode lock = screen.find(button("Полный доступ включён — выключить"));
    faults += screen.pressStates(lock, away, kConsoleScreens + "console-lock-" + name);
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
    EXPECT_TRUE(screen.find(label(QStringLiteral("Полный доступ включён")))) << "a press let go off the lock switched it";
    expectNoQmlFaults();
}

INSTANTIATE_TEST_SUITE_P(Palettes, ReadinessBadgeInPalette, testing::ValuesIn(everyPalette()),
                         [](const testing::TestParamInfo<QString> &info) {
                             return info.param.isEmpty() ? std::string("FixedDesign") : info.param.toStdString();
                         });
