// Reading a host's reply aloud in the remote console as a person meets it: the real program
// on a private display, the speech engine's stand-in installed in its data folder, the menu
// and the stop button found through the accessibility tree and photographed.
#include "consoleprogram.h"
#include "speech-standins/speechinstall.h"
#include "voice/localspeech.h"
#include "voice/speechstamp.h"

#include <QDir>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of("push button", name);
}

// Matches on a part of the item's name, where button() above passes the whole name, so a longer
// entry is still found by the words the test gives.
ScreenQuery menuItem(const QString &name)
{
    return ScreenQuery::ofRole("menu item").containing(name);
}

// The asterisks are Markdown for bold. They stay in the message the relay serves, and the test
// below checks that the speech engine gets the sentence without them.
const QString kReply = QStringLiteral("Готово: страница с отзывами **добавлена**.");

// The computer's view: folder "site" selected and a finished, stamped reply.
Json hostWithReply()
{
    Json view = Json::parse(R"({
        "host_id": "host-1", "online": true, "codex_connected": true, "busy": false, "requests": [],
        "projects": [{"id": "p-site", "name": "site", "directory": "/home/anna/work/site", "thread_id": "th-1"}],
        "selected_id": "p-site", "thread_id": "th-1", "thread_title": "Сайт пекарни",
        "full_access": true, "relay_full_access": true, "file_transfer": true, "relay_file_transfer": true,
        "chat_attachments": true, "project_selection": true, "security_core_required": false, "phase": "Готово"
    })");
    Json user = Json::object();
    user["role"] = "user";
    user["text"] = "Добавь страницу с отзывами";
    Json reply = Json::object();
    reply["role"] = "assistant";
    reply["text"] = toStd(kReply);
    // The stamp on the next line is computed from the same kReply and the turn id "turn-1". Change
    // the text through the constant, so that message and stamp keep describing the same words.
    reply["speech_protocol"] = "reply-completion-v1";
    reply["speech"] = SpeechStamp::forReply(QStringLiteral("turn-1"), kReply).toJson();
    view["messages"] = Json::array({user, reply});
    return view;
}

class ConsoleReadAloudScreenTest : public testing::Test
{
protected:
    // The order matters: the relay has to run before it takes commands, the broker's data folder
    // receives the voice before the program looks for it, and the sign-in happens before the
    // console starts and restores it.
    void SetUp() override
    {
        QDir().mkpath(standin.path());
        ASSERT_TRUE(relay.start(certificates.path()));
        // Set for the test process itself, because signIn() opens its HTTPS link from here. The
        // console gets the same file through the environment that start() builds.
        qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
        ASSERT_TRUE(console.startBroker());
        SpeechInstall::installInto(console.broker.data, LocalSpeech::voiceName());
        ASSERT_EQ(relay.command("user anna " + kConsolePassword.toUtf8()), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("phone-1", "Пульт на компьютере", "phone", true))), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("host-1", "Рабочий ПК", "host", true, true))), "ok");
        ASSERT_EQ(relay.command("view " + compactJsonBytes(hostWithReply())), "ok");
        console.signIn("phone-1", true);
        // The engine waits until the test lets it go; no sound server answers the player.
        console.extraEnvironment.insert(QStringLiteral("SPEECH_STANDIN_DIR"), standin.path());
        console.extraEnvironment.insert(QStringLiteral("SPEECH_STANDIN_PIPER"), QStringLiteral("hold"));
        console.extraEnvironment.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:/nonexistent/pulse"));
        ASSERT_TRUE(console.start({1000, 700}));
        // Waits for the ready badge, so the test body begins with the host's view already on the
        // screen.
        ASSERT_TRUE(console.screen.find(button("Codex готов"), 30000));
    }
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    // Reads the file afresh on each call, which lets spinUntil poll it. The list is split into
    // lines, so contains() compares a whole line and not a part of one.
    QStringList log() const { return QString::fromUtf8(standin.read(QStringLiteral("log"))).split('\n', Qt::SkipEmptyParts); }

    TempDir standin;
    TempDir certificates;
    RelayProcess relay;
    // Declared after the relay and the certificates because it keeps a reference to the first and
    // takes the path of the second. Members are destroyed in reverse, so the console goes before
    // the relay it talks to.
    ConsoleProgram console{relay, certificates.path()};
};

} // namespace

TEST_F(ConsoleReadAloudScreenTest, TheReplyIsReadFromTheMenuAndStoppedWithTheStopButton)
{
    AccessibleScreen &screen = console.screen;
    const QString menu = QStringLiteral("Голос ответа: прочитать и настроить");
    ASSERT_TRUE(screen.click(button(menu)));
    ASSERT_TRUE(screen.find(menuItem("Прочитать ответ")));
    EXPECT_EQ(screen.find(menuItem("Автоматически читать новые ответы")).description, QStringLiteral("Выключено"));
    EXPECT_TRUE(screen.find(menuItem("Озвучка на этом устройстве, без OpenAI TTS. Авточтение требует обновлённый хост.")));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-read-aloud-menu")).isNull());

    ASSERT_TRUE(screen.click(menuItem("Прочитать ответ")));
    ASSERT_TRUE(screen.find(button("Остановить озвучку"), 30000));
    // The stop button alone does not prove that the engine was reached. This log line does, and
    // input.txt is read after it.
    ASSERT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("piper waiting")); }, 30000));
    // The bold marks are gone, and a space stands where the closing pair was, before the full
    // stop.
    EXPECT_EQ(standin.read(QStringLiteral("input.txt")), QStringLiteral("Готово: страница с отзывами добавлена .").toUtf8());
    EXPECT_FALSE(console.photograph(QStringLiteral("console-read-aloud-speaking")).isNull());

    ASSERT_TRUE(screen.click(button("Остановить озвучку")));
    ASSERT_TRUE(screen.find(button(menu), 30000));
    // The menu button coming back shows the console's side of the stop. This line shows that the
    // engine's process was told to end too.
    EXPECT_TRUE(spinUntil([&] { return log().contains(QStringLiteral("piper TERM")); }, 30000));

    // Read again, this time to the end: with no sound server the player fails, and the menu
    // says so in place of its note.
    standin.write(QStringLiteral("release"), {});
    ASSERT_TRUE(screen.click(button(menu)));
    ASSERT_TRUE(screen.click(menuItem("Прочитать ответ")));
    // Both conditions are needed: the button has the same name before the failure, so the
    // description tells the two states apart, and "showing" makes sure it is on the screen to be
    // clicked next.
    ASSERT_TRUE(screen.waitFor(button(menu), [](const ScreenNode &node) {
        return node.description == LocalSpeech::failureText() && node.has("showing");
    }, 30000));
    ASSERT_TRUE(screen.click(button(menu)));
    EXPECT_TRUE(screen.find(menuItem(LocalSpeech::failureText()), 30000));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-read-aloud-failed")).isNull());
}
