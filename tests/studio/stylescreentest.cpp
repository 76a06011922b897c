// The program's controls style as a person sees it: one of each kind of control in the
// studio's gallery window, drawn by the renderer the program uses, photographed and judged
// from its pixels, with the dialog, the menu, the drawer and the drop-down list open in
// turn. The same controls taken from Qt's Material style itself show what the renderer
// leaves out of them, and the judge refuses that picture.
#include "accessiblescreen.h"
#include "photojudge.h"

#include <QColor>
#include <QThread>
#include <gtest/gtest.h>

using tessary::test::AccessibleScreen;
using tessary::test::PhotoJudge;
using tessary::test::ScreenNode;
using tessary::test::ScreenQuery;

namespace {

const QString kGallery = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/studio/gallery/studio-gallery");
const QString kScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/studio/screens/");

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("push button"), name);
}

// Material's state layers wash a control with 8 % of its content's colour under the pointer
// and add about 10–12 % more while it is held. Worked out on the palettes' fills, the hover
// layer alone changes a fill by 1.11 : 1 (the sage accent over its light page) to 1.27 : 1
// (white over the dark ink fill), the press over it by 1.2–1.4 : 1. A fixed dark ripple of
// 6 % changed the ink fill by 1.05 : 1 and a dark palette's page by 1.02 : 1, which no one
// sees. Between the two lies what a person notices at a glance.
constexpr double kStateChange = 1.10;
// A raised button's tonal fill stands off the page as Material's grey raised button did
// (about 1.3 : 1 on its light page); a flat one lies on the page itself.
constexpr double kRaisedFill = 1.12;
constexpr double kFlatFill = 1.02;

QString hex(QRgb colour)
{
    return QColor(colour).name();
}

class ControlsScene
{
public:
    explicit ControlsScene(const QString &scene, const QString &palette = {})
        : title(QStringLiteral("Галерея · ") + scene)
    {
        QStringList arguments = {"--scene", scene, "--width", "900", "--height", "600"};
        if (!palette.isEmpty())
            arguments << "--palette" << palette;
        if (!screen.start(kGallery, arguments, QStringLiteral("studio-gallery")))
            return;
        ok = bool(screen.find(ScreenQuery::of(QStringLiteral("frame"), title)));
    }

    QRect frame() { return screen.find(ScreenQuery::of(QStringLiteral("frame"), title)).rect; }

    // Lets an opening or closing transition end before the picture.
    void settle() { QThread::msleep(500); }

    // The fill of a control as a person sees it now: the most common colour inside it, its
    // insets and edges left out. The photograph is kept at `path` to be looked at.
    QRgb fillOf(const ScreenNode &node, const QString &path)
    {
        settle();
        const QImage picture = screen.display().photograph(node.rect, path).convertToFormat(QImage::Format_RGB32);
        return PhotoJudge::fill(picture, picture.rect().adjusted(3, 9, -3, -9));
    }
    QPoint away() { return frame().bottomRight() - QPoint(20, 20); }

    AccessibleScreen screen;
    QString title;
    bool ok = false;
};

} // namespace

// Every kind of control the screens use, in the fixed design colours and under a light and
// a dark palette, passes the judge in every state a person brings it to.
class StyleScreen : public testing::TestWithParam<QString>
{
};

TEST_P(StyleScreen, EveryKindOfControlIsDrawnWhereAPersonSeesIt)
{
    const QString palette = GetParam();
    const QString suffix = palette.isEmpty() ? QString() : "-" + palette;
    ControlsScene scene(QStringLiteral("controls"), palette);
    ASSERT_TRUE(scene.ok);
    AccessibleScreen &screen = scene.screen;
    ASSERT_TRUE(screen.find(button(QStringLiteral("Сделать"))));
    scene.settle();
    screen.photograph(scene.frame(), kScreens + "style-controls" + suffix + ".png");

    // Faded out, a button says so to a screen reader too; the others can be pressed.
    EXPECT_FALSE(screen.find(button(QStringLiteral("Недоступна"))).has(QStringLiteral("enabled")));
    EXPECT_FALSE(screen.find(button(QStringLiteral("Недоступна"))).has(QStringLiteral("sensitive")));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Сделать"))).has(QStringLiteral("enabled")));

    // The switch's other state: the judge compares the two looks of it.
    const ScreenQuery toggle = ScreenQuery::ofRole(QStringLiteral("check box")).named(QStringLiteral("Переключатель"));
    ASSERT_TRUE(screen.click(toggle));
    ASSERT_TRUE(screen.waitFor(toggle, [](const ScreenNode &node) { return node.has(QStringLiteral("checked")); }));
    // Away from the switch, so that its states alone tell its two looks apart.
    ASSERT_TRUE(screen.display().hover(scene.frame().bottomRight() - QPoint(20, 20)));
    scene.settle();
    screen.photograph(scene.frame(), kScreens + "style-switch-on" + suffix + ".png");

    const ScreenQuery list = ScreenQuery::ofRole(QStringLiteral("combo box")).named(QStringLiteral("Список"));
    ASSERT_TRUE(screen.click(list));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("menu item")).named(QStringLiteral("Третий"))));
    scene.settle();
    screen.photograph(scene.frame(), kScreens + "style-list" + suffix + ".png");
    ASSERT_TRUE(screen.key(QStringLiteral("Escape")));
    ASSERT_TRUE(screen.gone(ScreenQuery::ofRole(QStringLiteral("menu item")).named(QStringLiteral("Третий"))));

    ASSERT_TRUE(screen.click(button(QStringLiteral("Открыть диалог"))));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("dialog"))));
    scene.settle();
    screen.photograph(scene.frame(), kScreens + "style-dialog" + suffix + ".png");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Отмена"))));
    ASSERT_TRUE(screen.gone(ScreenQuery::ofRole(QStringLiteral("dialog"))));

    ASSERT_TRUE(screen.click(button(QStringLiteral("Открыть меню"))));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("menu item")).named(QStringLiteral("Второй пункт"))));
    scene.settle();
    screen.photograph(scene.frame(), kScreens + "style-menu" + suffix + ".png");
    ASSERT_TRUE(screen.key(QStringLiteral("Escape")));
    ASSERT_TRUE(screen.gone(ScreenQuery::ofRole(QStringLiteral("menu item")).named(QStringLiteral("Второй пункт"))));

    ASSERT_TRUE(screen.click(button(QStringLiteral("Открыть панель"))));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("Панель"))));
    scene.settle();
    screen.photograph(scene.frame(), kScreens + "style-drawer" + suffix + ".png");
}

