// The network page as a person meets it, on a private display: the real program's studio
// opens it from its hub and the real console shows it before sign-in and as its settings;
// the harness shows this computer's agent account card (its own page is not built) on a
// real relay link (the stand-in relay program over HTTPS, the real security broker),
// the test finds every control by role and name in the accessibility tree, types and
// clicks as a person does, and keeps a photograph of each state in
// "tests/console/screens" of the build folder.
#include "../relay/relayprocess.h"
#include "../security/brokerharness.h"
#include "../agent/agentrules.h"
#include "../studio/hubscreen.h"
#include "../studio/studiopage.h"
#include "consoleprogram.h"
#include "signinformlook.h"
#include "qrtext.h"
#include "accessiblescreen.h"
#include "agent/tessarycontroller.h"
#include "relay-standin/pairingstandin.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "tempdir.h"

#include <QDir>
#include <QProcess>
#include <QThread>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kHarness = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/console/networkharness/network-page-harness");
const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");
const QString kScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/console/screens/");
const QByteArray kPassword = "secret-password-1";
const QString kTapHint = QStringLiteral("Нажмите на устройство: сведения, настройки и управление подключением.");

class NetworkPageScreenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(kScreens);
        ASSERT_TRUE(relay.start(certificates.path()));
        caFile = certificates.file(QStringLiteral("test-ca.pem"));
        qputenv("SSL_CERT_FILE", caFile.toUtf8());
        ASSERT_EQ(relay.command("user anna " + kPassword), "ok");
    }
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARY_DATA_DIR"), broker.data);
        env.insert(QStringLiteral("HOME"), broker.temp.path());
        env.insert(QStringLiteral("SSL_CERT_FILE"), caFile);
        return env;
    }

    bool show(const QStringList &arguments, const QString &title, QProcessEnvironment env = {})
    {
        if (env.isEmpty())
            env = environment();
        QStringList all = {QStringLiteral("--relay"), relay.base().toString()};
        all << arguments;
        if (!screen.start(kHarness, all, QStringLiteral("network-page-harness"), env))
            return false;
        frame = screen.find(ScreenQuery::of("frame", title));
        return bool(frame);
    }

    void photograph(const QString &name)
    {
        frame = screen.find(ScreenQuery::ofRole("frame"));
        const QImage picture = screen.photograph(frame.rect, kScreens + name + QStringLiteral(".png"));
        EXPECT_TRUE(ScreenFacts::of(picture).painted()) << name.toStdString();
    }

    // Every control a person can operate says what it does, a password field too.
    void expectNamedControls() { expectNamedControls(screen); }
    static void expectNamedControls(AccessibleScreen &screen)
    {
        for (const QString &role : {QStringLiteral("push button"), QStringLiteral("text"), QStringLiteral("password text"),
                                    QStringLiteral("combo box"), QStringLiteral("page tab")}) {
            // A drop-down's own field is read out with the drop-down's name.
            QList<QRect> inner;
            for (const ScreenNode &node : screen.all(ScreenQuery::ofRole(role).in(ScreenQuery::ofRole("combo box"))))
                inner << node.rect;
            for (const ScreenNode &node : screen.all(ScreenQuery::ofRole(role))) {
                if (!inner.contains(node.rect)) {
                    EXPECT_FALSE(node.name.isEmpty()) << role.toStdString() << " without a name in\n"
                                                      << screen.tree().toStdString();
                }
            }
        }
    }

    // The node made visible: the page is scrolled until it is wholly on screen. A wheel's
    // scroll glides on for a moment, so the node is judged once it has come to rest.
    ScreenNode reveal(const ScreenQuery &query, bool fromTop = false) { return reveal(query, screen, fromTop); }
    ScreenNode reveal(const ScreenQuery &query, AccessibleScreen &screen, bool fromTop = false)
    {
        if (fromTop) {
            screen.wheel(frame.rect.center(), -40);
            QThread::msleep(300);
        }
        // The console's bottom bar covers the foot of its pages: a node under it is not in
        // sight, and a click there would press a destination. (The studio's tab list stands
        // at the top, under coveredTop.) The page is wheeled either way: a node above the
        // view is found as surely as one below it.
        const ScreenNode tabs = screen.look(ScreenQuery::ofRole("page tab list"));
        QRect within = frame.rect;
        within.setTop(std::max(frame.rect.top(), coveredTop) + 1);
        if (tabs && tabs.rect.top() > frame.rect.center().y())
            within.setBottom(tabs.rect.top() - 5);
        return screen.reveal(query, within);
    }
    static ScreenNode atRest(const ScreenQuery &query, AccessibleScreen &screen)
    {
        ScreenNode last = screen.look(query);
        for (int look = 0; look < 20; ++look) {
            QThread::msleep(100);
            const ScreenNode now = screen.look(query);
            if (bool(now) == bool(last) && now.rect == last.rect)
                return now;
            last = now;
        }
        return last;
    }

    // The studio's sign-in, once, as the person did it before this start.
    void signInAsTheStudio()
    {
        QDir().mkpath(broker.profile);
        TessaryController controller(broker.profile);
        NetworkLink link(&controller, relay.base(), false);
        NetworkLinkSession session(&link);
        runSync(session.login(QStringLiteral("anna"), QString::fromUtf8(kPassword), QStringLiteral("Рабочий")), 30000);
        ASSERT_TRUE(link.signedIn() && link.trusted());
    }

    TempDir certificates;
    QString caFile;
    BrokerHarness broker;
    RelayProcess relay;
    AccessibleScreen screen{QSize(1100, 1000)};
    ScreenNode frame;
    // Where the page's own bars end: what scrolls beneath them is hidden.
    int coveredTop = 0;
};

