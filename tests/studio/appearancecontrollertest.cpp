/*
 * Checks AppearanceController, which keeps the chosen theme and stores it as a small JSON file,
 * and AppearanceSkin, which turns a palette, or null for the fixed design, into colours. The
 * controller tests set up a temporary folder, run load or apply, and compare the theme, the
 * notifications and the files on disk. apply returns a task, and runSync drives it to its end and
 * passes on its failure. The skin tests compare mapped colours with the palette's fields and
 * measure readability with the luminance and contrast functions defined here, so the measure
 * doesn't depend on the code under test.
 */
#include "common/failure.h"
#include "studio/appearancecontroller.h"
#include "studio/appearanceskin.h"
#include "failureof.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <cmath>
#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::failureOf;
using tessary::test::runSync;
using tessary::test::TempDir;

namespace {

// Counts a controller's notifications.
struct Notifications
{
    explicit Notifications(AppearanceController *controller)
    {
        // The lambda holds this and the connection has no receiver object to end it, so the
        // controller must not notify once this object is gone. Declaring it after the controller,
        // without copying it, is enough.
        QObject::connect(controller, &AppearanceController::themeChanged, [this] { ++count; });
    }
    int count = 0;
};

QStringList leftovers(const TempDir &dir)
{
    return QDir(dir.path()).entryList({"*.tmp"}, QDir::Files);
}

} // namespace

TEST(AppearanceController, LoadAcceptsOnlyASmallWellFormedFile)
{
    // This is 27 bytes long, so 997 spaces bring it to 1024 and one more to 1025. Both cases then
    // hold the same JSON and differ only in size, which pins the limit exactly.
    const QByteArray valid = R"({"schema":1,"theme":"sage"})";
    // Padding with spaces keeps the JSON valid at any length.
    const QByteArray exactly1024 = valid + QByteArray(1024 - valid.size(), ' ');
    struct Case
    {
        const char *name;
        QByteArray content;
        // Empty when the file must be refused, which leaves the controller without a theme.
        QString expected;
    };
    const std::vector<Case> cases = {
        {"valid", R"({"schema":1,"theme":"night"})", "night"},
        {"exactly 1024 bytes", exactly1024, "sage"},
        {"1025 bytes", exactly1024 + " ", ""},
        {"schema 2", R"({"schema":2,"theme":"sage"})", ""},
        {"theme as a number", R"({"schema":1,"theme":3})", ""},
        {"unknown theme", R"({"schema":1,"theme":"neon"})", ""},
        {"not JSON", R"({"schema":1,"theme":)", ""},
        {"an array", R"([1,"sage"])", ""},
    };
    for (const Case &c : cases) {
        // A new folder and controller for each case, so a theme accepted earlier can't hide a
        // refusal.
        TempDir dir;
        dir.write("appearance-v1.json", c.content);
        AppearanceController controller(dir.path());
        Notifications notified(&controller);
        controller.load();
        EXPECT_EQ(controller.theme(), c.expected) << c.name;
        // load stays silent even when it accepts a theme, so whoever calls it has to read the
        // theme afterwards.
        EXPECT_EQ(notified.count, 0) << c.name;
        // A palette exists exactly when a theme was accepted; callers must expect null otherwise.
        EXPECT_EQ(controller.palette() != nullptr, !c.expected.isEmpty()) << c.name;
    }
    // A missing file ends like a refused one: no theme, and no failure either.
    TempDir empty;
    AppearanceController missing(empty.path());
    missing.load();
    EXPECT_TRUE(missing.theme().isEmpty());
}

TEST(AppearanceController, SavesInCallOrderAndNotifiesEach)
{
    TempDir dir;
    // The data folder doesn't exist yet, so the first save has to create it.
    AppearanceController controller(dir.file("data"));
    QStringList seen;
    QObject::connect(&controller, &AppearanceController::themeChanged, [&] { seen << controller.theme(); });
    // Both saves are started before either is awaited, so the second is requested without waiting
    // for the first. The file must end up with the later theme.
    auto first = controller.apply("sand");
    auto second = controller.apply("night");
    runSync(std::move(first));
    runSync(std::move(second));
    EXPECT_EQ(seen, (QStringList{"sand", "night"}));
    EXPECT_EQ(dir.read("data/appearance-v1.json"), R"({"schema":1,"theme":"night"})");
    EXPECT_TRUE(leftovers(dir).isEmpty());

    // A second controller shares nothing with the first but the file, so this shows that the saved
    // form can be loaded again.
    AppearanceController reloaded(dir.file("data"));
    reloaded.load();
    EXPECT_EQ(reloaded.theme(), "night");
}

