// "Разрешения этого компьютера" as a person meets it: reached from "Моя сеть" by its button,
// by this device's rights row and by "Настроить разрешения здесь"; on a console it explains
// that the grants live on a confirmed computer, on a trusted computer it holds the grants
// card; its microphone test records through the sound server's stand-ins, has the speech
// service's stand-in recognise it, and puts the text into its own field only.
#include "asr-standin/asrprocess.h"
#include "devicescreens.h"

#include <QFile>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kTitle = QStringLiteral("Разрешения этого компьютера");
const QString kField = QStringLiteral("Текст проверки микрофона");
const QString kExplanation =
    QStringLiteral("Папки и приём голоса доступны на подтверждённом компьютере-исполнителе. Пульт не выдаёт себе эти права.");
const QString kSoundStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/sound-standins/bin");

ScreenQuery label(const QString &text)
{
    return ScreenQuery::of("label", text);
}

// The environment of a harness that records through the stand-ins and recognises on the
// speech service's stand-in.
QProcessEnvironment dictating(const AsrProcess &asr, const TempDir &dir)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PATH", kSoundStandins + ":" + environment.value("PATH"));
    environment.insert("SOUND_STANDIN_PAREC", "stream");
    environment.insert("TMPDIR", dir.path());
    environment.insert("TESSARY_ASR_URL", asr.base().toString());
    environment.insert("TESSARY_ASR_TOKEN_FILE", asr.tokenFile());
    return environment;
}

QString refusingSettings(const TempDir &dir)
{
    dir.write("settings", "#!/bin/sh\nexit 1\n");
    QFile::setPermissions(dir.file("settings"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return dir.file("settings");
}

} // namespace

TEST(LocalDeviceAccessScreen, AConsoleExplainsItsRightsAndTestsTheMicrophone)
{
    AsrProcess asr;
    // Recognition waits for the test's word, so that it can look at the screen meanwhile.
    ASSERT_TRUE(asr.start(asr.held(Json::parse(R"({"token":"asr-1","transcribe":{"body":{"text":" Проверка микрофона прошла "}}})")),
                          "asr-1"));
    TempDir dir;
    DeviceScreens page("network", {760, 1000}, {"--settings-program", refusingSettings(dir)}, dictating(asr, dir));
    ASSERT_TRUE(page.frame) << "the page did not open";
    AccessibleScreen &screen = page.screen;

    ASSERT_TRUE(screen.click(button(kTitle)));
    ASSERT_TRUE(screen.find(label(kTitle)));
    EXPECT_TRUE(screen.find(label(kExplanation))) << "a console grants itself nothing";
    EXPECT_FALSE(screen.look(label("Доступ к этому компьютеру")));
    EXPECT_TRUE(screen.find(label("Проверка микрофона")));
    EXPECT_FALSE(page.photograph("local-access-console").isNull());

    ASSERT_TRUE(screen.typeInto(ScreenQuery::of("text", kField), "Раз, два."));
    ASSERT_TRUE(screen.click(button("Записать голосом")));
    ASSERT_TRUE(screen.find(button("Остановить и распознать")));
    const ScreenNode line = screen.waitFor(ScreenQuery::ofRole("label").containing("Запись 0:0"), [](const ScreenNode &node) {
        return node.name.endsWith(" · до 5 минут · паузы не завершают запись");
    });
    EXPECT_TRUE(line) << "the full form tells how long a recording may be";
    EXPECT_TRUE(screen.find(label("Микрофон: Встроенный микрофон")));
    EXPECT_TRUE(screen.find(button("Отменить запись")));
    EXPECT_FALSE(page.photograph("local-access-recording").isNull());

    ASSERT_TRUE(screen.click(button("Остановить и распознать")));
    ASSERT_TRUE(screen.find(button("Распознаём на ПК…")));
    EXPECT_TRUE(screen.find(label("Распознаём на этом компьютере")));
    EXPECT_FALSE(page.photograph("local-access-recognising").isNull());
    asr.release();
    EXPECT_TRUE(screen.waitFor(ScreenQuery::of("text", kField),
                               [](const ScreenNode &node) { return node.text == "Раз, два. Проверка микрофона прошла"; }, 20000))
        << "the recognised text joins what the field held";
    ASSERT_TRUE(screen.find(button("Записать голосом")));
    EXPECT_FALSE(page.photograph("local-access-recognised").isNull());
    ASSERT_EQ(asr.requests().size(), 1u);
    EXPECT_EQ(asr.requests()[0]["content_type"], "audio/wav");
    EXPECT_TRUE(QDir(dir.path()).entryList({"tessary-voice-*"}, QDir::Dirs).isEmpty()) << "the recording is gone";
    EXPECT_EQ(page.count("relay POST /api/transfers"), 0) << "nothing went to another device";
    EXPECT_EQ(page.count("relay POST /api/commands"), 0) << "nothing went to the assistant";

    ASSERT_TRUE(screen.click(button("Открыть настройки микрофона")));
    EXPECT_TRUE(screen.find(label("Откройте настройки звука своей системы и проверьте подключение микрофона.")));
    EXPECT_FALSE(page.photograph("local-access-settings-failed").isNull());

    // Back on "Моя сеть", this device's details lead to the same page twice over.
    ASSERT_TRUE(screen.click(button("Назад")));
    ASSERT_TRUE(screen.gone(label(kTitle)));
    ASSERT_TRUE(page.clickRevealed(ScreenQuery::of("list item", "Пульт на ноутбуке · это устройство")));
    ASSERT_TRUE(screen.click(ScreenQuery::ofRole("list item").named("Права доступа")));
    ASSERT_TRUE(screen.find(label(kTitle)));
    EXPECT_EQ(screen.find(ScreenQuery::of("text", kField)).text, "") << "a new page starts with an empty test";
    ASSERT_TRUE(screen.click(button("Назад")));
    ASSERT_TRUE(page.clickRevealed(ScreenQuery::of("list item", "Пульт на ноутбуке · это устройство")));
    ASSERT_TRUE(screen.click(button("Настроить разрешения здесь")));
    EXPECT_TRUE(screen.find(label(kTitle)));
}

TEST(LocalDeviceAccessScreen, ATrustedComputerHoldsItsGrantsCardAboveTheTest)
{
    AsrProcess asr;
    ASSERT_TRUE(asr.start(Json::object(), "asr-1"));
    TempDir dir;
    for (const QSize &size : {QSize(760, 1000), QSize(380, 900)}) {
        DeviceScreens page("access", size, {}, dictating(asr, dir));
        ASSERT_TRUE(page.frame) << "the page did not open";
        AccessibleScreen &screen = page.screen;
        ASSERT_TRUE(screen.find(label(kTitle)));
        EXPECT_TRUE(screen.find(label("Доступ к этому компьютеру")));
        EXPECT_TRUE(screen.find(ScreenQuery::of("check box", "Принимать голосовые сообщения")));
        EXPECT_FALSE(screen.look(label(kExplanation)));
        EXPECT_TRUE(page.reveal(button("Записать голосом")));
        EXPECT_FALSE(page.photograph(QStringLiteral("local-access-host-%1").arg(size.width())).isNull());
    }
}
