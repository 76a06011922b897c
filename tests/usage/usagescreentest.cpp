// "Расход ИИ" as a person meets it: the real program (the remote console, and the studio's
// hub) on a private display against the stand-in relay program over HTTPS with the real
// security broker, read and clicked through the accessibility tree and photographed into
// the build folder's "tests/usage/screens". The entry appears only once the relay grants
// viewing; the page shows the relay's report page by page and refuses a period that ends
// before it starts.
#include "../console/consoleprogram.h"
#include "../security/brokerharness.h"
#include "relay/networklinksession.h"

#include <QLocale>
#include <QThread>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/usage/screens/");
const QString kProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");
const QString kStudioTitle = QStringLiteral("Тессари · ваши идеи с Codex");
// The ledger asks the relay again once a minute, on its 30-second sync steps.
constexpr int kAccessMs = 120000;

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("push button"), name);
}

ScreenQuery label(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("label"), name);
}

ScreenQuery entry()
{
    return button(QStringLiteral("Расход ИИ"));
}

// Of several controls alike, the highest on screen (the title bar's) or the lowest.
ScreenNode topmost(AccessibleScreen &screen, const ScreenQuery &query, bool highest = true)
{
    ScreenNode chosen;
    screen.find(query);
    for (const ScreenNode &node : screen.all(query)) {
        if (!chosen || (highest ? node.rect.top() < chosen.rect.top() : node.rect.top() > chosen.rect.top()))
            chosen = node;
    }
    return chosen;
}

// The window `frame` as it is on screen, into the usage screens folder.
void photograph(AccessibleScreen &screen, const ScreenQuery &frame, const QString &name)
{
    // The last change may still be on its way to the screen.
    QThread::msleep(400);
    EXPECT_FALSE(screen.photograph(screen.find(frame).rect, kScreens + name + QStringLiteral(".png")).isNull());
}

Json hostView()
{
    return Json::parse(R"({
        "host_id": "host-1", "online": true, "codex_connected": true, "busy": false, "requests": [],
        "projects": [{"id": "p-site", "name": "site", "directory": "/home/anna/work/site", "thread_id": "th-1"}],
        "selected_id": "p-site", "thread_id": "th-1", "thread_title": "Сайт пекарни",
        "full_access": true, "relay_full_access": true, "project_selection": true, "security_core_required": false,
        "phase": "Готово", "models": [], "messages": [
            {"role": "user", "text": "Сделай страницу с меню пекарни.", "itemId": "u1"},
            {"role": "assistant", "phase": "final_answer", "text": "Готово: страница menu.html с ценами.", "itemId": "a1"}]
    })");
}

class UsageScreenTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(relay.start(certificates.path()));
        qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
        ASSERT_EQ(relay.command("user anna " + kConsolePassword.toUtf8()), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("phone-1", "Пульт на компьютере", "phone", true))), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("host-1", "Рабочий ПК", "host", true, true))), "ok");
        // 120 requests of two people over the last twenty hours: three pages over a week.
        ASSERT_EQ(relay.command("usage-seed 120 anna,boris"), "ok");
    }
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    // The page scrolls: its period and choosers stand at the top, its pager at the bottom.
    static void scroll(AccessibleScreen &screen, bool down)
    {
        const ScreenNode page = screen.find(ScreenQuery::of(QStringLiteral("page tab"), QStringLiteral("Расход ИИ")));
        ASSERT_TRUE(page);
        ASSERT_TRUE(screen.wheel(page.centre(), down ? 60 : -60));
    }

    // Once the page's first load (today) is over, opens the report for the last seven days
    // and waits for its first page.
    void showWeek(AccessibleScreen &screen)
    {
        const ScreenQuery users = button(QStringLiteral("Логины Тессари: 2"));
        ASSERT_TRUE(screen.find(users, 20000));
        ASSERT_TRUE(screen.click(button(QStringLiteral("7 дней"))));
        ASSERT_TRUE(screen.gone(users));   // a change drops the report shown
        ASSERT_TRUE(screen.click(button(QStringLiteral("Показать"))));
        ASSERT_TRUE(screen.find(users, 20000));
        scroll(screen, true);
        ASSERT_TRUE(screen.find(label(QStringLiteral("Страница 1")), 20000));
        ASSERT_TRUE(screen.find(label(QStringLiteral("boris")), 20000));   // a row of the requests table
    }

    // Scrolled down to the pager, the rows of the requests table have passed under the
    // page's top edge: its column header stays there above them, and a drag sideways brings
    // its last column whole into the window, header and all.
    template<typename Photograph>
    static void expectTableReadable(AccessibleScreen &screen, const ScreenQuery &frame, const Photograph &photograph)
    {
        const ScreenNode window = screen.find(frame);
        const ScreenNode bar = screen.find(ScreenQuery::of(QStringLiteral("tool bar"), QStringLiteral("Расход ИИ")));
        const ScreenQuery first = label(QStringLiteral("Дата и время"));
        const ScreenNode header = screen.find(first);
        ASSERT_TRUE(header);
        EXPECT_GE(header.rect.top(), bar.rect.bottom() - 1) << "the header went away with the rows";
        EXPECT_LE(header.rect.bottom(), window.rect.bottom());
        EXPECT_TRUE(window.rect.contains(header.rect)) << "the header is out of sight";

        const ScreenQuery last = label(QStringLiteral("Результат"));
        const QPoint from(window.rect.left() + window.rect.width() * 3 / 4, header.rect.bottom() + 40);
        // Beyond the window's edge the last column is not on screen for the screen reader.
        const auto inSight = [&] {
            const ScreenNode node = screen.look(last);
            return node && window.rect.contains(node.rect);
        };
        for (int turn = 0; turn < 4 && !inSight(); ++turn)
            ASSERT_TRUE(screen.drag(from, from - QPoint(window.rect.width() / 2, 0)));
        // The drag glides on a little after the hand has let go.
        const ScreenNode end = screen.steady(last);
        EXPECT_TRUE(window.rect.contains(end.rect)) << "the last column is out of reach";
        const ScreenNode beside = screen.find(label(QStringLiteral("Учёт")));
        EXPECT_EQ(end.rect.top(), beside.rect.top()) << "the header broke apart";
        photograph(QStringLiteral("usage-4-page-1-last-column"));
        ASSERT_TRUE(screen.drag(from - QPoint(window.rect.width() / 2, 0), from + QPoint(window.rect.width(), 0)));
    }

    TempDir certificates;
    RelayProcess relay;
};

} // namespace

TEST_F(UsageScreenTest, TheConsoleOffersTheReportOnceTheRelayGrantsItAndPagesThroughIt)
{
    ConsoleProgram console(relay, certificates.path());
    ASSERT_TRUE(console.startBroker());
    ASSERT_EQ(relay.command("view " + compactJsonBytes(hostView())), "ok");
    console.signIn("phone-1", true);
    ASSERT_TRUE(console.start({1000, 700}));
    AccessibleScreen &screen = console.screen;
    // The console's pictures of the usage page go beside the studio's.
    const auto photograph = [&](const QString &name) { ::photograph(screen, ConsoleProgram::frameQuery(), name); };
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("label")).named(QStringLiteral("Сайт пекарни")), 30000));
    EXPECT_TRUE(screen.gone(entry(), 2000));
    photograph(QStringLiteral("usage-1-console-no-entry"));

    // The relay grants the account its report: at the next access check the entry appears.
    ASSERT_EQ(relay.command(R"(usage-access {"can_view":true,"ai_account_tracking":0})"), "ok");
    ASSERT_TRUE(screen.find(entry(), kAccessMs));
    photograph(QStringLiteral("usage-2-console-entry"));
    ASSERT_TRUE(console.resize({480, 700}));
    ASSERT_TRUE(screen.find(entry()));
    photograph(QStringLiteral("usage-3-console-entry-narrow"));
    ASSERT_TRUE(console.resize({1100, 760}));

    ASSERT_TRUE(screen.click(entry()));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("tool bar"), QStringLiteral("Расход ИИ"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Расход всех пользователей приложения. Одно поручение — одна запись."))));
    showWeek(screen);
    photograph(QStringLiteral("usage-4-page-1"));
    expectTableReadable(screen, ConsoleProgram::frameQuery(), photograph);

    ASSERT_TRUE(screen.click(button(QStringLiteral("Далее"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Страница 2")), 20000));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Далее"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Страница 3")), 20000));
    // The last page's "Далее" is faded (the photograph): this Qt's accessibility bridge does
    // not report a disabled control, so the page's own state test checks that rule.
    photograph(QStringLiteral("usage-5-page-3"));
    ASSERT_TRUE(screen.click(topmost(screen, button(QStringLiteral("Назад")), false)));
    // The longer page 2 leaves its pager below the view again.
    ASSERT_TRUE(screen.gone(label(QStringLiteral("Страница 3")), 20000));
    scroll(screen, true);
    ASSERT_TRUE(screen.find(label(QStringLiteral("Страница 2")), 20000));

    // An end chosen before the start is refused with its text.
    scroll(screen, false);
    const QDate first(QDate::currentDate().addMonths(-1).year(), QDate::currentDate().addMonths(-1).month(), 1);
    ASSERT_TRUE(screen.click(ScreenQuery::ofRole(QStringLiteral("push button")).containing(QStringLiteral("До: "))));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("dialog"), QStringLiteral("Конец периода"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Предыдущий месяц"))));
    // A day of the month grid is read as a label by this Qt's accessibility bridge.
    ASSERT_TRUE(screen.click(label(QLocale(QLocale::Russian, QLocale::Russia).toString(first, QStringLiteral("d MMMM yyyy")))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Выбрать"))));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("dialog"), QStringLiteral("Время на этом устройстве"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Выбрать"))));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("push button"))
                                .named(QStringLiteral("До: ") + first.toString(QStringLiteral("dd.MM.yyyy")) + QStringLiteral(" 00:00"))));
    // The change drops the report shown; nothing loads until asked.
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Логины Тессари: 2"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Показать"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Конец периода должен быть позже начала"))));
    photograph(QStringLiteral("usage-6-period-refused"));

    // The way back leads to the conversation.
    ASSERT_TRUE(screen.click(topmost(screen, button(QStringLiteral("Назад")))));
    ASSERT_TRUE(screen.find(entry()));
}

