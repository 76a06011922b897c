// The windows of start-up as a person sees them: the real program on its own virtual X
// display, each window found by its role and title and photographed. The pictures are
// kept under the build folder's "tests/studio/screens" for a person to look at. The
// program runs through the shared screen harness, which starts it again when a fresh
// display hangs up on its very first connection.
#include "accessiblescreen.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QUrl>
#include <gtest/gtest.h>

using tessary::test::AccessibleScreen;
using tessary::test::ScreenNode;
using tessary::test::ScreenQuery;
using tessary::test::ScreenFacts;
using tessary::test::TempDir;

namespace {

const QString kProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");
const QString kLockHolder = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/lock-holder/lock-holder");
const QString kScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/studio/screens/");
constexpr int kWindowWaitMs = 30000;

// Page backgrounds of the palettes the tests choose.
constexpr QRgb kGraphite = 0xFF202426;
constexpr QRgb kGraphiteSurface = 0xFF1B1F21;
constexpr QRgb kPine = 0xFF182522;
constexpr QRgb kSilver = 0xFFF0F2F5;
constexpr QRgb kPetrol = 0xFF17292D;
constexpr QRgb kCocoa = 0xFF2A2420;
// Qt's own Material light page, for the window shown before the appearance is read.
constexpr QRgb kMaterialLight = 0xFFFAFAFA;

// The share of the picture painted in exactly this colour.
double coverage(const QImage &picture, QRgb colour)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    qint64 count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            count += (line[x] | 0xFF000000u) == colour ? 1 : 0;
    }
    return image.isNull() ? 0 : double(count) / (double(image.width()) * image.height());
}

