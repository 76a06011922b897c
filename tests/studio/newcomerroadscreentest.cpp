// A newcomer's first run, as `make run` starts the program: an empty data folder and home,
// no relay, broker or agent started by hand. The program brings up this computer's
// security broker and relay itself, finds the real Codex agent shipped beside it (offline:
// its model provider is our stand-in endpoint on 127.0.0.1), and leads through the
// first-run choice, the device-setup wizard (registration, this computer's permissions,
// "Ваш AI") into the hub, where a task is answered. Closing the window stops the broker
// and the relay; a restart goes straight to the hub, signed in again by the remembered
// session. Everything is done through the accessibility tree, as a person would, and each
// step is photographed.

#include "hubscreen.h"
#include "modelprogram.h"
#include "offlinecodexhome.h"
#include "relayrows.h"
#include "runsync.h"

#include "common/json.h"

#include <QFile>
#include <QLocalSocket>
#include <QTcpSocket>

using namespace tessary;
using namespace tessary::test;

namespace {

constexpr int kAgentMs = 60000;
const QString kUser = QStringLiteral("mila_newcomer");
const QString kPassword = QStringLiteral("Надёжный пароль 7");

ScreenQuery bar(const QString &title)
{
    return ScreenQuery::of(QStringLiteral("tool bar"), title);
}

ScreenQuery card(const QString &kind)
{
    return ScreenQuery::ofRole(QStringLiteral("panel")).named(kind);
}

bool relayListens(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(2000);
}

bool brokerListens(const QString &security)
{
    QLocalSocket socket;
    socket.connectToServer(security + QStringLiteral("/broker.sock"));
    return socket.waitForConnected(2000);
}

Json readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class NewcomerRoad : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(QStringLiteral(TESSARY_BUNDLED_RUNTIME)).isDir())
            << "the build lays the Codex agent out beside the program (`make`)";
        ASSERT_NE(model.port, 0);
        port = HubScreen::unusedPort();
        environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"TESSARY_CODEX_BIN", "TESSARY_AUTOCONNECT", "OPENAI_API_KEY", "CODEX_API_KEY",
                                 "SSL_CERT_FILE", "SSL_CERT_DIR", "FAKE_AGENT_SCENARIO", "FAKE_AGENT_LOG"})
            environment.remove(QString::fromLatin1(name));
        environment.insert("TESSARY_DATA_DIR", dir.file("data"));
        environment.insert("HOME", dir.path());
        environment.insert("XDG_CONFIG_HOME", dir.file("config"));
        environment.insert("CODEX_HOME", codexHome.path());
        // This computer's own relay, on a port of this test's own.
        environment.insert("TESSARY_RELAY_URL", QStringLiteral("https://127.0.0.1:%1/tessary/").arg(port));
        environment.insert("PATH", kHubStandins + ":" + environment.value("PATH"));
    }

    bool start(const QString &title)
    {
        if (!screen.start(kHubProgram, {}, QStringLiteral("tessary"), environment))
            return false;
        return bool(screen.find(ScreenQuery::of(QStringLiteral("frame"), title), 30000));
    }

    void stop()
    {
        screen.program().terminate();
        if (!screen.program().waitForFinished(15000))
            screen.program().kill();
        screen.program().waitForFinished(5000);
    }

    QRect frame(const QString &title = kHubTitle) { return screen.find(ScreenQuery::of(QStringLiteral("frame"), title)).rect; }
    // The hub's part below its own bars, where a control can be reached.
    QRect page()
    {
        QRect within = frame();
        within.setTop(within.top() + 110);
        return within;
    }
    ScreenNode reveal(const QString &role, const QString &name) { return screen.reveal(ScreenQuery::of(role, name), page()); }

    void photograph(const QString &name, const QString &title = kHubTitle)
    {
        QThread::msleep(400);
        EXPECT_FALSE(screen.photograph(frame(title), kHubScreens + QStringLiteral("newcomer-") + name + QStringLiteral(".png")).isNull())
            << name.toStdString();
    }

    QString data(const QString &relative) const { return dir.file(QStringLiteral("data/") + relative); }

    ModelProgram model{{"--text", "Готово: список покупок лежит в файле shopping.md."}};
    OfflineCodexHome codexHome{model.port};
    TempDir dir;
    quint16 port = 0;
    QProcessEnvironment environment;
    AccessibleScreen screen{QSize(1280, 900)};
};

} // namespace

