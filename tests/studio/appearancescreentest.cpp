// The appearance gallery and the desktop updates card as a person meets them: the studio's
// gallery window shows each on a private display over a data folder of its own; the tests
// find the controls by role and name in the accessibility tree, click as a person does, and
// check what reached the data folder (the stored palette) and what the card read from it.
#include "accessiblescreen.h"
#include "tempdir.h"

#include <QThread>
#include <gtest/gtest.h>

using tessary::test::AccessibleScreen;
using tessary::test::ScreenNode;
using tessary::test::ScreenQuery;
using tessary::test::TempDir;

namespace {

const QString kGallery = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/studio/gallery/studio-gallery");
const QString kScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/studio/screens/");

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("push button"), name);
}

ScreenQuery label(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("label"), name);
}

// One scene of the studio's gallery window over a data folder of its own.
class Scene
{
public:
    Scene(const QString &scene, int width, int height)
    {
        const QStringList arguments = {"--scene", scene, "--width", QString::number(width), "--height",
                                       QString::number(height), "--data", data.path()};
        if (!screen.start(kGallery, arguments, QStringLiteral("studio-gallery")))
            return;
        title = QStringLiteral("Галерея · ") + scene;
        const std::optional<QString> found = screen.display().waitForWindow(QStringLiteral("gallery"), 20000, QStringLiteral("studio-gallery"));
        if (found)
            window = *found;
        ok = found && screen.find(ScreenQuery::of(QStringLiteral("frame"), title));
    }

    bool resize(int width, int height)
    {
        if (!screen.display().resize(window, QSize(width, height)))
            return false;
        return bool(screen.waitFor(ScreenQuery::of(QStringLiteral("frame"), title),
                                   [&](const ScreenNode &frame) { return frame.rect.width() == width; }));
    }

    void photograph(const QString &name)
    {
        QThread::msleep(400);
        const ScreenNode frame = screen.find(ScreenQuery::of(QStringLiteral("frame"), title));
        EXPECT_FALSE(screen.photograph(frame.rect, kScreens + name + QStringLiteral(".png")).isNull()) << name.toStdString();
    }

    // The palette cards that stand in the first row.
    int firstRow()
    {
        const QList<ScreenNode> cards = screen.all(ScreenQuery::ofRole(QStringLiteral("push button"))
                                                       .described(QStringLiteral("Светлая")));
        const QList<ScreenNode> dark = screen.all(ScreenQuery::ofRole(QStringLiteral("push button"))
                                                      .described(QStringLiteral("Тёмная")));
        int top = INT_MAX;
        for (const ScreenNode &card : cards + dark)
            top = std::min(top, card.rect.top());
        int count = 0;
        for (const ScreenNode &card : cards + dark)
            count += card.rect.top() == top ? 1 : 0;
        return count;
    }

    TempDir data;
    AccessibleScreen screen{QSize(1600, 1000)};
    QString title;
    QString window;
    bool ok = false;
};

ScreenQuery paletteCard(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("push button"), name);
}

} // namespace

