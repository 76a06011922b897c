// The first start of the real program as a person goes through it: a fresh data folder,
// the first-run choice of the assistant, the device-setup wizard's three pages against the
// stand-in relay program over TLS, the real security broker and the scripted fake agent,
// and the hub; then a restart that goes straight to the hub. Every control is found by its
// role and name in the accessibility tree and used with a real click; what reached the
// relay and the data folder is checked, and each page is photographed.

#include "../relay/relayprocess.h"
#include "../security/brokerharness.h"
#include "../console/signinformlook.h"
#include "accessiblescreen.h"
#include "signedinagent.h"
#include "tempdir.h"

#include "agent/tessarycontroller.h"
#include "relay-standin/pairingstandin.h"
#include "relay/linkassembly.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"

#include <QDir>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");
const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");
const QString kScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/studio/screens/");
const QString kStudioTitle = QStringLiteral("Тессари · ваши идеи с Codex");
const QString kPassword = QStringLiteral("secret-password-1");

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("push button"), name);
}

ScreenQuery label(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("label"), name);
}

ScreenQuery bar(const QString &title)
{
    return ScreenQuery::of(QStringLiteral("tool bar"), title);
}

class SetupWizardScreen : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.start(QStringLiteral("host-1"), QStringLiteral("net-1")));
        ASSERT_TRUE(relay.start(certificates.path()));
        ASSERT_EQ(relay.command("user anna " + kPassword.toUtf8()), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(PairingStandin::record("host-1", true))), "ok");
        home.write(QStringLiteral("scenario.json"), compactJsonBytes(signedInAgentRules()));
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TESSARY_DATA_DIR", broker.data);
        environment.insert("HOME", home.path());
        environment.insert("XDG_CONFIG_HOME", home.file(QStringLiteral("config")));
        environment.insert("TESSARY_RELAY_URL", relay.base().toString());
        environment.insert("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")));
        environment.insert("TESSARY_AUTOCONNECT", "0");
        environment.insert("TESSARY_CODEX_BIN", kFakeAgent);
        environment.insert("FAKE_AGENT_SCENARIO", home.file(QStringLiteral("scenario.json")));
        environment.insert("FAKE_AGENT_LOG", home.file(QStringLiteral("agent.log")));
        qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
    }
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    // Starts the program and waits for a window with this title.
    bool start(const QString &title)
    {
        if (!screen.start(kProgram, {}, QStringLiteral("tessary"), environment))
            return false;
        return bool(screen.find(ScreenQuery::of(QStringLiteral("frame"), title), 30000));
    }

    // Ends the program as the desktop does when the person closes it.
    void stop()
    {
        screen.program().terminate();
        if (!screen.program().waitForFinished(10000))
            screen.program().kill();
        screen.program().waitForFinished(5000);
    }

    QImage photograph(const QString &name)
    {
        QThread::msleep(400);
        const ScreenNode frame = screen.find(ScreenQuery::of(QStringLiteral("frame"), kStudioTitle));
        const QImage picture = screen.photograph(frame.rect, kScreens + name + QStringLiteral(".png"));
        EXPECT_FALSE(picture.isNull()) << name.toStdString();
        return picture;
    }

    // The studio's window at this size, once the screen reader sees it.
    bool resize(QSize size)
    {
        const std::optional<QString> window = screen.display().waitForWindow(QStringLiteral("studio"), 20000);
        if (!window || !screen.display().resize(*window, size))
            return false;
        return bool(screen.waitFor(ScreenQuery::of(QStringLiteral("frame"), kStudioTitle),
                                   [size](const ScreenNode &frame) { return frame.rect.size() == size; }));
    }

    // The node's place once it has stopped moving (the page slides in, the view settles).
    ScreenNode steady(const ScreenQuery &query) { return screen.steady(query); }

    // The person signs in to their network for this computer, as the network page's
    // sign-in does; the program restores that session when it starts again.
    void signInOutside()
    {
        ASSERT_EQ(relay.command("login-device host-1"), "ok");
        TessaryController controller(broker.profile);
        std::unique_ptr<NetworkLink> link(LinkAssembly::build(&controller, relay.base(), false, nullptr));
        runSync(NetworkLinkSession::of(link.get())->login(QStringLiteral("anna"), kPassword, QStringLiteral("Рабочий")),
                30000);
        ASSERT_TRUE(link->signedIn());
        link->dispose();
    }

    QByteArray choice() const
    {
        QFile file(broker.data + QStringLiteral("/desktop-startup.json"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    BrokerHarness broker;
    TempDir certificates;
    TempDir home;
    RelayProcess relay;
    QProcessEnvironment environment;
    AccessibleScreen screen{QSize(1280, 900)};
};

} // namespace

TEST_F(SetupWizardScreen, AFreshDataFolderWalksTheFirstRunAndTheWizardIntoTheHubAndARestartGoesStraightThere)
{
    // First run: the language, then the assistant.
    ASSERT_TRUE(choice().isEmpty());
    ASSERT_TRUE(start(QStringLiteral("Тессари")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Продолжить на русском"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Настроить этого помощника"))));

    // Activation is pending: the wizard opens instead of the hub, at its first page.
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("frame"), kStudioTitle), 30000));
    ASSERT_TRUE(screen.find(bar(QStringLiteral("1 из 3 · Аккаунт и устройство"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Ваша сеть VELMIRAN"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Вход ещё не выполнен"))));
    EXPECT_FALSE(screen.look(button(QStringLiteral("Новая идея")))) << "no hub before the setup is done";
    EXPECT_FALSE(screen.look(button(QStringLiteral("Продолжить к разрешениям"))));
    photograph(QStringLiteral("wizard-1-signed-out"));
    // Its account button opens the network page's sign-in over the wizard, and leads back.
    // The page keeps its blocks in their order, and the person who came to sign in meets its
    // form first, at the studio's widths: the cards above it are scrolled out of view.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Войти или создать аккаунт"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Вход"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Войти"))));
    for (const QSize size : {QSize(1280, 800), QSize(900, 700)}) {
        const QString width = QString::number(size.width());
        SCOPED_TRACE(width.toStdString());
        ASSERT_TRUE(resize(size));
        const ScreenNode frame = screen.find(ScreenQuery::of(QStringLiteral("frame"), kStudioTitle));
        const int top = screen.find(ScreenQuery::ofRole(QStringLiteral("page tab list"))).rect.bottom();
        const auto inView = [&](const ScreenNode &node) {
            return node && node.rect.top() > top && node.rect.bottom() < frame.rect.bottom();
        };
        const auto outOfView = [&](const ScreenQuery &query) {
            const ScreenNode node = screen.look(query);
            return !node || node.rect.bottom() <= top || node.rect.top() >= frame.rect.bottom();
        };
        const ScreenNode choice = steady(button(QStringLiteral("Вход")));
        EXPECT_TRUE(inView(choice)) << "the form's choice is at " << choice.rect.top() << " under " << top;
        EXPECT_LT(choice.rect.top(), top + 120) << "the form stands at the top of the view";
        EXPECT_TRUE(inView(screen.find(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Имя аккаунта")))));
        EXPECT_TRUE(inView(screen.find(ScreenQuery::of(QStringLiteral("password text"), QStringLiteral("Пароль")))));
        EXPECT_TRUE(inView(screen.find(button(QStringLiteral("Войти")))));
        EXPECT_TRUE(outOfView(label(QStringLiteral("Подключить новый пульт")))) << "the pairing card waits above";
        EXPECT_TRUE(outOfView(label(QStringLiteral("Обновления приложения"))));
        const QImage picture = photograph(QStringLiteral("wizard-1-network-page-") + width);
        expectSignInFormLooksWhole(screen, picture, frame.rect.topLeft(), false, QStringLiteral("wizard at ") + width);
    }
    // Scrolled back up, the page starts with the updates card, as it always does, and the
    // view stays where the person put it.
    const ScreenNode frame = screen.find(ScreenQuery::of(QStringLiteral("frame"), kStudioTitle));
    for (int turn = 0; turn < 8; ++turn)
        screen.wheel(frame.rect.center(), -10);
    const ScreenNode updates = steady(label(QStringLiteral("Обновления приложения")));
    ASSERT_TRUE(updates);
    EXPECT_LT(updates.rect.bottom(), frame.rect.bottom());
    EXPECT_GT(updates.rect.top(), screen.find(ScreenQuery::ofRole(QStringLiteral("page tab list"))).rect.bottom());
    QThread::msleep(1000);
    EXPECT_EQ(screen.find(label(QStringLiteral("Обновления приложения"))).rect, updates.rect);
    photograph(QStringLiteral("wizard-1-network-page-top"));
    ASSERT_TRUE(resize(QSize(1280, 900)));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Назад"))));
    ASSERT_TRUE(screen.find(bar(QStringLiteral("1 из 3 · Аккаунт и устройство"))));
    EXPECT_TRUE(choice().contains("\"activation_complete\":false")) << choice().toStdString();

    // The person closes the window, signs in for this computer and starts again: the wizard
    // is back at its first page and restores the saved session.
    stop();
    signInOutside();
    ASSERT_TRUE(start(kStudioTitle));
    ASSERT_TRUE(screen.find(bar(QStringLiteral("1 из 3 · Аккаунт и устройство"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Устройство подключено к вашей сети")), 30000));
    EXPECT_TRUE(spinUntil([&] { return relay.count("bridge-open") > 0; }, 20000)) << "the wizard's link serves the relay";
    photograph(QStringLiteral("wizard-1-ready"));

    // Page 2: what other devices may do here.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Продолжить к разрешениям"))));
    ASSERT_TRUE(screen.find(bar(QStringLiteral("2 из 3 · Разрешения компьютера"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Доступ к этому компьютеру"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством."))))
        << "the card reads the grants of the link the wizard hands it";
    photograph(QStringLiteral("wizard-2-permissions"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Назад к аккаунту"))));
    ASSERT_TRUE(screen.find(bar(QStringLiteral("1 из 3 · Аккаунт и устройство"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Продолжить к разрешениям"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Продолжить к AI"))));

    // Page 3: the agent, then the AI account, then the first conversation.
    ASSERT_TRUE(screen.find(bar(QStringLiteral("3 из 3 · Ваш AI"))));
    EXPECT_TRUE(screen.find(bar(QStringLiteral("Подключение помощника"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("VELMIRAN соединяет устройства, а ваш AI выполняет поручения. Его "
                                                 "подписка или использование оплачиваются отдельно. Пароль вводится на "
                                                 "странице провайдера в браузере."))));
    photograph(QStringLiteral("wizard-3-ai"));
    // The relay link may already have asked for the agent; otherwise the person starts it.
    if (screen.look(button(QStringLiteral("Подключить помощника")), 3000)) {
        EXPECT_TRUE(screen.find(label(QStringLiteral("Осталось подключить ваш AI"))));
        EXPECT_TRUE(screen.find(label(QStringLiteral("Встроенный компонент пока не подключён"))));
        ASSERT_TRUE(screen.click(button(QStringLiteral("Подключить помощника"))));
    }
    ASSERT_TRUE(screen.find(label(QStringLiteral("Помощник подключён")), 30000));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Встроенный компонент запущен"))));
    photograph(QStringLiteral("wizard-3-ready"));
    EXPECT_TRUE(choice().contains("\"activation_complete\":false")) << "nothing saved before the last step";
    ASSERT_TRUE(screen.click(button(QStringLiteral("Открыть разговор"))));

    // The hub takes over; the choice is saved as activated.
    ASSERT_TRUE(screen.find(button(QStringLiteral("Новая идея")), 30000));
    EXPECT_TRUE(screen.gone(bar(QStringLiteral("3 из 3 · Ваш AI"))));
    EXPECT_TRUE(choice().contains("\"activation_complete\":true")) << choice().toStdString();
    photograph(QStringLiteral("wizard-done-hub"));
    // The wizard's pages, the network page it opened and its hand-over to the hub: no QML
    // fault on the way.
    const QStringList faults = screen.qmlWarnings();
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();

    // A restart goes straight to the hub.
    stop();
    const int opened = relay.count("bridge-open");
    ASSERT_TRUE(start(kStudioTitle));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Новая идея")), 30000));
    EXPECT_FALSE(screen.look(bar(QStringLiteral("1 из 3 · Аккаунт и устройство"))));
    EXPECT_TRUE(spinUntil([&] { return relay.count("bridge-open") > opened; }, 30000))
        << "the hub brings its relay session back by itself";
}
