// Dictation in the remote console's composer as a person meets it: the real program on a
// private display, recording through the sound server's stand-ins, and, with no speech
// service on this computer, recognised by the network's computer through the stand-in relay
// program. The button in each state is photographed; the text lands in the task field.
#include "consoleprogram.h"
#include "scopedenv.h"

#include <QDir>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// The folder that the fixture puts in front of PATH, so that a program looked up by name is found
// here before the system's own.
const QString kSoundStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/sound-standins/bin");

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of("push button", name);
}

ScreenQuery label(const QString &name)
{
    return ScreenQuery::of("label", name);
}

// Gives a query and not a found node, so each wait looks the field up again and reads the text it
// holds at that moment.
ScreenQuery composer()
{
    return ScreenQuery::of("text", "Что поручить Codex?");
}

// The computer's view: folder "site" selected, and it recognises speech for the network.
Json dictatingHost()
{
    return Json::parse(R"({
        "host_id": "host-1", "online": true, "codex_connected": true, "busy": false, "requests": [],
        "projects": [{"id": "p-site", "name": "site", "directory": "/home/anna/work/site", "thread_id": "th-1"}],
        "selected_id": "p-site", "thread_id": "th-1", "thread_title": "Сайт пекарни",
        "full_access": true, "relay_full_access": true, "file_transfer": true, "relay_file_transfer": true,
        "chat_attachments": true, "project_selection": true, "dictation": true, "relay_dictation": true,
        "security_core_required": false, "phase": "Готово", "messages": []
    })");
}

// The order of the members matters: the console is built from the relay and the certificates'
// path, so both stand above it, and the environment values are in place before SetUp starts the
// first process. Each test begins with a signed-in console that shows the computer as ready.
class ConsoleVoiceScreenTest : public testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(recordings.path());
        ASSERT_TRUE(relay.start(certificates.path()));
        // Set before the broker and the program start, because a child process takes its
        // environment at the moment it is started.
        qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
        ASSERT_TRUE(console.startBroker());
        ASSERT_EQ(relay.command("user anna " + kConsolePassword.toUtf8()), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("phone-1", "Пульт на компьютере", "phone", true))), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("host-1", "Рабочий ПК", "host", true, true))), "ok");
        ASSERT_EQ(relay.command("view " + compactJsonBytes(dictatingHost())), "ok");
        console.signIn("phone-1", true);
        ASSERT_TRUE(console.start({1000, 700}));
        // A failed assertion in SetUp skips the test body, so a console that does not become ready
        // within 30 seconds is reported here and not as a fault of dictation.
        ASSERT_TRUE(console.screen.find(button("Codex готов"), 30000));
    }
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    // Recordings are counted by their folders in the TMPDIR given to the program. The folder is
    // read once, without waiting, so a caller first waits for a screen state that shows the work
    // is over.
    QStringList kept() const { return QDir(recordings.path()).entryList({"tessary-voice-*"}, QDir::Dirs); }
    // Leaves the recording running; the caller stops it. A failed assertion here leaves only this
    // helper, and the test goes on to its own checks.
    void record()
    {
        AccessibleScreen &screen = console.screen;
        ASSERT_TRUE(screen.click(button("Записать голосом")));
        ASSERT_TRUE(screen.find(button("Остановить и распознать")));
        // Waits for the clock to leave 0:00, so that at least a second has been counted before
        // anyone presses stop. The text "Запись 0:0" matches 0:00 to 0:09, which means the wait
        // has to catch the clock within its first ten seconds.
        ASSERT_TRUE(screen.waitFor(ScreenQuery::ofRole("label").containing("Запись 0:0"),
                                   [](const ScreenNode &node) { return node.name != "Запись 0:00"; }));
    }

    TempDir recordings;
    ScopedEnv path{"PATH", (kSoundStandins + ":" + qEnvironmentVariable("PATH")).toUtf8()};
    ScopedEnv parec{"SOUND_STANDIN_PAREC", "stream"};
    TempDir certificates;
    RelayProcess relay;
    ConsoleProgram console{relay, certificates.path()};
    // Set after the console's own folders are made: the broker's socket path must stay short.
    ScopedEnv tmp{"TMPDIR", recordings.path().toUtf8()};
};

} // namespace