TEST(AppearanceScreen, OneClickAppliesAndStoresAPaletteAndTheCardsFlowFiveThreeOrTwoToARow)
{
    Scene scene(QStringLiteral("appearance"), 1090, 900);
    ASSERT_TRUE(scene.ok);
    AccessibleScreen &screen = scene.screen;
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("tool bar")).named(QStringLiteral("Варианты оформления"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Своя атмосфера"))));

    // With no palette chosen, "Шалфей" is shown but no card carries the applied mark.
    EXPECT_TRUE(screen.find(label(QStringLiteral("Шалфей"))));
    EXPECT_EQ(screen.find(paletteCard(QStringLiteral("Шалфей"))).description, QStringLiteral("Светлая"));

    // 1050 pixels for the cards: five to a row; 1049: three, never four.
    EXPECT_EQ(scene.firstRow(), 5);
    ASSERT_TRUE(scene.resize(1089, 900));
    EXPECT_TRUE(screen.waitFor(paletteCard(QStringLiteral("Песок")), [&](const ScreenNode &) { return scene.firstRow() == 3; }))
        << scene.firstRow();
    ASSERT_TRUE(scene.resize(640, 900));
    EXPECT_TRUE(screen.waitFor(paletteCard(QStringLiteral("Песок")), [&](const ScreenNode &) { return scene.firstRow() == 3; }));
    ASSERT_TRUE(scene.resize(639, 900));
    EXPECT_TRUE(screen.waitFor(paletteCard(QStringLiteral("Песок")), [&](const ScreenNode &) { return scene.firstRow() == 2; }));
    ASSERT_TRUE(scene.resize(1300, 900));

    // One click applies a light palette and stores it in the data folder.
    ASSERT_TRUE(screen.click(paletteCard(QStringLiteral("Песок"))));
    EXPECT_TRUE(screen.waitFor(paletteCard(QStringLiteral("Песок")),
                               [](const ScreenNode &card) { return card.description == QStringLiteral("Применена · Светлая"); }));
    EXPECT_TRUE(scene.data.read(QStringLiteral("appearance-v1.json")).contains("\"sand\""));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Сливочный фон и песочные акценты"))));
    scene.photograph(QStringLiteral("appearance-gallery-light"));

    // Further down, the sample's progress box folds and unfolds.
    const ScreenNode frame = screen.find(ScreenQuery::of(QStringLiteral("frame"), scene.title));
    ASSERT_TRUE(screen.wheel(frame.centre(), 15));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Подобрал мягкие цвета"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Свернуть"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Подобрал мягкие цвета"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Развернуть"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Подобрал мягкие цвета"))));

    // The phone shape narrows the sample to 390 pixels without its side columns.
    ASSERT_TRUE(screen.find(label(QStringLiteral("Под рукой"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Телефон"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Под рукой"))));
    const ScreenNode phone = screen.find(ScreenQuery::of(QStringLiteral("panel"), QStringLiteral("Пример разговора")));
    EXPECT_LE(phone.rect.width(), 390);
    ASSERT_TRUE(screen.click(button(QStringLiteral("Компьютер"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Под рукой"))));

    scene.photograph(QStringLiteral("appearance-sample-light"));

    // A dark palette takes the light one's place in the file and on the cards.
    ASSERT_TRUE(screen.wheel(frame.centre(), -15));
    ASSERT_TRUE(screen.click(paletteCard(QStringLiteral("Графит"))));
    EXPECT_TRUE(screen.waitFor(paletteCard(QStringLiteral("Графит")),
                               [](const ScreenNode &card) { return card.description == QStringLiteral("Применена · Тёмная"); }));
    EXPECT_EQ(screen.find(paletteCard(QStringLiteral("Песок"))).description, QStringLiteral("Светлая"));
    EXPECT_TRUE(scene.data.read(QStringLiteral("appearance-v1.json")).contains("\"graphite\""));
    scene.photograph(QStringLiteral("appearance-gallery-dark"));
    ASSERT_TRUE(screen.wheel(frame.centre(), 15));
    scene.photograph(QStringLiteral("appearance-sample-dark"));
}

TEST(AppearanceScreen, TheUpdatesCardShowsTheUpdatersResultFromTheDataFolder)
{
    Scene scene(QStringLiteral("updates"), 900, 480);
    ASSERT_TRUE(scene.ok);
    AccessibleScreen &screen = scene.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Обновления приложения"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Установлена 0.24.2+133 · linux"))));
    // The tests' build carries no update key: the card says at once that it takes none.
    EXPECT_TRUE(screen.find(label(QStringLiteral("Эта сборка не принимает обновления."))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Проверить обновления"))));
    // No release is known: nothing to download.
    EXPECT_FALSE(screen.look(button(QStringLiteral("Скачать обновление"))));
    scene.photograph(QStringLiteral("updates-card"));

    // The updater's result, written after a restart, reaches the card by its next reading.
    const QString result = scene.data.file(QStringLiteral("desktop-updates/install-1/result.json"));
    scene.data.write(QStringLiteral("desktop-updates/install-1/result.json"), R"({"state":"failed_before_stop"})");
    scene.data.write(QStringLiteral("desktop-updates/active.json"),
                     QByteArray(R"({"result":")") + result.toUtf8() + R"("})");
    EXPECT_TRUE(screen.find(label(QStringLiteral("Обновление не установлено. Прежняя программа сохранена.")), 8000));
    scene.photograph(QStringLiteral("updates-card-result"));
}