// A person sees which buttons can be pressed: a raised one has a fill of its own, set off
// from the page, where a flat one is its words on the page.
TEST_P(StyleScreen, ARaisedButtonStandsOffThePageAndAFlatOneDoesNot)
{
    const QString palette = GetParam();
    const QString suffix = palette.isEmpty() ? QString() : "-" + palette;
    ControlsScene scene(QStringLiteral("controls"), palette);
    ASSERT_TRUE(scene.ok);
    AccessibleScreen &screen = scene.screen;
    ASSERT_TRUE(screen.find(button(QStringLiteral("Сделать"))));
    ASSERT_TRUE(screen.display().hover(scene.away()));
    scene.settle();
    const QImage page = screen.photograph(scene.frame(), kScreens + "style-raised" + suffix + ".png");
    const QRgb pageColour = PhotoJudge::fill(page.convertToFormat(QImage::Format_RGB32), page.rect());
    const QRgb flat = scene.fillOf(screen.find(button(QStringLiteral("Плоская"))), kScreens + "style-flat" + suffix + ".png");
    EXPECT_LT(PhotoJudge::contrast(flat, pageColour), kFlatFill) << hex(flat).toStdString();
    for (const QString &name : {QStringLiteral("Обычная"), QStringLiteral("Открыть диалог"), QStringLiteral("Открыть меню")}) {
        const QRgb raised = scene.fillOf(screen.find(button(name)), kScreens + "style-raised-button" + suffix + ".png");
        EXPECT_GE(PhotoJudge::contrast(raised, pageColour), kRaisedFill)
            << name.toStdString() << ": " << hex(raised).toStdString() << " on " << hex(pageColour).toStdString();
    }
}

// Under the pointer and held down, a button of every kind changes its look: a filled one, a
// raised one, a flat one and an outlined one, in every palette.
TEST_P(StyleScreen, ButtonsAnswerThePointerOnEveryFill)
{
    const QString palette = GetParam();
    const QString suffix = palette.isEmpty() ? QString() : "-" + palette;
    ControlsScene scene(QStringLiteral("controls"), palette);
    ASSERT_TRUE(scene.ok);
    AccessibleScreen &screen = scene.screen;
    for (const QString &name : {QStringLiteral("Сделать"), QStringLiteral("Обычная"), QStringLiteral("Плоская"),
                               QStringLiteral("Обведённая")}) {
        const ScreenNode node = screen.find(button(name));
        ASSERT_TRUE(node);
        const QString shot = kScreens + "style-state-" + name + suffix;
        ASSERT_TRUE(screen.display().hover(scene.away()));
        const QRgb rest = scene.fillOf(node, shot + "-rest.png");
        ASSERT_TRUE(screen.hover(node));
        const QRgb hovered = scene.fillOf(node, shot + "-hover.png");
        ASSERT_TRUE(screen.display().hold(node.centre()));
        const QRgb held = scene.fillOf(node, shot + "-press.png");
        ASSERT_TRUE(screen.display().release());
        EXPECT_GE(PhotoJudge::contrast(rest, hovered), kStateChange)
            << name.toStdString() << ": " << hex(rest).toStdString() << " → " << hex(hovered).toStdString();
        EXPECT_GE(PhotoJudge::contrast(hovered, held), kStateChange)
            << name.toStdString() << ": " << hex(hovered).toStdString() << " → " << hex(held).toStdString();
    }
}

