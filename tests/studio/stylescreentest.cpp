// The program's controls style as a person sees it: one of each kind of control in the
// studio's gallery window, drawn by the renderer the program uses, photographed and judged
// from its pixels, with the dialog, the menu, the drawer and the drop-down list open in
// turn. The same controls taken from Qt's Material style itself show what the renderer
// leaves out of them, and the judge refuses that picture.
#include "accessiblescreen.h"
#include "photojudge.h"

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

INSTANTIATE_TEST_SUITE_P(Palettes, StyleScreen, testing::Values(QString(), QStringLiteral("sage"), QStringLiteral("night")),
                         [](const testing::TestParamInfo<QString> &info) {
                             return info.param.isEmpty() ? std::string("FixedDesign") : info.param.toStdString();
                         });

// Qt's own Material controls under the same renderer: the filled button shows its label
// alone, the switch no knob (on and off a shade of grey apart), the dialog no body. A
// screen test photographing them fails.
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