TEST_F(ConsoleVoiceScreenTest, TheNetworksComputerRecognisesWhatWasSaid)
{
    AccessibleScreen &screen = console.screen;
    // Words typed beforehand show that recognised text is added to the field and does not replace
    // what is there.
    ASSERT_TRUE(screen.typeInto(composer(), QStringLiteral("Добавь страницу")));
    EXPECT_TRUE(screen.find(button("Записать голосом")).has("enabled"));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-voice-idle")).isNull());

    record();
    EXPECT_TRUE(screen.find(label("Микрофон: Встроенный микрофон")));
    EXPECT_TRUE(screen.find(button("Отмена")));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-voice-recording")).isNull());

    // The host takes its time: the console says where it is being recognised.
    ASSERT_TRUE(screen.click(button("Остановить и распознать")));
    // The relay has no answer to give yet, so the waiting state holds until the test has read both
    // captions and taken the picture.
    ASSERT_TRUE(screen.find(button("Распознаём на ПК…")));
    EXPECT_TRUE(screen.find(label("Распознаём на «Рабочий ПК»"), 20000));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-voice-recognising")).isNull());
    // The answer has a space at each end, while the typed text has none. The field must end up
    // with one space between "страницу" and "с" and none after "гостей".
    ASSERT_EQ(relay.command(R"(dictation-answer {"text":" с отзывами гостей "})"), "ok");
    EXPECT_TRUE(screen.waitFor(composer(), [](const ScreenNode &node) {
        return node.text == "Добавь страницу с отзывами гостей";
    }, 20000));
    // The record button comes back once dictation has finished, so the folder check that follows
    // does not run ahead of the deletion.
    ASSERT_TRUE(screen.find(button("Записать голосом")));
    EXPECT_TRUE(kept().isEmpty()) << "a recognised recording is deleted";
    EXPECT_FALSE(console.photograph(QStringLiteral("console-voice-recognised")).isNull());
    EXPECT_TRUE(relay.posted("command").empty()) << "dictation sends no task";
}

TEST_F(ConsoleVoiceScreenTest, TheHostsRefusalKeepsTheRecordingForAnotherTry)
{
    AccessibleScreen &screen = console.screen;
    // Here the answer is given before the recording starts, since this test looks at the outcome
    // and not at the waiting state.
    ASSERT_EQ(relay.command(R"(dictation-answer {"error":"Не удалось распознать запись на ПК. Повторите или проверьте локальное распознавание."})"),
              "ok");
    record();
    ASSERT_TRUE(screen.click(button("Остановить и распознать")));
    ASSERT_TRUE(screen.find(label("Не удалось распознать запись на ПК. Повторите или проверьте локальное распознавание."), 20000));
    EXPECT_TRUE(screen.find(label("Запись сохранена на компьютере. Можно повторить распознавание.")));
    EXPECT_TRUE(screen.find(button("Распознать запись")));
    EXPECT_TRUE(screen.find(button("Настройки микрофона")));
    // Exactly one folder: the refused recording is kept, and the failed attempt leaves no second
    // copy.
    EXPECT_EQ(kept().size(), 1);
    EXPECT_FALSE(console.photograph(QStringLiteral("console-voice-kept")).isNull());
    ASSERT_TRUE(console.resize({420, 760}));
    // Narrow, the microphone keeps its place in the row of attach and send, and dictation's
    // buttons and messages stand under that row with its width.
    // The row and the lines under it have settled once the settings button stands still.
    ASSERT_TRUE(screen.steady(button("Настройки микрофона")));
    // All the rectangles below are taken after the resize has settled; one from the wide window
    // would be compared with places that no longer hold.
    const ScreenNode window = screen.find(ConsoleProgram::frameQuery());
    const ScreenNode attach = screen.find(button("Прикрепить файл"));
    // The attach button is the measure of the row: the other buttons' centres may lie at most 4
    // pixels above or below its own.
    for (const char *name : {"Распознать запись", "Отправить"}) {
        const ScreenNode node = screen.find(button(name));
        EXPECT_NEAR(node.rect.center().y(), attach.rect.center().y(), 4) << name << " left the row";
        EXPECT_TRUE(window.rect.contains(node.rect)) << name;
    }
    const ScreenNode settings = screen.find(button("Настройки микрофона"));
    // QRect's bottom is the last row of pixels inside it, and two more are allowed. With the
    // attach button at 600 and 40 high, the bottom is 639, so the settings may begin at 638 or
    // lower.
    EXPECT_GT(settings.rect.top(), attach.rect.bottom() - 2) << "the settings are not under the row";
    EXPECT_TRUE(window.rect.contains(settings.rect));
    // Each message is compared with the settings button and with the messages placed before it,
    // then joins the list, so every pair is checked once.
    QList<QRect> taken = {settings.rect};
    for (const char *text : {"Не удалось распознать запись на ПК. Повторите или проверьте локальное распознавание.",
                             "Запись сохранена на компьютере. Можно повторить распознавание."}) {
        const ScreenNode line = screen.find(label(text));
        for (const QRect &other : taken)
            EXPECT_FALSE(line.rect.intersects(other)) << text << " is written over another line";
        taken << line.rect;
        EXPECT_GT(line.rect.top(), attach.rect.bottom() - 2) << text << " is not under the row";
        // A message that starts more than 8 pixels to the right of the attach button has been put
        // in a column beside the row and has lost the row's full width.
        EXPECT_LE(line.rect.left(), attach.rect.left() + 8) << text << " is squeezed beside the row";
        EXPECT_TRUE(window.rect.contains(line.rect)) << text;
    }
    EXPECT_FALSE(console.photograph(QStringLiteral("console-voice-kept-420")).isNull());

    // This replaces the refusal for the next request. No new recording is made, so the text can
    // only come from the kept one, and the field was empty, so it holds exactly these words.
    ASSERT_EQ(relay.command(R"(dictation-answer {"text":"вторая попытка"})"), "ok");
    ASSERT_TRUE(screen.click(button("Распознать запись")));
    EXPECT_TRUE(screen.waitFor(composer(), [](const ScreenNode &node) { return node.text == "вторая попытка"; }, 20000));
    EXPECT_TRUE(kept().isEmpty());
}