TEST(AppearanceController, UnknownThemeWritesNothing)
{
    TempDir dir;
    AppearanceController controller(dir.path());
    // The name is refused with a message meant for the user, and neither the file nor the current
    // theme is touched.
    EXPECT_EQ(failureOf([&] { runSync(controller.apply("neon")); }), "Неизвестная тема");
    EXPECT_FALSE(dir.exists("appearance-v1.json"));
    EXPECT_TRUE(controller.theme().isEmpty());
}

TEST(AppearanceController, FailedSaveKeepsTheThemeAndLaterSavesStillRun)
{
    TempDir dir;
    // A file where the data folder should be makes the write fail.
    dir.write("data", "not a folder");
    AppearanceController controller(dir.file("data"));
    EXPECT_NE(failureOf([&] { runSync(controller.apply("mist")); }), QString());
    // The theme changes only once its save has succeeded, so what is shown never runs ahead of the
    // disk.
    EXPECT_TRUE(controller.theme().isEmpty());

    // With the obstacle gone, the same controller must save again: one failed save must not block
    // those queued after it.
    QFile::remove(dir.file("data"));
    runSync(controller.apply("pine"));
    EXPECT_EQ(controller.theme(), "pine");
    EXPECT_EQ(dir.read("data/appearance-v1.json"), R"({"schema":1,"theme":"pine"})");
}

TEST(AppearanceController, TemporaryFileIsRemovedWhenTheRenameFails)
{
    TempDir dir;
    // A folder in place of the settings file makes the rename fail after the write.
    QDir().mkpath(dir.file("appearance-v1.json/inside"));
    AppearanceController controller(dir.path());
    EXPECT_NE(failureOf([&] { runSync(controller.apply("sage")); }), QString());
    // The controller's folder is dir itself here, so a temporary file left beside the settings
    // would be found.
    EXPECT_TRUE(leftovers(dir).isEmpty());
    EXPECT_TRUE(controller.theme().isEmpty());
}