// A tooltip is read in every palette: the judge holds its words to the reading contrast.
TEST_P(StyleScreen, ATooltipReadsInEveryPalette)
{
    const QString palette = GetParam();
    const QString suffix = palette.isEmpty() ? QString() : "-" + palette;
    ControlsScene scene(QStringLiteral("controls"), palette);
    ASSERT_TRUE(scene.ok);
    AccessibleScreen &screen = scene.screen;
    ASSERT_TRUE(screen.hover(screen.find(button(QStringLiteral("С подсказкой")))));
    const ScreenQuery hint = ScreenQuery::of(QStringLiteral("tool tip"), QStringLiteral("Подсказка, которую читают"));
    ASSERT_TRUE(screen.find(hint));
    scene.settle();
    const QImage picture = screen.photograph(scene.frame(), kScreens + "style-tooltip" + suffix + ".png");
    EXPECT_FALSE(picture.isNull());
}

INSTANTIATE_TEST_SUITE_P(Palettes, StyleScreen, testing::Values(QString(), QStringLiteral("sage"), QStringLiteral("night")),
                         [](const testing::TestParamInfo<QString> &info) {
                             return info.param.isEmpty() ? std::string("FixedDesign") : info.param.toStdString();
                         });

// Qt's own Material controls under the same renderer: the filled button shows its label
// alone, the switch no knob (on and off a shade of grey apart), the tooltip dark words on
// grey, the dialog no body. A screen test photographing them fails.
TEST(StyleScreenJudge, ControlsWhoseFillTheRendererLeavesOutAreRefused)
{
    ControlsScene scene(QStringLiteral("undrawn"));
    ASSERT_TRUE(scene.ok);
    AccessibleScreen &screen = scene.screen;
    ASSERT_TRUE(screen.find(button(QStringLiteral("Сделать"))));
    scene.settle();
    const QRect frame = scene.frame();
    QStringList faults = screen.faultsIn(screen.display().photograph(frame, kScreens + "style-undrawn.png"), frame.topLeft());
    EXPECT_TRUE(faults.filter(QStringLiteral("\"Сделать\"")).size() == 1) << faults.join('\n').toStdString();
    // A raised button without its fill still shows its label on the page.
    EXPECT_TRUE(faults.filter(QStringLiteral("\"Обычная\"")).isEmpty()) << faults.join('\n').toStdString();

    const ScreenQuery toggle = ScreenQuery::ofRole(QStringLiteral("check box")).named(QStringLiteral("Переключатель"));
    ASSERT_TRUE(screen.click(toggle));
    ASSERT_TRUE(screen.waitFor(toggle, [](const ScreenNode &node) { return node.has(QStringLiteral("checked")); }));
    // Away from the switch, so that no highlight tells its states apart.
    ASSERT_TRUE(screen.display().hover(frame.bottomRight() - QPoint(20, 20)));
    scene.settle();
    faults = screen.faultsIn(screen.display().photograph(frame, kScreens + "style-undrawn-on.png"), frame.topLeft());
    EXPECT_EQ(faults.filter(QStringLiteral("on and off differ")).size(), 1) << faults.join('\n').toStdString();

    // Material's own tooltip: the page's dark text on its grey body.
    ASSERT_TRUE(screen.hover(screen.find(button(QStringLiteral("С подсказкой")))));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("tool tip"), QStringLiteral("Подсказка, которую читают"))));
    scene.settle();
    faults = screen.faultsIn(screen.display().photograph(frame, kScreens + "style-undrawn-tooltip.png"), frame.topLeft());
    EXPECT_EQ(faults.filter(QStringLiteral("its words stand out")).size(), 1) << faults.join('\n').toStdString();

    ASSERT_TRUE(screen.click(button(QStringLiteral("Открыть диалог"))));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("dialog"))));
    scene.settle();
    faults = screen.faultsIn(screen.display().photograph(frame, kScreens + "style-undrawn-dialog.png"), frame.topLeft());
    EXPECT_FALSE(faults.filter(QStringLiteral("no solid body")).isEmpty() && faults.filter(QStringLiteral("no visible edge")).isEmpty())
        << faults.join('\n').toStdString();
}

// The judge's measure itself, on pictures made here.
TEST(StyleScreenJudge, ContrastFollowsTheWebsMeasure)
{
    EXPECT_NEAR(PhotoJudge::contrast(qRgb(0, 0, 0), qRgb(255, 255, 255)), 21.0, 0.01);
    EXPECT_NEAR(PhotoJudge::contrast(qRgb(0x77, 0x77, 0x77), qRgb(255, 255, 255)), 4.48, 0.01);
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(qRgb(0x18, 0x3D, 0x3B));
    EXPECT_NEAR(PhotoJudge::standOut(image, image.rect()), 1.0, 0.001);
    image.setPixel(10, 10, qRgb(255, 255, 255));
    EXPECT_GT(PhotoJudge::standOut(image, image.rect()), 10.0);
}
