// The appearance gallery's model over a real appearance controller and its settings file:
// the card grid's breakpoints, the twenty cards and their stable keys, applying a palette
// with one click (and what a failed save leaves), following a theme applied elsewhere, and
// the sample's wide and phone forms.

#include "studio/appearancecontroller.h"
#include "studio/appearancegallery.h"
#include "studio/appearancepalette.h"

#include "runsync.h"
#include "tempdir.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::runSync;
using tessary::test::spinUntil;
using tessary::test::TempDir;

namespace {

// Drives AppearanceGallery directly, with no window; the tests that store a palette join it to an
// AppearanceController whose settings file lives in a temporary folder. A click is doChoose(), run
// to its end by runSync(), after which a test compares several views of one state: the
// controller's theme, the gallery's selected name, the cards flagged as applied and the stored
// file. Messages records what the gallery tells the user, so it has to be connected before the
// action under test. The layout and sample tests need no controller and only set widths, scale and
// preview mode.
struct Messages
{
    explicit Messages(AppearanceGallery &gallery)
    {
        // The lambda holds this recorder's address and the connection names no receiver to end it,
        // so a recorder must stay where it was built. The tests declare it after the gallery, so
        // it is destroyed just before the gallery.
        QObject::connect(&gallery, &AppearanceGallery::message, [this](const QString &text, int ms) {
            texts << text;
            durations << ms;
        });
    }
    // Both lists grow in the same handler, so entry i of each comes from the same message.
    QStringList texts;
    QList<int> durations;
};

// Returns a list rather than one id, so a card that kept its mark after another card took over
// shows up as an extra entry. The ids come in card order.
QStringList appliedCards(const AppearanceGallery &gallery)
{
    QStringList applied;
    for (const QVariant &card : gallery.cards()) {
        if (card.toMap()[QStringLiteral("applied")].toBool())
            applied << card.toMap()[QStringLiteral("id")].toString();
    }
    return applied;
}

} // namespace

TEST(AppearanceGallery, CardsFlowFiveThreeTwoOrOneToARow)
{
    struct Case
    {
        qreal width;
        int perRow;
    };
    // The cases stand in pairs on either side of a breakpoint, and the lower bound belongs to the
    // wider layout: 339 gives one card, 340 two; 599 two, 600 three; 1049 three, 1050 five. Width
    // 0 still gives one, which keeps the division by the row count valid.
    for (const Case &c : {Case{1049, 3}, Case{1050, 5}, Case{599, 2}, Case{600, 3}, Case{339, 1}, Case{340, 2},
                          Case{1200, 5}, Case{0, 1}}) {
        EXPECT_EQ(AppearanceGallery::cardsPerRowFor(c.width), c.perRow) << c.width;
    }
    // The table above only samples widths; this sweep shows that the step from three goes straight
    // to five. ASSERT stops at the first bad width instead of reporting hundreds.
    for (int width = 0; width <= 2400; ++width)
        ASSERT_NE(AppearanceGallery::cardsPerRowFor(width), 4) << width;
    AppearanceGallery gallery;
    gallery.setWidth(1050);
    EXPECT_EQ(gallery.cardsPerRow(), 5);
    // Gaps come off before dividing, 10 pixels between neighbours: five cards have four gaps, so
    // (1050 - 40) / 5 = 202; three have two, so (600 - 20) / 3 is about 193.3. A single card has
    // no gap and takes all 339.
    EXPECT_DOUBLE_EQ(gallery.cardWidth(), (1050 - 40) / 5.0);
    gallery.setWidth(600);
    EXPECT_DOUBLE_EQ(gallery.cardWidth(), (600 - 20) / 3.0);
    gallery.setWidth(339);
    EXPECT_DOUBLE_EQ(gallery.cardWidth(), 339);
}