QString hex(QRgb colour)
{
    return QStringLiteral("#%1").arg(colour & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

// One start of the program on a temporary data folder and home, shown on its own display.
class WindowedStart
{
public:
    WindowedStart()
        : environment(QProcessEnvironment::systemEnvironment())
        , display(screen.display())
        , process(screen.program())
    {
        environment.insert("TESSARY_DATA_DIR", dir.file("data"));
        environment.insert("HOME", dir.path());
        environment.insert("TESSARY_AUTOCONNECT", "0");
        // A relay elsewhere: this computer's own relay and broker are not started here.
        environment.insert("TESSARY_RELAY_URL", "http://127.0.0.1:9/");
    }

    void palette(const char *theme) const
    {
        dir.write("data/appearance-v1.json", QByteArray(R"({"schema":1,"theme":")") + theme + R"("})");
    }
    void choice(const char *mode) const
    {
        dir.write("data/desktop-startup.json", QByteArray(R"({"schema":1,"language":"ru","mode":")") + mode
                                                   + R"(","activation_complete":true,"full_access":false})");
    }

    // Runs a copy of the program whose shipped broker is not the one it expects, on a home
    // with the broker's user service installed and a profile whose journal shows nothing
    // pending: the broker update is due at start and fails on the digest check.
    bool dueBrokerUpdate()
    {
        const QString bin = dir.file("bin");
        if (!QDir().mkpath(bin + "/data/resource_runtime") || !QFile::copy(kProgram, bin + "/tessary")
            || !QFile::setPermissions(bin + "/tessary", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
            || !QFile::link(QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/assets"), bin + "/assets"))
            return false;
        dir.write("bin/data/resource_runtime/security-broker", "not the shipped broker");
        program = bin + "/tessary";
        dir.write(".config/systemd/user/velmiran-security.service", "[Service]\n");
        dir.write(".local/lib/tessary-security/v1/security-broker", "installed broker");
        dir.write("data/studio/node-turn.json", R"({"schema":1,"pending":false})");
        return true;
    }

    bool start(const QStringList &arguments = {})
    {
        return screen.start(program, arguments, QStringLiteral("tessary"), environment);
    }

    // The mapped window of that role; its title must be the one given.
    QString window(const QString &role, const QString &title)
    {
        const std::optional<QString> found = display.waitForWindow(role, kWindowWaitMs);
        if (!found) {
            ADD_FAILURE() << "no window " << role.toStdString() << "; the program said: "
                          << screen.programErrors().toStdString();
            return {};
        }
        EXPECT_EQ(display.title(*found), title) << role.toStdString();
        return *found;
    }

    // Photographs the window and checks that it is painted over the expected background.
    void expectPainted(const QString &window, const QString &name, QRgb background)
    {
        if (window.isEmpty())
            return;
        const QString path = kScreens + name + QStringLiteral(".png");
        const QImage picture = display.grabUntil(
            window, path,
            [&](const QImage &image) {
                const ScreenFacts facts = ScreenFacts::of(image);
                return facts.painted() && facts.dominant == background;
            },
            15000);
        const ScreenFacts facts = ScreenFacts::of(picture);
        EXPECT_TRUE(facts.painted()) << name.toStdString() << ": " << facts.colours << " colours, "
                                     << facts.width << "x" << facts.height << "; see " << path.toStdString();
        EXPECT_EQ(hex(facts.dominant), hex(background)) << name.toStdString() << ": see " << path.toStdString();
    }

    // Photographs the studio hub and checks that the palette's page and second background
    // (the dialog's surface) each cover a good part of it.
    void expectHubPainted(const QString &window, const QString &name, QRgb page, QRgb surface)
    {
        if (window.isEmpty())
            return;
        const QString path = kScreens + name + QStringLiteral(".png");
        const auto covered = [&](const QImage &image) {
            return ScreenFacts::of(image).colours > 16 && coverage(image, page) > 0.1 && coverage(image, surface) > 0.2;
        };
        const QImage picture = display.grabUntil(window, path, covered, 15000);
        EXPECT_TRUE(covered(picture)) << name.toStdString() << ": page " << coverage(picture, page) << ", surface "
                                      << coverage(picture, surface) << "; see " << path.toStdString();
    }

    QString program = kProgram;
    TempDir dir;
    QProcessEnvironment environment;
    AccessibleScreen screen;
    const tessary::test::VirtualDisplay &display;
    QProcess &process;
};

// Holds a profile's lock from another process, as a running studio or node would.
class HeldProfile
{
public:
    explicit HeldProfile(const QString &profile)
    {
        _holder.start(kLockHolder, {profile});
        locked = _holder.waitForReadyRead(10000) && _holder.readLine().trimmed() == "locked";
    }
    ~HeldProfile()
    {
        _holder.closeWriteChannel();
        if (!_holder.waitForFinished(5000))
            _holder.kill();
    }
    bool locked = false;

private:
    QProcess _holder;
};

} // namespace

TEST(StartupScreens, StudioOpensInThePaletteOfTheAppearanceFile)
{
    WindowedStart studio;
    studio.palette("graphite");
    studio.choice("assistant");
    ASSERT_TRUE(studio.start());
    const QString window = studio.window("studio", "Тессари · ваши идеи с Codex");
    studio.expectHubPainted(window, "studio", kGraphite, kGraphiteSurface);
}

TEST(StartupScreens, ConsoleOpensUnderItsOwnTitle)
{
    WindowedStart console;
    console.palette("pine");
    ASSERT_TRUE(console.start({"--remote-ui"}));
    const QString window = console.window("console", "Велмиран Пульт");
    console.expectPainted(window, "console", kPine);
    EXPECT_TRUE(console.dir.exists("data/control/host-owner.lock"));
}

TEST(StartupScreens, ToolWindowsOpenAloneWithoutAProfile)
{
    struct Case
    {
        const char *name;
        QStringList arguments;
        const char *role;
    };
    // The workbench wins over every other option, even the node's.
    const std::vector<Case> cases = {
        {"documents", {"--background-node", "--messaging-settings", "--documents"}, "documentWorkbench"},
        {"messaging", {"--messaging-settings", "--remote-ui"}, "messagingSettings"},
    };
    for (const Case &c : cases) {
        WindowedStart tool;
        tool.palette("petrol");
        ASSERT_TRUE(tool.start(c.arguments)) << c.name;
        const QString window = tool.window(c.role, "Тессари");
        tool.expectPainted(window, c.name, kPetrol);
        EXPECT_FALSE(tool.dir.exists("data/studio")) << c.name;
        EXPECT_FALSE(tool.dir.exists("data/control")) << c.name;
    }
}

TEST(StartupScreens, SecondStudioOnALockedProfileShowsTheLockOnItsErrorPage)
{
    WindowedStart second;
    second.palette("cocoa");
    second.choice("assistant");
    HeldProfile first(second.dir.file("data/studio"));
    ASSERT_TRUE(first.locked);
    ASSERT_TRUE(second.start());
    const QString window = second.window("startupFailure", "Тессари");
    second.expectPainted(window, "startup-failure", kCocoa);
    // The page's text also reaches standard error, for a terminal or the journal.
    const QString said = second.screen.programErrors();
    EXPECT_TRUE(said.contains("Не удалось открыть Тессари. Этот профиль уже открыт другим окном или фоновым узлом. "
                              "Используйте пульт; второй агент не запущен."))
        << said.toStdString();
    EXPECT_EQ(second.process.state(), QProcess::Running) << "the error page stays open";
}

TEST(StartupScreens, FirstRunChoiceOfTheConsoleBecomesTheConsole)
{
    WindowedStart start;
    start.palette("silver");
    ASSERT_TRUE(start.start());
    const QString firstRun = start.window("desktopFirstRun", "Тессари");
    start.expectPainted(firstRun, "first-run", kSilver);
    ASSERT_FALSE(firstRun.isEmpty());

    // A person's keyboard route: continue in Russian, pick the console card, submit.
    ASSERT_TRUE(start.display.focus(firstRun));
    const QStringList keys = {"Tab", "space", "Tab", "Tab", "space", "Tab", "space"};
    for (const QString &key : keys)
        ASSERT_TRUE(start.display.press(key)) << key.toStdString();

    start.window("console", "Велмиран Пульт");
    EXPECT_EQ(start.dir.read("data/desktop-startup.json"),
              R"({"schema":1,"language":"ru","mode":"control","activation_complete":true,"full_access":false})");
    // The console's profile, and neither the studio's journal nor its broker record.
    EXPECT_TRUE(start.dir.exists("data/control/host-owner.lock"));
    EXPECT_FALSE(start.dir.exists("data/studio"));
    EXPECT_FALSE(start.dir.exists("data/control/resource-runtime-startup.json"));
}

TEST(StartupScreens, FailingBrokerUpdateIsRecordedAndTheStudioOpens)
{
    WindowedStart studio;
    ASSERT_TRUE(studio.dueBrokerUpdate());
    studio.palette("graphite");
    studio.choice("assistant");

    ASSERT_TRUE(studio.start());
    const QString window = studio.window("studio", "Тессари · ваши идеи с Codex");
    EXPECT_FALSE(window.isEmpty());
    // The shipped copy fails the digest check.
    EXPECT_EQ(studio.dir.read("data/studio/resource-runtime-startup.json"),
              R"({"state":"resource_runtime_not_activated","previous_runtime_preserved":true})");
    EXPECT_EQ(studio.dir.read(".local/lib/tessary-security/v1/security-broker"), "installed broker");
}

TEST(StartupScreens, LoadingWindowStaysWhileStartUpWaits)
{
    // The running broker takes the status question and never answers, so start-up waits
    // in the broker update with the loading window up.
    WindowedStart studio;
    ASSERT_TRUE(studio.dueBrokerUpdate());
    studio.palette("graphite");
    studio.choice("assistant");
    ASSERT_TRUE(QDir().mkpath(studio.dir.file("data/security-v1")));
    QLocalServer broker;
    ASSERT_TRUE(broker.listen(studio.dir.file("data/security-v1/broker.sock")));

    ASSERT_TRUE(studio.start());
    // It has no title of its own; the window system shows the program's name.
    const QString window = studio.window("startupLoading", "tessary");
    studio.expectPainted(window, "startup-loading", kMaterialLight);
    EXPECT_FALSE(studio.display.waitForWindow("studio", 0));
}

TEST(StartupScreens, ConsoleTakesAnEmptyRelayAddressAsItIs)
{
    // The console names its relay; an empty "TESSARY_RELAY_URL" must not turn into the
    // built-in address. Built as it is by default, that address is this computer's own
    // relay, whose broker and relay start-up brings up (with the broker's folder) before the
    // window shows; an empty address brings up nothing. The two pages look alike.
    const bool builtInIsLocal = QUrl(QStringLiteral(TESSARY_DEFAULT_RELAY_URL)).host() == QStringLiteral("127.0.0.1");
    for (int index = 0; index < 2; ++index) {
        WindowedStart console;
        console.palette("pine");
        if (index == 0)
            console.environment.insert("TESSARY_RELAY_URL", "");
        else
            console.environment.remove("TESSARY_RELAY_URL");
        ASSERT_TRUE(console.start({"--remote-ui"}));
        const QString window = console.window("console", "Велмиран Пульт");
        ASSERT_FALSE(window.isEmpty());
        const QString name = index == 0 ? "console-empty-relay" : "console-default-relay";
        console.expectPainted(window, name, kPine);
        EXPECT_EQ(console.dir.exists("data/security-v1"), index == 1 && builtInIsLocal) << name.toStdString();
    }
}

// The last run ended while a turn ran (a crash), so its result is unconfirmed: the studio's
// start stops, and the window says what the person should check, where (the chat and its
// folder), and offers the way on. "Проверено, открыть Тессари" settles the journal in the
// person's name and opens the studio; nothing is sent again.
TEST(StartupScreens, AnUnconfirmedTurnStopsTheStartUntilThePersonHasLooked)
{
    WindowedStart studio;
    studio.palette("cocoa");
    studio.choice("assistant");
    studio.dir.write("data/studio/environment.json",
                     R"({"schema":2,"projectRoots":[],"projects":[{"id":"site","name":"site","threadId":"th-7",)"
                     R"("title":"Новый сайт кафе","directory":null,"messages":[]}],"selectedId":"site"})");
    studio.dir.write("data/studio/node-turn.json", R"({"schema":1,"pending":true,"thread_id":"th-7","turn_id":"turn-3"})");
    ASSERT_TRUE(studio.start());
    const QString window = studio.window("startupFailure", "Тессари");
    AccessibleScreen &screen = studio.screen;
    const QString folder = studio.dir.file("data/studio/projects/site");
    const ScreenNode advice = screen.find(ScreenQuery::ofRole("label").containing("Посмотрите в папке задания"));
    ASSERT_TRUE(advice) << screen.programErrors().toStdString();
    EXPECT_TRUE(advice.name.contains("«Новый сайт кафе»")) << advice.name.toStdString();
    EXPECT_TRUE(advice.name.contains(folder)) << advice.name.toStdString();
    const ScreenQuery reviewed = ScreenQuery::of("push button", "Проверено, открыть Тессари");
    ASSERT_TRUE(screen.find(reviewed));
    const ScreenNode frame = screen.find(ScreenQuery::of("frame", "Тессари"));
    screen.photograph(frame.rect, kScreens + "startup-unconfirmed-turn.png");
    // Narrow, as a window beside another: the advice wraps and the button stays whole.
    ASSERT_TRUE(studio.display.resize(window, QSize(420, 640)));
    const ScreenNode narrow = screen.waitFor(ScreenQuery::of("frame", "Тессари"), [](const ScreenNode &node) { return node.rect.width() == 420; });
    ASSERT_TRUE(narrow);
    EXPECT_TRUE(narrow.rect.contains(screen.find(reviewed).rect)) << "the button is cut";
    screen.photograph(narrow.rect, kScreens + "startup-unconfirmed-turn-narrow.png");
    EXPECT_EQ(studio.dir.read("data/studio/node-turn.json"), R"({"schema":1,"pending":true,"thread_id":"th-7","turn_id":"turn-3"})")
        << "nothing settles the turn before the person says so";

    ASSERT_TRUE(screen.click(reviewed));
    studio.window("studio", "Тессари · ваши идеи с Codex");
    EXPECT_EQ(studio.dir.read("data/studio/node-turn.json"), R"({"schema":1,"pending":false})");
    EXPECT_TRUE(screen.programErrors().contains("отмечено человеком как проверенное")) << screen.programErrors().toStdString();
    EXPECT_TRUE(screen.qmlWarnings().isEmpty()) << screen.qmlWarnings().join('\n').toStdString();
}