// The real program's console ("tessary --remote-ui") before sign-in is its network page;
// signed in, the page is its settings destination beside the conversation and the files.
TEST_F(NetworkPageScreenTest, TheConsoleSignsInOnItsPageAndShowsAHostsAgentAccountInItsSettings)
{
    ConsoleProgram console(relay, certificates.path());
    ASSERT_TRUE(console.startBroker());
    ASSERT_EQ(relay.command("login-device console-1"), "ok");
    ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("console-1", "Пульт на компьютере", "phone", true))), "ok");
    ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("host-1", "Рабочий компьютер", "host", true, true))), "ok");
    ASSERT_EQ(relay.command("view " + compactJsonBytes(Json::parse(
        R"({"host_id":"host-1","online":true,"busy":false,"codex_connected":true,"account_controls":true,
            "account_browser":true,"account":{"email":"anna@example.com","plan":"plus","signed_in":true},
            "projects":[],"messages":[],"requests":[]})"))), "ok");
    ASSERT_TRUE(console.start({1000, 800})) << console.screen.problem().toStdString();
    AccessibleScreen &screen = console.screen;
    frame = screen.find(ConsoleProgram::frameQuery());

    ASSERT_TRUE(screen.find(label(QStringLiteral("Вход в вашу сеть")), 20000));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Велмиран"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Защищённое подключение пульта"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Продолжить с Google"))));
    // (A page reads as a "page tab" itself; the destinations are those of the bottom bar.)
    const ScreenQuery destination = ScreenQuery::ofRole("page tab").in(ScreenQuery::ofRole("page tab list"));
    EXPECT_FALSE(screen.look(destination)) << "no destinations before sign-in";
    expectNamedControls(screen);
    EXPECT_FALSE(console.photograph(QStringLiteral("network-console-signed-out")).isNull());

    // The form's pieces look alike at the console's widths, in both of its modes: equal
    // segments that keep their outline, a password field like the name field.
    for (const QSize size : {QSize(1000, 800), QSize(420, 800)}) {
        const QString width = QString::number(size.width());
        ASSERT_TRUE(console.resize(size));
        frame = screen.find(ConsoleProgram::frameQuery());
        ASSERT_TRUE(reveal(ScreenQuery::of("text", "Имя аккаунта"), screen));
        ASSERT_TRUE(reveal(button(QStringLiteral("Регистрация")), screen));
        QImage picture = console.photograph(QStringLiteral("network-console-sign-in-form-") + width);
        expectSignInFormLooksWhole(screen, picture, frame.rect.topLeft(), false, QStringLiteral("sign-in at ") + width);
        ASSERT_TRUE(screen.click(button(QStringLiteral("Регистрация"))));
        ASSERT_TRUE(reveal(ScreenQuery::of("password text", "Повторите пароль"), screen));
        ASSERT_TRUE(reveal(button(QStringLiteral("Регистрация")), screen));
        picture = console.photograph(QStringLiteral("network-console-registration-form-") + width);
        expectSignInFormLooksWhole(screen, picture, frame.rect.topLeft(), true, QStringLiteral("registration at ") + width);
        ASSERT_TRUE(screen.click(button(QStringLiteral("Вход"))));
        ASSERT_TRUE(screen.gone(ScreenQuery::of("password text", "Повторите пароль")));
    }

    // Refused, the form says why just over the button the person has pressed, in sight with
    // it, and a screen reader hears it as an alert; the foot of the page does not repeat it.
    // At the console's narrowest width, a wrong password and then a name too short to register.
    const auto expectRefusalAtTheButton = [&](const QString &refusal, const QString &pressed, const QString &picture) {
        const ScreenNode alert = screen.find(ScreenQuery::of("alert", refusal), 30000);
        ASSERT_TRUE(alert) << refusal.toStdString();
        const ScreenNode submit = atRest(button(pressed), screen);
        EXPECT_LE(alert.rect.bottom(), submit.rect.top()) << "the refusal stands over «" << pressed.toStdString() << "»";
        EXPECT_LT(submit.rect.top() - alert.rect.bottom(), 48) << "and next to it";
        EXPECT_TRUE(frame.rect.contains(alert.rect) && frame.rect.contains(submit.rect)) << "both in sight";
        EXPECT_FALSE(screen.look(ScreenQuery::of("text", refusal))) << "the status line repeats it";
        EXPECT_FALSE(console.photograph(picture).isNull());
    };
    const ScreenQuery nameField = ScreenQuery::of("text", "Имя аккаунта");
    const ScreenQuery passwordField = ScreenQuery::of("password text", "Пароль");
    reveal(nameField, screen);
    ASSERT_TRUE(screen.typeInto(nameField, QStringLiteral("anna")));
    reveal(passwordField, screen);
    ASSERT_TRUE(screen.click(passwordField) && screen.key("ctrl+a") && screen.type(QStringLiteral("не-тот-пароль-1")));
    ASSERT_TRUE(screen.click(reveal(button(QStringLiteral("Войти")), screen)));
    expectRefusalAtTheButton(QStringLiteral("Неверное имя или пароль"), QStringLiteral("Войти"),
                             QStringLiteral("network-console-sign-in-refused-420"));
    ASSERT_TRUE(screen.click(reveal(button(QStringLiteral("Регистрация")), screen)));
    reveal(nameField, screen);
    ASSERT_TRUE(screen.typeInto(nameField, QStringLiteral("ab")));
    ASSERT_TRUE(screen.click(reveal(button(QStringLiteral("Создать аккаунт")), screen)));
    expectRefusalAtTheButton(QStringLiteral("Имя: от 3 до 64 символов, латинские буквы, цифры, _ или -."),
                             QStringLiteral("Создать аккаунт"), QStringLiteral("network-console-registration-refused-420"));
    ASSERT_TRUE(screen.click(reveal(button(QStringLiteral("Вход")), screen)));
    ASSERT_TRUE(screen.gone(ScreenQuery::of("password text", "Повторите пароль")));
    ASSERT_TRUE(console.resize({1000, 800}));
    frame = screen.find(ConsoleProgram::frameQuery());

    reveal(ScreenQuery::of("text", "Имя аккаунта"), screen);
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of("text", "Имя аккаунта"), QStringLiteral("anna")));
    // The password field is read out by its name, hides what is typed, and shows it on
    // request under the same name.
    // While hidden, the tree gets one dot a character and never the secret itself.
    const ScreenQuery password = ScreenQuery::of("password text", "Пароль");
    const auto dots = [](const QString &text) { return QString(text.size(), QChar(0x2022)); };
    const auto readsAsDots = [&](const QString &secret) {
        const ScreenNode node = screen.waitFor(password, [&](const ScreenNode &node) { return node.text == dots(secret); });
        EXPECT_TRUE(node) << "the hidden field reads \"" << screen.look(password).text.toStdString() << "\"";
        return node && node.text != secret;
    };
    reveal(password, screen);
    const QString draft = QStringLiteral("черновик-пароля");
    ASSERT_TRUE(screen.click(password) && screen.key("ctrl+a") && screen.type(draft));
    ASSERT_TRUE(readsAsDots(draft));
    ASSERT_TRUE(screen.click(password) && screen.key("ctrl+a") && screen.type(QString::fromUtf8(kPassword)));
    ASSERT_TRUE(readsAsDots(QString::fromUtf8(kPassword)));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Показать пароль"))));
    const ScreenNode shown = screen.find(ScreenQuery::of("text", "Пароль"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown.text, QString::fromUtf8(kPassword));
    EXPECT_FALSE(screen.look(password));
    EXPECT_FALSE(console.photograph(QStringLiteral("network-console-password-shown")).isNull());
    ASSERT_TRUE(screen.click(button(QStringLiteral("Скрыть пароль"))));
    ASSERT_TRUE(readsAsDots(QString::fromUtf8(kPassword)));
    expectNamedControls(screen);
    ASSERT_TRUE(screen.click(reveal(button(QStringLiteral("Войти")), screen)));

    // Signed in, the console opens on its conversation; the settings are a destination.
    ASSERT_TRUE(screen.find(ScreenQuery::of("page tab", "Разговор"), 30000));
    EXPECT_TRUE(screen.find(ScreenQuery::of("page tab", "Файлы")));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Вход в вашу сеть"))));
    ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", "Настройки")));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Сменить аккаунт")), 20000));
    ASSERT_TRUE(reveal(label(QStringLiteral("Настройки пульта")), screen, true));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "anna@example.com · plus"), 20000));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole("combo box").named(QStringLiteral("Устройство с Codex"))));
    EXPECT_FALSE(screen.look(label(QStringLiteral("Защищённое подключение пульта"))))
        << "a signed-in console reaches its devices through «Моя сеть»";
    expectNamedControls(screen);
    EXPECT_FALSE(console.photograph(QStringLiteral("console-account-remote")).isNull());

    // "Моя сеть" opens the device page over the console and leads back.
    ASSERT_TRUE(screen.click(reveal(ScreenQuery::of("list item", "Моя сеть"), screen)));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Обновить устройства")), 20000));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Название сети")), 20000));
    // The list says what a tap does.
    EXPECT_TRUE(screen.find(label(kTapHint)));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-my-network")).isNull());
    ASSERT_TRUE(screen.click(button(QStringLiteral("Назад"))));
    ASSERT_TRUE(screen.find(ScreenQuery::of("list item", "Моя сеть")));

    // From the conversation, the bar's account button shows the settings at the account.
    ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", "Разговор")));
    EXPECT_TRUE(screen.gone(ScreenQuery::of("list item", "Моя сеть")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Аккаунт VELMIRAN"))));
    const ScreenNode leave = atRest(button(QStringLiteral("Выйти")), screen);
    ASSERT_TRUE(leave);
    EXPECT_LT(leave.rect.bottom(), frame.rect.bottom()) << "the account block is in view";

    ASSERT_TRUE(screen.click(leave));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Выйти из VELMIRAN?"))));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-sign-out-dialog")).isNull());
    const QList<ScreenNode> answers = screen.all(button(QStringLiteral("Выйти")));
    ASSERT_FALSE(answers.isEmpty());
    ASSERT_TRUE(screen.click(answers.last()));
    EXPECT_TRUE(reveal(ScreenQuery::of("text", "Вы вышли из аккаунта VELMIRAN."), screen));
    EXPECT_TRUE(reveal(label(QStringLiteral("Вход в вашу сеть")), screen, true));
    EXPECT_FALSE(screen.look(destination));
    EXPECT_FALSE(QFile::exists(console.profile() + QStringLiteral("/network-session.json")));
    const QStringList faults = screen.qmlWarnings();
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
}