TEST_F(UsageScreenTest, TheStudioHubOffersTheReportInItsConversationHeader)
{
    ASSERT_EQ(relay.command(R"(usage-access {"can_view":true,"ai_account_tracking":0})"), "ok");
    BrokerHarness broker;
    ASSERT_TRUE(broker.start(QStringLiteral("host-1"), QStringLiteral("net-1")));
    {
        // The person signed in once on this computer; the hub restores it.
        QDir().mkpath(broker.profile);
        TessaryController controller(broker.profile);
        NetworkLink link(&controller, relay.base(), false);
        NetworkLinkSession session(&link);
        runSync(session.login(QStringLiteral("anna"), kConsolePassword, QStringLiteral("Рабочий ПК")), 30000);
        ASSERT_TRUE(link.signedIn() && link.trusted());
    }
    broker.temp.write(QStringLiteral("desktop-startup.json"),
                      R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":true})");
    TempDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESSARY_DATA_DIR"), broker.data);
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.file(QStringLiteral("config")));
    env.insert(QStringLiteral("TESSARY_RELAY_URL"), relay.base().toString());
    env.insert(QStringLiteral("SSL_CERT_FILE"), certificates.file(QStringLiteral("test-ca.pem")));
    env.insert(QStringLiteral("TESSARY_AUTOCONNECT"), QStringLiteral("0"));
    env.insert(QStringLiteral("TESSARY_CODEX_BIN"), home.file(QStringLiteral("no-agent")));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    AccessibleScreen screen({1400, 900});
    ASSERT_TRUE(screen.start(kProgram, {}, QStringLiteral("tessary"), env));
    const std::optional<QString> window = screen.display().waitForWindow(QStringLiteral("studio"), 30000);
    ASSERT_TRUE(window);
    ASSERT_TRUE(screen.display().resize(*window, QSize(1200, 800)));
    const ScreenQuery frame = ScreenQuery::of(QStringLiteral("frame"), kStudioTitle);
    const auto photograph = [&](const QString &name) { ::photograph(screen, frame, name); };
    ASSERT_TRUE(screen.find(entry(), 60000));
    photograph(QStringLiteral("usage-7-studio-entry"));
    ASSERT_TRUE(screen.display().resize(*window, QSize(640, 800)));
    ASSERT_TRUE(screen.waitFor(frame, [](const ScreenNode &node) { return node.rect.width() == 640; }));
    ASSERT_TRUE(screen.find(entry()));
    photograph(QStringLiteral("usage-8-studio-entry-narrow"));
    ASSERT_TRUE(screen.display().resize(*window, QSize(1200, 800)));
    ASSERT_TRUE(screen.waitFor(frame, [](const ScreenNode &node) { return node.rect.width() == 1200; }));

    ASSERT_TRUE(screen.click(entry()));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("tool bar"), QStringLiteral("Расход ИИ"))));
    showWeek(screen);
    photograph(QStringLiteral("usage-9-studio-page"));
    expectTableReadable(screen, frame, photograph);
    ASSERT_TRUE(screen.click(topmost(screen, button(QStringLiteral("Назад")))));
    ASSERT_TRUE(screen.find(entry()));
}
