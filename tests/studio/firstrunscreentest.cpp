// The first-run window as a screen reader and a mouse meet it: every control it offers is
// found by role and name in the accessibility tree and operated with a real click.
#include "accessiblescreen.h"
#include "tempdir.h"

#include <gtest/gtest.h>

using tessary::test::AccessibleScreen;
using tessary::test::ScreenNode;
using tessary::test::ScreenQuery;
using tessary::test::TempDir;

namespace {

const QString kProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");
const QString kScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/studio/screens/");

const QString kAssistant = QStringLiteral("Настроить помощника на этом компьютере");
const QString kConsole = QStringLiteral("Открыть пульт моей сети");

} // namespace

TEST(FirstRunScreen, TheModeCardsAreNamedRadioButtonsThatAClickChooses)
{
    TempDir dir;
    AccessibleScreen screen;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TESSARY_DATA_DIR", dir.file("data"));
    environment.insert("HOME", dir.path());
    environment.insert("TESSARY_AUTOCONNECT", "0");
    // A relay elsewhere: this computer's own relay and broker are not started here.
    environment.insert("TESSARY_RELAY_URL", "http://127.0.0.1:9/");
    ASSERT_TRUE(screen.start(kProgram, {}, "tessary", environment));

    ASSERT_TRUE(screen.click(ScreenQuery::of("push button", "Продолжить на русском")));
    const ScreenNode assistant = screen.find(ScreenQuery::of("radio button", kAssistant));
    const ScreenNode console = screen.find(ScreenQuery::of("radio button", kConsole));
    ASSERT_TRUE(assistant && console);
    // Each card says what choosing it means.
    EXPECT_TRUE(assistant.description.startsWith("Для первого компьютера")) << assistant.description.toStdString();
    EXPECT_TRUE(console.description.startsWith("Помощник уже работает на другом устройстве"))
        << console.description.toStdString();
    EXPECT_TRUE(assistant.has("checked"));
    EXPECT_FALSE(console.has("checked"));
    // No control on the page is left without a name.
    for (const QString role : {"radio button", "push button", "check box", "list item"}) {
        for (const ScreenNode &node : screen.all(ScreenQuery::ofRole(role)))
            EXPECT_FALSE(node.name.isEmpty()) << role.toStdString() << " without a name";
    }

    ASSERT_TRUE(screen.click(console));
    EXPECT_TRUE(screen.waitFor(ScreenQuery::of("radio button", kConsole),
                               [](const ScreenNode &node) { return node.has("checked"); }));
    EXPECT_FALSE(screen.find(ScreenQuery::of("radio button", kAssistant)).has("checked"));
    // The assistant's full-access choice leaves with its card.
    EXPECT_TRUE(screen.gone(ScreenQuery::of("check box", "Включить полный доступ для поручений")));
    const ScreenNode frame = screen.find(ScreenQuery::of("frame", "Тессари"));
    EXPECT_FALSE(screen.photograph(frame.rect, kScreens + "first-run-console-chosen.png").isNull());
}