TEST_F(NewcomerRoad, MakeRunLeadsFromAnEmptyHomeThroughSetupToAnAnsweredTaskAndBackSignedIn)
{
    // The first-run choice: the language, then this computer as the assistant.
    ASSERT_TRUE(start(QStringLiteral("Тессари")));
    photograph("1-first-run", QStringLiteral("Тессари"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Продолжить на русском"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Настроить этого помощника"))));

    // The wizard: the broker and the relay already run, started by the program itself.
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("frame"), kHubTitle), 30000));
    ASSERT_TRUE(screen.find(bar(QStringLiteral("1 из 3 · Аккаунт и устройство"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Вход ещё не выполнен"))));
    EXPECT_TRUE(relayListens(port)) << "the program started this computer's relay";
    EXPECT_TRUE(brokerListens(data("security-v1"))) << "the program started the security broker";
    photograph("2-wizard-signed-out");

    // Registration on the network page over the wizard.
    // The page opens at its sign-in and registration form.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Войти или создать аккаунт"))));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QString(), QStringLiteral("Регистрация")))) << "the form is in view";
    EXPECT_TRUE(screen.reveal(label(QStringLiteral("Вход через Google ещё не настроен владельцем сервиса. "
                                                   "Доступен вход по логину и паролю.")),
                              page()))
        << "this computer's relay offers the password only";
    EXPECT_FALSE(screen.look(button(QStringLiteral("Проверить результат входа"))))
        << "no browser sign-in is under way";
    // The update check works inside the wizard too; a build without an update key says so.
    ASSERT_TRUE(screen.click(screen.reveal(button(QStringLiteral("Проверить обновления")), page())));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Проверка обновлений не выполнялась")), 30000))
        << "the card has the profile's controller in the wizard";
    EXPECT_TRUE(screen.find(label(QStringLiteral("Эта сборка не принимает обновления.")), 30000))
        << "a build without an update key says that it takes none";
    ASSERT_TRUE(screen.click(reveal(QString(), QStringLiteral("Регистрация"))));
    const auto typeRevealed = [&](const ScreenQuery &field, const QString &text) {
        screen.reveal(field, page());
        return screen.typeInto(field, text);
    };
    ASSERT_TRUE(typeRevealed(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Имя аккаунта")), kUser));
    // (Qt gives a password field no accessible name: the first is the password, the second
    // its repetition.)
    ASSERT_TRUE(typeRevealed(ScreenQuery::ofRole(QStringLiteral("password text")).at(0), kPassword));
    ASSERT_TRUE(typeRevealed(ScreenQuery::ofRole(QStringLiteral("password text")).at(1), kPassword));
    photograph("3-registration");
    ASSERT_TRUE(screen.click(reveal(QStringLiteral("push button"), QStringLiteral("Создать аккаунт"))));
    // Registered and signed in: the form gives way to the account, this computer the first
    // device of its new network. The page keeps its place, so what follows is scrolled to.
    ASSERT_TRUE(screen.gone(button(QStringLiteral("Создать аккаунт")), 45000)) << "the registration went through";
    // The host line reads "Пульт выключен" until the host channel is open.
    const ScreenQuery hostLine = ScreenQuery::ofRole(QStringLiteral("label")).containing(QStringLiteral("Пульт в"));
    const auto hostOn = [](const ScreenNode &node) { return node.name == QStringLiteral("Пульт включён. Телефон может давать задачи."); };
    ASSERT_TRUE(screen.reveal(hostLine, page()));
    ASSERT_TRUE(screen.waitFor(hostLine, hostOn, 45000));
    EXPECT_TRUE(reveal(QStringLiteral("label"), QStringLiteral("Мой компьютер · это устройство")));
    EXPECT_TRUE(reveal(QStringLiteral("label"), QStringLiteral("Аккаунт: %1\n1 устройств").arg(kUser)));
    photograph("4-signed-in");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Назад"))));

    // Page 1 is ready, page 2 shows this computer's grants.
    ASSERT_TRUE(screen.find(label(QStringLiteral("Устройство подключено к вашей сети")), 30000));
    photograph("5-wizard-ready");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Продолжить к разрешениям"))));
    ASSERT_TRUE(screen.find(bar(QStringLiteral("2 из 3 · Разрешения компьютера"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Доступ к этому компьютеру"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством."))));
    photograph("6-permissions");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Продолжить к AI"))));

    // Page 3: the shipped agent, then the first conversation.
    ASSERT_TRUE(screen.find(bar(QStringLiteral("3 из 3 · Ваш AI"))));
    if (screen.look(button(QStringLiteral("Подключить помощника")), 3000)) {
        ASSERT_TRUE(screen.click(button(QStringLiteral("Подключить помощника"))));
    }
    ASSERT_TRUE(screen.find(label(QStringLiteral("Помощник подключён")), kAgentMs));
    photograph("7-your-ai");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Открыть разговор"))));

    // The hub, and a task answered by the real agent.
    ASSERT_TRUE(screen.find(button(QStringLiteral("Новая идея")), 30000));
    photograph("8-hub");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Новая идея"))));
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Название идеи")),
                                QStringLiteral("Список покупок")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Создать проект"))));
    ASSERT_TRUE(screen.typeInto(taskField(), QStringLiteral("Составь список покупок на неделю")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    ASSERT_TRUE(screen.find(card(QStringLiteral("Итоговый ответ"))
                                .described(QStringLiteral("Готово: список покупок лежит в файле shopping.md.")),
                            kAgentMs));
    photograph("9-task-answered");

    // The settings say what is true of the agent on line: its provider of its own keeps no
    // limits (no failure, no call to connect it), and the "Чаты" tab lists this computer's
    // VS Code chats without a failure line.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Настройки помощника"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Подключение Codex и модель для ваших проектов.")), 30000));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Остаток для этого лимита не сообщён")), 30000));
    // The agent names its one limit by its id.
    EXPECT_TRUE(screen.find(label(QStringLiteral("codex"))));
    EXPECT_FALSE(screen.look(label(QStringLiteral("Не удалось обновить лимиты Codex")), 0));
    EXPECT_FALSE(screen.look(label(QStringLiteral("Лимиты пока недоступны. Подключите Codex на компьютере.")), 0));
    photograph("10-assistant-limits");
    ASSERT_TRUE(screen.click(ScreenQuery::of(QStringLiteral("page tab"), QStringLiteral("Чаты"))));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Поиск чатов")), 30000));
    // The agent's catalogue was read; the relay's is asked for when the tab opens and every
    // ten seconds after: a failure of either would show within that round.
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("label")).containing(QStringLiteral("Данные проверены: ")), 30000));
    EXPECT_FALSE(screen.look(label(QStringLiteral("Не удалось обновить полный каталог. Повторите подключение.")), 12000));
    EXPECT_FALSE(screen.look(label(QStringLiteral("Не удалось обновить чаты VS Code")), 0));
    photograph("11-settings-chats");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Назад"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Новая идея")), 30000));

    // What the relay keeps: the account, and this computer under the broker's own device id.
    const QString relayDatabase = data("local-relay/relay.sqlite");
    const Json users = relayRows(relayDatabase, "accounts");
    const Json devices = relayRows(relayDatabase, "devices");
    const Json policy = readJson(data("security-v1/policy.json"));
    ASSERT_TRUE(users.is_array() && users.size() == 1 && users[0]["id"] == kUser.toStdString()) << users.dump();
    ASSERT_TRUE(devices.size() == 1) << devices.dump();
    EXPECT_EQ(devices[0]["id"], policy["device"]);
    EXPECT_EQ(devices[0]["trusted"], true) << "the first device of a network is its owner's";
    const QByteArray kept = readBytes(relayDatabase) + readBytes(relayDatabase + QStringLiteral("-wal"));
    EXPECT_FALSE(kept.isEmpty());
    EXPECT_FALSE(kept.contains(kPassword.toUtf8())) << "no password in the clear";
    // The broker holds the owner key of the account's network, so this computer can admit a console.
    EXPECT_TRUE(policy["networks"].contains(users[0]["network"].get<std::string>())) << policy.dump();

    // Closing the window stops what the program started.
    stop();
    EXPECT_TRUE(spinUntil([&] { return !relayListens(port); }, 15000)) << "the relay stopped with the studio";
    EXPECT_TRUE(spinUntil([&] { return !brokerListens(data("security-v1")); }, 15000))
        << "the broker stopped with the studio";

    // A restart goes straight to the hub, signed in by the remembered session.
    ASSERT_TRUE(start(kHubTitle));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Новая идея")), 30000));
    EXPECT_FALSE(screen.look(bar(QStringLiteral("1 из 3 · Аккаунт и устройство"))));
    ASSERT_TRUE(screen.click(ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Аккаунт VELMIRAN"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Аккаунт VELMIRAN")), 30000));
    EXPECT_TRUE(reveal(QStringLiteral("label"), QStringLiteral("Аккаунт: %1\n1 устройств").arg(kUser)));
    EXPECT_TRUE(screen.reveal(hostLine, page()));
    EXPECT_TRUE(screen.waitFor(hostLine, hostOn, 45000));
    photograph("12-restart-signed-in");
}