TEST(AppearanceController, InMemoryControllerNeverTouchesTheDisk)
{
    TempDir dir;
    const QString before = QDir::currentPath();
    // A controller without a folder might still write to a relative path. Making an empty folder
    // the current one would expose that. The setting belongs to the whole process, so it is put
    // back right after the save.
    QDir::setCurrent(dir.path());
    AppearanceController controller;
    Notifications notified(&controller);
    runSync(controller.apply("plum"));
    QDir::setCurrent(before);
    EXPECT_EQ(controller.theme(), "plum");
    EXPECT_EQ(notified.count, 1);
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST(AppearanceController, DisposedControllerNeitherWritesNorNotifies)
{
    TempDir dir;
    AppearanceController controller(dir.path());
    Notifications notified(&controller);
    controller.dispose();
    // After dispose, apply still finishes without failing, but it has no effect on disk or on
    // listeners.
    runSync(controller.apply("sage"));
    EXPECT_FALSE(dir.exists("appearance-v1.json"));
    EXPECT_EQ(notified.count, 0);
}

TEST(AppearanceSkin, PaletteListIsTenLightThenTenDark)
{
    const auto &palettes = AppearancePalette::all();
    // Fatal on purpose, because the loop below indexes up to 19. Positions 0 to 9 must be light
    // and 10 to 19 dark.
    ASSERT_EQ(palettes.size(), 20);
    for (int index = 0; index < 20; ++index)
        EXPECT_EQ(palettes[index].dark, index >= 10) << palettes[index].id.toStdString();
    EXPECT_EQ(palettes.first().id, "sage");
    EXPECT_EQ(palettes.last().id, "bordeaux");
    EXPECT_EQ(AppearancePalette::find("graphite")->accent, QColor(0xA5C4AF));
}

TEST(AppearanceSkin, DesignColoursFollowThePalette)
{
    const AppearancePalette *graphite = AppearancePalette::find("graphite");
    const AppearancePalette *sage = AppearancePalette::find("sage");
    struct Case
    {
        QRgb design;
        QColor expected;
    };
    // Several fixed design colours may share one palette role, as the two error backgrounds do.
    // The last entry is no design colour and must come back unchanged. The leading FF in each
    // value is full opacity.
    const std::vector<Case> underGraphite = {
        {0xFFE77C43, QColor(0xA5C4AF)},
        {0xFFF5F3ED, QColor(0x202426)},
        {0xFF183D3B, graphite->ink},
        {0xFF72817A, graphite->muted},
        {0xFFE9F1E9, graphite->accentSoft},
        {0xFFD9F1DF, graphite->accentSoft},
        {0xFFFFFFFF, graphite->surface},
        {0xFFFFE9D9, AppearanceSkin::errorContainer(true)},
        {0xFFFFF0E4, AppearanceSkin::errorContainer(true)},
        {0xFF123456, QColor(0x123456)},
    };
    for (const Case &c : underGraphite)
        EXPECT_EQ(AppearanceSkin::skinColor(graphite, QColor::fromRgba(c.design)), c.expected) << std::hex << c.design;
    // Without a palette the design colour passes through as it is; under graphite the same orange
    // became the accent above.
    EXPECT_EQ(AppearanceSkin::skinColor(nullptr, QColor(0xE77C43)), QColor(0xE77C43));
    EXPECT_EQ(AppearanceSkin::skinColor(sage, QColor(0xFFE9D9)), AppearanceSkin::errorContainer(false));
    EXPECT_EQ(AppearanceSkin::skinAccentBackground(nullptr), QColor(0x183D3B));
    EXPECT_EQ(AppearanceSkin::skinAccentBackground(sage), QColor(0x42694F));
    // The colour passed in is used only without a palette. A dark palette answers with its own
    // background, a light one with white.
    EXPECT_EQ(AppearanceSkin::skinOnAccent(nullptr, QColor(0x010203)), QColor(0x010203));
    EXPECT_EQ(AppearanceSkin::skinOnAccent(graphite, QColor(0x010203)), graphite->background);
    EXPECT_EQ(AppearanceSkin::skinOnAccent(sage, QColor(0x010203)), QColor(Qt::white));
}

namespace {

// WCAG 2 relative luminance and contrast ratio of two opaque colours.
double luminance(const QColor &colour)
{
    // Undoes the sRGB curve, which is a straight line near black and a power above it. A channel
    // of 1 stays 1 and 0 stays 0, and the weights add up to 1, so white has luminance 1 and black
    // 0.
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top, so the order of arguments doesn't matter and the result is
    // at least 1. White on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

// Labels on filled buttons are drawn in the scheme's colour on the primary, over the
// primary: readable (4.5:1 for normal text) in every one of the twenty palettes, and
// without a palette on the studio's base colour.
TEST(AppearanceSkin, TextOnTheAccentIsReadableInEveryPalette)
{
    // Tests the measure itself on known pairs before it is used to judge the palettes.
    EXPECT_NEAR(contrast(Qt::white, Qt::black), 21.0, 0.01);
    EXPECT_NEAR(contrast(Qt::white, QColor(0xA5C4AF)), 1.89, 0.01) << "white on graphite's pale accent is unreadable";
    for (const AppearancePalette &palette : AppearancePalette::all()) {
        const QVariantMap scheme = AppearanceSkin::paletteScheme(palette);
        const QColor primary = scheme.value("primary").value<QColor>();
        const QColor onPrimary = scheme.value("onPrimary").value<QColor>();
        EXPECT_EQ(primary, palette.accent) << palette.id.toStdString();
        EXPECT_EQ(onPrimary, AppearanceSkin::skinOnAccent(&palette, Qt::white)) << palette.id.toStdString();
        // White would fade on the pale accents of dark palettes, so those take their dark
        // background as the label colour.
        EXPECT_EQ(onPrimary, palette.dark ? palette.background : QColor(Qt::white)) << palette.id.toStdString();
        EXPECT_GE(contrast(onPrimary, primary), 4.5) << palette.id.toStdString();
    }
    EXPECT_GE(contrast(AppearanceSkin::skinOnAccent(nullptr, Qt::white), AppearanceSkin::skinAccentBackground(nullptr)), 4.5);
}

TEST(AppearanceSkin, PaletteOverridesTheSeedScheme)
{
    const AppearancePalette *night = AppearancePalette::find("night");
    const QVariantMap scheme = AppearanceSkin::paletteScheme(*night);
    // A role missing from the map gives an invalid QColor, which doesn't equal a palette colour,
    // so a forgotten role fails its check.
    const auto role = [&](const char *name) { return scheme.value(QString::fromLatin1(name)).value<QColor>(); };
    EXPECT_TRUE(scheme.value("dark").toBool());
    EXPECT_EQ(role("primary"), night->accent);
    EXPECT_EQ(role("onPrimary"), night->background);
    EXPECT_EQ(role("primaryContainer"), night->accentSoft);
    EXPECT_EQ(role("surfaceContainerHighest"), night->accentSoft);
    EXPECT_EQ(role("onSurface"), night->ink);
    EXPECT_EQ(role("onSurfaceVariant"), night->muted);
    EXPECT_EQ(role("outlineVariant"), night->outline);
    EXPECT_EQ(role("surfaceContainerLow"), night->background);
    EXPECT_EQ(role("surfaceContainer"), night->backgroundAlt);
    EXPECT_EQ(role("surfaceBright"), night->surface);
    EXPECT_EQ(role("errorContainer"), AppearanceSkin::errorContainer(true));

    // Without a palette the roles come from the seed: a light scheme keeps dark text on light surfaces.
    const QVariantMap seeded = AppearanceSkin::seedScheme(QColor(0x183D3B), false);
    // The bounds are loose on purpose: they fix light against dark, not the exact tones derived
    // from the seed.
    EXPECT_GT(seeded.value("surface").value<QColor>().lightnessF(), 0.9);
    EXPECT_LT(seeded.value("onSurface").value<QColor>().lightnessF(), 0.2);
    EXPECT_FALSE(seeded.value("dark").toBool());
}

// An icon or a word in the accent on the page reads as text does in every palette (bright
// accents such as the orange fade into a light page), and keeps the accent's hue where the
// accent already reads.
TEST(AppearanceSkin, TheAccentAsAMarkOnThePageReadsInEveryPalette)
{
    // The null entry stands for the fixed design, so it goes through the same checks as the
    // palettes.
    std::vector<const AppearancePalette *> palettes = {nullptr};
    for (const AppearancePalette &palette : AppearancePalette::all())
        palettes.push_back(&palette);
    for (const AppearancePalette *palette : palettes) {
        // Names the palette in any failure below, which would otherwise not tell which round of
        // the loop it came from.
        SCOPED_TRACE(palette ? palette->id.toStdString() : std::string("fixed design"));
        const QColor accent = AppearanceSkin::paletteColor(palette, QStringLiteral("accent"));
        const QColor page = AppearanceSkin::paletteColor(palette, QStringLiteral("background"));
        const QColor mark = AppearanceSkin::paletteColor(palette, QStringLiteral("accentInk"));
        EXPECT_GE(contrast(mark, page), 4.5) << mark.name().toStdString() << " on " << page.name().toStdString();
        // An accent that already reaches 4.5 must be used unchanged; only a weaker one may be
        // altered for the mark.
        if (contrast(accent, page) >= 4.5) {
            EXPECT_EQ(mark, accent);
        }
    }
    // Shows why accentInk is needed at all: the plain accent stays below 3:1, the WCAG minimum
    // even for large text.
    EXPECT_LT(contrast(AppearanceSkin::paletteColor(nullptr, QStringLiteral("accent")),
                         AppearanceSkin::paletteColor(nullptr, QStringLiteral("background"))),
              3.0) << "the fixed orange alone fades into the paper";
}