// The real program's studio, signed in to the network before this start: the hub's entries
// push the settings page over the hub, at the section each names, and it leads back.
TEST_F(NetworkPageScreenTest, TheStudiosEntriesOpenItsNetworkSectionWithAPairingCodeThatReadsBackToTheLink)
{
    ASSERT_TRUE(broker.start());
    ASSERT_EQ(relay.command("login-device host-1"), "ok");
    signInAsTheStudio();
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    const QProcessEnvironment mine = environment();
    for (const QString &name : mine.keys()) {
        if (name == QStringLiteral("TESSARY_DATA_DIR") || name == QStringLiteral("HOME") || name == QStringLiteral("SSL_CERT_FILE"))
            hub.environment.insert(name, mine.value(name));
    }
    hub.environment.insert(QStringLiteral("TESSARY_RELAY_URL"), relay.base().toString());
    QFile choice(broker.data + QStringLiteral("/desktop-startup.json"));
    ASSERT_TRUE(choice.open(QIODevice::WriteOnly));
    choice.write(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":true})");
    choice.close();
    ASSERT_TRUE(hub.open()) << hub.screen.problem().toStdString();
    AccessibleScreen &screen = hub.screen;
    // Scrolled into view below the tabs, where it comes to rest: a wheel's scroll glides on
    // for a moment, and a node taken where it stood before is not where a click lands.
    const auto revealed = [this, &hub](const ScreenQuery &query) { return reveal(query, hub.screen); };
    const auto photographHub = [&screen](const QString &name) {
        QThread::msleep(400);
        const ScreenNode whole = screen.find(ScreenQuery::of("frame", kHubTitle));
        EXPECT_FALSE(screen.photograph(whole.rect, kScreens + name + QStringLiteral(".png")).isNull()) << name.toStdString();
    };
    // The network page scrolled to a card low on it: what the page has carried under the
    // studio's bars is out of sight, so the picture is of the page below them.
    const auto photographNetworkPage = [&screen](const QString &name) {
        const ScreenNode whole = screen.find(ScreenQuery::of("frame", kHubTitle));
        EXPECT_FALSE(photographPage(screen, pageBelowBars(screen, whole.rect), kScreens + name + QStringLiteral(".png")).isNull())
            << name.toStdString();
    };

    // "Аккаунт VELMIRAN": the network section.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Аккаунт VELMIRAN"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Устройства и телефон")), 20000));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Настройки Тессари"))));
    EXPECT_TRUE(screen.find(ScreenQuery::of("page tab", "Моя сеть")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("page tab", "Файлы")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("page tab", "Помощник")));
    // The section starts with the updates card; the account and the devices follow it.
    EXPECT_TRUE(screen.find(label(QStringLiteral("Обновления приложения"))));
    photographHub(QStringLiteral("studio-network-section"));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Сменить аккаунт"))));
    // Under the updates card, the messaging link opens the messaging console over the page.
    ASSERT_TRUE(screen.click(screen.find(ScreenQuery::ofRole(QString()).named(QStringLiteral("Telegram и WhatsApp")))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Мессенджеры и разрешения")), 20000));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QString()).named(QStringLiteral("Служба мессенджеров не запущена")), 20000));
    photographHub(QStringLiteral("studio-messaging-console"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Назад"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Устройства и телефон")), 20000));

    // The device panel and the pairing card sit lower on the page, under its bar and tabs,
    // at the studio's widths; the relay knows no device yet.
    for (const QSize size : {QSize(1280, 800), QSize(900, 700)}) {
        ASSERT_TRUE(hub.resize(size.width(), size.height()));
        frame = screen.find(ScreenQuery::of("frame", kHubTitle));
        coveredTop = screen.find(ScreenQuery::ofRole("page tab list")).rect.bottom();
        ASSERT_TRUE(reveal(label(QStringLiteral("Мои устройства")), screen));
        ASSERT_TRUE(revealed(label(kTapHint)));
        EXPECT_TRUE(screen.find(label(QStringLiteral("Аккаунт: anna\n0 устройств"))));
        photographNetworkPage(QStringLiteral("studio-network-no-devices-") + QString::number(size.width()));
    }
    ASSERT_TRUE(hub.resize(1280, 800));
    frame = screen.find(ScreenQuery::of("frame", kHubTitle));
    coveredTop = screen.find(ScreenQuery::ofRole("page tab list")).rect.bottom();
    ASSERT_TRUE(reveal(button(QStringLiteral("Название сети")), screen));
    photographNetworkPage(QStringLiteral("studio-network-devices"));
    ASSERT_TRUE(revealed(button(QStringLiteral("Показать код подключения"))));
    const ScreenNode showCode = screen.waitFor(button(QStringLiteral("Показать код подключения")),
                                               [](const ScreenNode &node) { return node.has("enabled"); }, 30000);
    ASSERT_TRUE(showCode);
    ASSERT_TRUE(screen.click(showCode));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Увеличить код")), 20000));
    // The card sits low on the page: scrolled until the whole code is on screen. A screen
    // reader names the picture in the page's language.
    const ScreenQuery qrCode = ScreenQuery::of("image", "QR-код подключения");
    ASSERT_TRUE(revealed(qrCode));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Код даёт доступ к вашей сети. Показывайте его только своим устройствам."))));
    const auto readCode = [&](const QString &codePicture) {
        QString read;
        for (int attempt = 0; attempt < 20 && read.isEmpty(); ++attempt) {
            screen.photograph(screen.find(qrCode).rect, codePicture);
            read = qrText(codePicture);
            if (read.isEmpty())
                QThread::msleep(200);
        }
        return read;
    };
    const QString link = readCode(kScreens + QStringLiteral("pairing-qr.png"));
    ASSERT_TRUE(link.startsWith(QStringLiteral("velmiran://pair?data="))) << link.toStdString();
    // Exactly the broker's invitation: its id names one of the broker's records.
    const QString data = QUrlQuery(QUrl(link)).queryItemValue(QStringLiteral("data"));
    const Json invitation = Json::parse(QByteArray::fromBase64(data.toLatin1(), QByteArray::Base64UrlEncoding).toStdString());
    EXPECT_TRUE(QFile::exists(broker.security + QStringLiteral("/invitations/")
                              + QString::fromStdString(invitation.value("id", std::string())) + QStringLiteral(".json")));
    photographNetworkPage(QStringLiteral("studio-pairing-code"));

    ASSERT_TRUE(screen.click(revealed(button(QStringLiteral("Скопировать ссылку")))));
    EXPECT_TRUE(revealed(label(QStringLiteral("Ссылка скопирована. Передавайте её только своему устройству."))));
    ASSERT_TRUE(screen.click(revealed(button(QStringLiteral("Увеличить код")))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Сканируйте в Велмиран на телефоне"))));
    photographHub(QStringLiteral("studio-pairing-code-large"));
    // A window 760 pixels high holds the whole enlarged code: its title, its note and its
    // button stay inside.
    ASSERT_TRUE(screen.display().resize(hub.window, QSize(1100, 760)));
    const ScreenNode low = screen.waitFor(ScreenQuery::of("frame", kHubTitle),
                                          [](const ScreenNode &frame) { return frame.rect.height() == 760; });
    ASSERT_TRUE(low);
    // The page is scrolled within the window as it is now, not as it was.
    frame = low;
    for (const ScreenQuery &part : {label(QStringLiteral("Сканируйте в Велмиран на телефоне")),
                                    label(QStringLiteral("На телефоне: Настройки → Сканировать код. Код действует 10 минут.")),
                                    button(QStringLiteral("Закрыть"))})
        EXPECT_TRUE(low.rect.contains(hub.steady(part).rect)) << "the enlarged code is cut at 760 pixels";
    photographHub(QStringLiteral("studio-pairing-code-large-760"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Закрыть"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Сканируйте в Велмиран на телефоне"))));

    // The files section shows the transfer view of this computer.
    ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", "Файлы")));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Обновить список")), 20000));
    photographHub(QStringLiteral("studio-files-section"));
    // Back on "Моя сеть", the code shown before is there again while it is valid: the same
    // invitation, not a new one and not none.
    ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", "Моя сеть")));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Устройства и телефон")), 20000));
    coveredTop = screen.find(ScreenQuery::ofRole("page tab list")).rect.bottom();
    ASSERT_TRUE(revealed(qrCode));
    EXPECT_EQ(readCode(kScreens + QStringLiteral("pairing-qr-kept.png")), link);
    EXPECT_TRUE(screen.find(button(QStringLiteral("Скопировать ссылку"))));
    photographNetworkPage(QStringLiteral("studio-pairing-code-kept"));

    // Back to the hub; its other entries open the page too: "Настройки помощника" at the
    // assistant's section.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Назад"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Новая идея"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Устройства и телефон"))));
    // A moment on the hub hands back what the page held, its compiled types with it; the page
    // is made whole again when it next opens.
    QThread::msleep(2000);
    // The top bar's chats entry opens the page at this computer's VS Code chats; the
    // appearance tab shows the palettes.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Чаты VS Code"))));
    EXPECT_TRUE(screen.find(ScreenQuery::of("text", "Поиск чатов"), 20000));
    photographHub(QStringLiteral("studio-network-chats"));
    ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", "Варианты оформления")));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Своя атмосфера")), 20000));
    photographHub(QStringLiteral("studio-network-appearance"));
    // Every section of the page, each opened and left: none of them reports a fault of its
    // screen (a binding loop on the way to the palettes included).
    const std::pair<QString, ScreenQuery> sections[] = {
        {QStringLiteral("Моя сеть"), label(QStringLiteral("Устройства и телефон"))},
        {QStringLiteral("Папки"), label(QStringLiteral("Папки проектов для телефона"))},
        {QStringLiteral("Файлы"), button(QStringLiteral("Обновить список"))},
        {QStringLiteral("Помощник"), label(QStringLiteral("Подключение Codex и модель для ваших проектов."))},
        {QStringLiteral("Варианты оформления"), label(QStringLiteral("Своя атмосфера"))},
    };
    for (const auto &[tab, content] : sections) {
        ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", tab)));
        EXPECT_TRUE(screen.find(content, 20000)) << tab.toStdString();
    }
    QStringList faults = screen.qmlWarnings();
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
    ASSERT_TRUE(screen.click(button(QStringLiteral("Назад"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Новая идея"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Настройки помощника"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Подключение Codex и модель для ваших проектов.")), 20000));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Устройства и телефон"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Назад"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Настройки Тессари"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Подключение Codex и модель для ваших проектов.")), 20000));
    // The keyboard's way back.
    ASSERT_TRUE(screen.key(QStringLiteral("alt+Left")));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Подключение Codex и модель для ваших проектов."))));
    faults = screen.qmlWarnings();
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
}

TEST_F(NetworkPageScreenTest, ThisComputersAgentAccountCard)
{
    ASSERT_TRUE(broker.start());
    TempDir agent;
    Json rules = Json::array();
    rules.push_back(rule("account/read", Json::array({answerWith(Json::parse(
        R"({"account":{"type":"chatgpt","email":"anna@example.com","planType":"pro"},"requiresOpenaiAuth":true})"))})));
    rules.push_back(rule("model/list", Json::array({answerWith(Json::parse(R"({"data":[{"model":"gpt-b","isDefault":true}]})"))})));
    rules.push_back(rule("account/rateLimits/read", Json::array({answerWith(Json::object())})));
    agent.write(QStringLiteral("scenario.json"), QByteArray::fromStdString(rules.dump()));
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("TESSARY_CODEX_BIN"), kFakeAgent);
    env.insert(QStringLiteral("FAKE_AGENT_SCENARIO"), agent.file(QStringLiteral("scenario.json")));
    ASSERT_TRUE(show({QStringLiteral("--layout"), QStringLiteral("desktop"), QStringLiteral("--scene"), QStringLiteral("account")},
                     QStringLiteral("Сеть · аккаунт Codex"), env))
        << screen.problem().toStdString();
    ASSERT_TRUE(screen.find(label(QStringLiteral("Аккаунт Codex"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("anna@example.com · pro")), 30000));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole("combo box"))) << "this computer needs no choice of host";
    EXPECT_TRUE(screen.waitFor(button(QStringLiteral("Войти в другой аккаунт")),
                               [](const ScreenNode &node) { return node.has("enabled"); }, 20000));
    // The first check may come before the agent is connected; the next one clears it.
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Не удалось проверить вход Codex. Проверьте подключение.")), 10000));
    expectNamedControls();
    photograph(QStringLiteral("account-local"));
}

} // namespace