TEST(AppearanceGallery, TwentyCardsWithStableKeysAndTheirMiniatures)
{
    AppearanceGallery gallery;
    const QVariantList cards = gallery.cards();
    ASSERT_EQ(cards.size(), 20);
    int dark = 0;
    QStringList keys;
    for (int index = 0; index < cards.size(); ++index) {
        const QVariantMap card = cards[index].toMap();
        // Card i is compared with palette i, so the order of the two lists is checked along with
        // their contents. doChoose() takes the same kind of index.
        const AppearancePalette &palette = AppearancePalette::all().at(index);
        EXPECT_EQ(card[QStringLiteral("key")].toString(), QStringLiteral("appearance-") + palette.id);
        EXPECT_EQ(card[QStringLiteral("name")].toString(), palette.name);
        EXPECT_EQ(card[QStringLiteral("kind")].toString(), palette.dark ? QStringLiteral("Тёмная") : QStringLiteral("Светлая"));
        const QVariantMap miniature = card[QStringLiteral("miniature")].toMap();
        // A key absent from the map would yield an invalid QColor, which does not equal a
        // palette's real colour, so a renamed key fails here too.
        EXPECT_EQ(miniature[QStringLiteral("background")].value<QColor>(), palette.background);
        EXPECT_EQ(miniature[QStringLiteral("strip")].value<QColor>(), palette.backgroundAlt);
        EXPECT_EQ(miniature[QStringLiteral("bar")].value<QColor>(), palette.accentSoft);
        EXPECT_EQ(miniature[QStringLiteral("block")].value<QColor>(), palette.surface);
        EXPECT_EQ(miniature[QStringLiteral("line")].value<QColor>(), palette.accent);
        EXPECT_EQ(miniature[QStringLiteral("outline")].value<QColor>(), palette.outline);
        dark += palette.dark ? 1 : 0;
        keys << card[QStringLiteral("key")].toString();
    }
    EXPECT_EQ(dark, 10);
    // Duplicates are removed in place, so the size stays 20 only if no two cards share a key.
    keys.removeDuplicates();
    EXPECT_EQ(keys.size(), 20);
    const QVariantMap fixed = AppearanceGallery::keys();
    EXPECT_EQ(fixed[QStringLiteral("selectedName")], QStringLiteral("appearance-selected-name"));
    EXPECT_EQ(fixed[QStringLiteral("preview")], QStringLiteral("appearance-preview"));
    EXPECT_EQ(fixed[QStringLiteral("progressToggle")], QStringLiteral("appearance-progress-toggle"));
    EXPECT_EQ(fixed[QStringLiteral("progressSteps")], QStringLiteral("appearance-progress-steps"));
    EXPECT_EQ(fixed[QStringLiteral("scroll")], QStringLiteral("appearance-gallery-scroll"));
}

TEST(AppearanceGallery, OneClickAppliesAndStoresThePalette)
{
    TempDir dir;
    AppearanceController controller(dir.path());
    // The folder is still empty, so loading leaves the controller without a theme.
    controller.load();
    AppearanceGallery gallery;
    Messages messages(gallery);
    gallery.setController(&controller);
    // No theme yet: the first palette is shown, no card is marked.
    EXPECT_EQ(gallery.selectedIndex(), 0);
    EXPECT_EQ(gallery.selectedName(), QStringLiteral("Шалфей"));
    // The index alone cannot tell "nothing chosen" from "the first palette chosen", since both
    // give 0; the applied marks can.
    EXPECT_TRUE(appliedCards(gallery).isEmpty());

    const int graphite = 10;
    // The index is fixed by hand, so a reordered palette list stops the test here instead of
    // failing confusingly below.
    ASSERT_EQ(AppearancePalette::all().at(graphite).id, QStringLiteral("graphite"));
    runSync(gallery.doChoose(graphite), 10000);
    EXPECT_TRUE(messages.texts.isEmpty());
    EXPECT_EQ(controller.theme(), QStringLiteral("graphite"));
    EXPECT_EQ(gallery.selectedIndex(), graphite);
    EXPECT_EQ(gallery.selectedName(), AppearancePalette::all().at(graphite).name);
    EXPECT_EQ(appliedCards(gallery), QStringList{QStringLiteral("graphite")});
    // The id is searched for with its quotes, so a longer word that merely contains it does not
    // match.
    EXPECT_TRUE(dir.read(QStringLiteral("appearance-v1.json")).contains("\"graphite\""));

    // The same palette again: saved again, nothing else changes.
    runSync(gallery.doChoose(graphite), 10000);
    EXPECT_EQ(appliedCards(gallery), QStringList{QStringLiteral("graphite")});
    EXPECT_TRUE(messages.texts.isEmpty());
}

TEST(AppearanceGallery, AFailedSaveKeepsThePreviousThemeAndSaysSo)
{
    TempDir dir;
    AppearanceController controller(dir.path());
    // The earlier theme goes through the controller before the gallery exists, so the gallery has
    // to pick it up in setController().
    runSync(controller.apply(QStringLiteral("sand")), 10000);
    AppearanceGallery gallery;
    Messages messages(gallery);
    gallery.setController(&controller);
    ASSERT_EQ(gallery.selectedName(), QStringLiteral("Песок"));
    // A settings file that is a link is never written through.
    QFile::remove(dir.file(QStringLiteral("appearance-v1.json")));
    // The regular file written by apply() had to be removed first, because a link is not created
    // over an existing name. The link's target does not exist, and making a symbolic link does not
    // require it to.
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("elsewhere.json")), dir.file(QStringLiteral("appearance-v1.json"))));
    runSync(gallery.doChoose(2), 10000);
    EXPECT_EQ(messages.texts, QStringList{QStringLiteral("Тема не сохранена. Проверьте доступ к папке приложения и попробуйте снова.")});
    EXPECT_EQ(messages.durations, QList<int>{4000});
    // After the failure the controller, the marks and the shown name must all still agree on the
    // old theme; a gallery that moved its selection ahead of the save would differ here.
    EXPECT_EQ(controller.theme(), QStringLiteral("sand"));
    EXPECT_EQ(appliedCards(gallery), QStringList{QStringLiteral("sand")});
    EXPECT_EQ(gallery.selectedName(), QStringLiteral("Песок"));
}

TEST(AppearanceGallery, WithoutAControllerAClickOnlyExplains)
{
    AppearanceGallery gallery;
    Messages messages(gallery);
    runSync(gallery.doChoose(3), 10000);
    EXPECT_EQ(messages.texts,
              QStringList{QStringLiteral("Откройте оформление через настройки приложения, чтобы применить тему.")});
    EXPECT_EQ(gallery.selectedIndex(), 0);
}

TEST(AppearanceGallery, TheSelectionFollowsAThemeAppliedElsewhere)
{
    TempDir dir;
    AppearanceController controller(dir.path());
    AppearanceGallery gallery;
    gallery.setController(&controller);
    int changes = 0;
    // Connected after setController(), so only signals caused by the apply() below are counted.
    // The check asks for at least one, leaving the gallery free to emit several for one change.
    QObject::connect(&gallery, &AppearanceGallery::changed, [&changes] { ++changes; });
    runSync(controller.apply(QStringLiteral("mist")), 10000);
    EXPECT_EQ(gallery.selectedName(), QStringLiteral("Туман"));
    EXPECT_GT(changes, 0);
    EXPECT_EQ(appliedCards(gallery), QStringList{QStringLiteral("mist")});
}

TEST(AppearanceGallery, TheSampleIsWideOnlyOnAComputerWithRoomAndNormalText)
{
    AppearanceGallery gallery;
    struct Case
    {
        const char *name;
        bool phone;
        qreal width;
        qreal scale;
        bool wide;
    };
    // Each narrow case breaks just one of the three conditions. The text limit is inclusive: 14
    // pixels times 20/14 is exactly 20 and stays wide, while 14 times 1.5 is 21 and does not.
    const std::vector<Case> cases = {
        {"room", false, 780, 1, true},
        {"too narrow", false, 779, 1, false},
        {"phone", true, 1200, 1, false},
        {"text at exactly 20 pixels", false, 1200, 20.0 / 14.0, true},
        {"larger text", false, 1200, 1.5, false},
    };
    // One gallery serves all cases, so each pass sets all three inputs and nothing carries over
    // from the case before.
    for (const Case &c : cases) {
        gallery.setPhonePreview(c.phone);
        gallery.setSampleWidth(c.width);
        gallery.setTextScale(c.scale);
        EXPECT_EQ(gallery.sampleWide(), c.wide) << c.name;
        // The width limit depends on the preview mode alone: at 779 pixels the sample is no longer
        // wide, yet its limit is still 1200.
        EXPECT_EQ(gallery.sampleMaxWidth(), c.phone ? 390 : 1200) << c.name;
    }
    EXPECT_EQ(gallery.progressToggleText(), QStringLiteral("Свернуть"));
    // The box starts unfolded, and the button names what a click will do, not the present state.
    gallery.toggleProgress();
    EXPECT_FALSE(gallery.progressExpanded());
    EXPECT_EQ(gallery.progressToggleText(), QStringLiteral("Развернуть"));
    EXPECT_EQ(gallery.progressToggleIcon(), QStringLiteral("expand-more"));

    // The palette at index 11 has to be a dark one, or the check of the dark flag below fails.
    const AppearancePalette &night = AppearancePalette::all().at(11);
    const QVariantMap theme = AppearanceGallery::sampleThemeOf(night);
    EXPECT_EQ(theme[QStringLiteral("primary")].value<QColor>(), night.accent);
    EXPECT_EQ(theme[QStringLiteral("surface")].value<QColor>(), night.surface);
    EXPECT_EQ(theme[QStringLiteral("onSurface")].value<QColor>(), night.ink);
    EXPECT_EQ(theme[QStringLiteral("onSurfaceVariant")].value<QColor>(), night.muted);
    EXPECT_EQ(theme[QStringLiteral("outlineVariant")].value<QColor>(), night.outline);
    EXPECT_TRUE(theme[QStringLiteral("dark")].toBool());
    EXPECT_EQ(AppearanceGallery::sample()[QStringLiteral("progressSteps")].toStringList().size(), 3);
}
