// Reading replies aloud in the studio's composer as a person meets it: the real program on a
// private display with the scripted fake agent, the speech engine's stand-in installed in
// its data folder and automatic reading switched on; a finished turn is read by itself,
// the stop button ends it, and the menu is photographed.
#include "hubscreen.h"
#include "runsync.h"
#include "speech-standins/speechinstall.h"
#include "voice/localspeech.h"

#include <csignal>

using namespace tessary;
using namespace tessary::test;

namespace {

// "turn/start" answered, then the turn runs to its end with one final answer.
Json finishedTurn(const char *turn, const char *text)
{
    // A notice has a method and params but no id, so nothing ties it to a request; only the first
    // action in the list below answers "turn/start".
    auto notice = [](const char *method, Json params) {
        Json message = Json::object();
        message["method"] = method;
        message["params"] = std::move(params);
        return writeAction(message);
    };
    // Both states carry the same turn id, as does the message's turnId below, so all the notices
    // belong to one turn.
    const Json started = Json{{"id", turn}, {"status", "inProgress"}};
    const Json completed = Json{{"id", turn}, {"status", "completed"}};
    const Json answer = Json{{"type", "agentMessage"}, {"id", "m-1"}, {"text", text}, {"phase", "final_answer"}};
    // The order is that of a real turn: the answer to the request, the start, the finished
    // message, the end. The message must come before "turn/completed", or the turn would end with
    // no text to read.
    Json actions = Json::array({answerWith(Json{{"turn", started}}),
                                notice("turn/started", Json{{"threadId", "th-1"}, {"turn", started}}),
                                notice("item/completed", Json{{"threadId", "th-1"}, {"turnId", turn}, {"item", answer}}),
                                notice("turn/completed", Json{{"threadId", "th-1"}, {"turn", completed}})});
    return rule("turn/start", actions, false);
}

} // namespace

TEST(StudioReadAloudScreen, AFinishedReplyIsReadByItselfAndTheStopButtonEndsIt)
{
    HubScreen hub;
    Json rules = signedInHubRules();
    // The bold marks are there to show that Markdown is stripped before the text reaches the
    // engine.
    rules.push_back(finishedTurn("turn-1", "Сайт пекарни готов: **три страницы**."));
    hub.fakeAgent(rules);
    SpeechInstall::installInto(hub.dir.file("data"), LocalSpeech::voiceName());
    // The setting and the environment have to be in place before hub.open(): a process gets its
    // environment at launch, and changes made here afterwards would not reach it.
    hub.dir.write("data/studio/reply-speech.json", R"({"auto":true})");
    QDir().mkpath(hub.dir.file("standin"));
    hub.environment.insert("SPEECH_STANDIN_DIR", hub.dir.file("standin"));
    // The steps below need an engine that is still busy when the stop button is clicked; one that
    // finished by itself would leave nothing to stop.
    hub.environment.insert("SPEECH_STANDIN_PIPER", "hold");
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));

    const QString menu = QStringLiteral("Голос ответа: прочитать и настроить");
    const ScreenNode speaker = screen.find(button(menu));
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker.description, QStringLiteral("Локальный русский голос · ") + LocalSpeech::voiceDisplayName()
                                       + QStringLiteral(". Без облачного синтеза."));
    ASSERT_TRUE(screen.click(speaker));
    // These are queries, not found nodes, so the same two serve again after the menu has been
    // closed and reopened.
    const ScreenQuery readNow = ScreenQuery::ofRole("menu item").containing("Прочитать ответ");
    const ScreenQuery automatic = ScreenQuery::ofRole("menu item").containing("Автоматически читать новые ответы");
    EXPECT_EQ(screen.find(automatic).description, QStringLiteral("Включено"));
    hub.photograph("read-aloud-menu");
    // Nothing to read before the first reply: the entry does nothing and the menu stays.
    ASSERT_TRUE(screen.click(readNow));
    EXPECT_TRUE(screen.find(automatic));
    ASSERT_TRUE(screen.key("Escape"));
    ASSERT_TRUE(screen.gone(automatic));

    ASSERT_TRUE(hub.typeTask(QStringLiteral("Сделай сайт пекарни")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    // Nobody has clicked the reading entry since the task was sent, so the stop button appearing
    // shows that the reading began by itself.
    ASSERT_TRUE(screen.find(button(QStringLiteral("Остановить озвучку")), 30000));
    // The button can appear before the engine has taken its text, so the log is awaited first;
    // input.txt read earlier could be missing or incomplete.
    ASSERT_TRUE(spinUntil([&] { return hub.dir.read("standin/log").contains("piper waiting"); }, 30000));
    // "**три страницы**." arrives as "три страницы .": the asterisks are gone and a space stands
    // before the full stop.
    EXPECT_EQ(hub.dir.read("standin/input.txt"), QStringLiteral("Сайт пекарни готов: три страницы .").toUtf8());
    hub.photograph("read-aloud-speaking");

    ASSERT_TRUE(screen.click(button(QStringLiteral("Остановить озвучку"))));
    ASSERT_TRUE(screen.find(button(menu), 30000));
    EXPECT_TRUE(spinUntil([&] { return hub.dir.read("standin/log").contains("piper TERM"); }, 30000));
    // Counts launches only: the pattern needs a line break right after the name, so "piper
    // waiting" and "piper TERM" do not match.
    EXPECT_EQ(hub.dir.read("standin/log").count("piper\n"), 1) << "the reply is read once, the early entry read nothing";

    // Now there is a reply, the entry reads it again.
    ASSERT_TRUE(screen.click(button(menu)));
    hub.photograph("read-aloud-menu-after-reply");
    ASSERT_TRUE(screen.click(readNow));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Остановить озвучку")), 30000));
    // The first launch is still in the log, so the second reading brings the count from 1 to 2.
    EXPECT_TRUE(spinUntil([&] { return hub.dir.read("standin/log").count("piper\n") == 2; }, 30000));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Остановить озвучку"))));
    EXPECT_TRUE(screen.find(button(menu), 30000));
}

// SIGHUP is what a closing terminal sends, and by default it kills a process on the spot. A normal
// exit with code 0 therefore shows that the program caught it and shut down in order.
TEST(StudioReadAloudScreen, AProgramWhoseTerminalHangsUpEndsTheReadingAndLeavesNoAudio)
{
    HubScreen hub;
    Json rules = signedInHubRules();
    rules.push_back(finishedTurn("turn-1", "Сайт пекарни готов."));
    hub.fakeAgent(rules);
    SpeechInstall::installInto(hub.dir.file("data"), LocalSpeech::voiceName());
    hub.dir.write("data/studio/reply-speech.json", R"({"auto":true})");
    QDir().mkpath(hub.dir.file("standin"));
    hub.environment.insert("SPEECH_STANDIN_DIR", hub.dir.file("standin"));
    hub.environment.insert("SPEECH_STANDIN_PIPER", "hold");
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Сделай сайт пекарни")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    ASSERT_TRUE(spinUntil([&] { return hub.dir.read("standin/log").contains("piper waiting"); }, 30000));
    const QDir audio(hub.dir.file("data/studio/tts-audio"));
    // Exactly one folder must exist now, or finding none after the exit would prove nothing.
    ASSERT_EQ(audio.entryList({"reply-*"}, QDir::Dirs).size(), 1);
    const qint64 piper = hub.dir.read("standin/piper.pid").trimmed().toLongLong();
    // An unreadable number becomes 0, and kill(0, 0) addresses the test's own process group and
    // succeeds, which would spoil the check below.
    ASSERT_GT(piper, 0);

    ASSERT_EQ(::kill(pid_t(hub.screen.program().processId()), SIGHUP), 0);
    ASSERT_TRUE(hub.screen.program().waitForFinished(30000));
    EXPECT_EQ(hub.screen.program().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(hub.screen.program().exitCode(), 0);
    // Signal 0 delivers nothing and only asks whether the process exists. There is no waiting
    // here: the engine has to be gone by the time the program has exited.
    EXPECT_NE(::kill(pid_t(piper), 0), 0) << "the speech engine outlived the program";
    EXPECT_TRUE(audio.entryList({"reply-*"}, QDir::Dirs).isEmpty()) << "the reply's audio outlived the program";
}

namespace {

bool running(qint64 pid)
{
    // Zero and negative ids mean process groups to kill(), so they are refused first; a pid file
    // without a number yet thus counts as not running. A process that has ended but was not yet
    // reaped still counts as running.
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

// A program killed outright (`kill -9`) while it reads a reply aloud, or while it records:
// its speech engine or microphone capture ends with it, and the next start, right away,
// removes the reply's audio or the recording it left.
TEST(StudioReadAloudScreen, AKilledProgramTakesItsHelpersAlongAndTheNextStartItsLeftovers)
{
    struct Case
    {
        const char *name;
        bool reading;         // else recording
        const char *pidFile;  // of the helper, in the test's folder
        const char *folder;   // where the leftover lies, in the test's folder
        const char *pattern;
    };
    const Case cases[] = {
        {"reading aloud", true, "standin/piper.pid", "data/studio/tts-audio", "reply-*"},
        {"recording", false, "parec.pid", "tmp", "tessary-voice-*"},
    };
    // Each case has its own hub and folders, so the counts of leftovers do not mix. A failed
    // ASSERT leaves the whole test, and the later case is then not run.
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        HubScreen hub;
        Json rules = signedInHubRules();
        rules.push_back(finishedTurn("turn-1", "Сайт пекарни готов."));
        hub.fakeAgent(rules);
        SpeechInstall::installInto(hub.dir.file("data"), LocalSpeech::voiceName());
        hub.dir.write("data/studio/reply-speech.json", R"({"auto":true})");
        QDir().mkpath(hub.dir.file("standin"));
        QDir().mkpath(hub.dir.file("tmp"));
        hub.environment.insert("SPEECH_STANDIN_DIR", hub.dir.file("standin"));
        hub.environment.insert("SPEECH_STANDIN_PIPER", "hold");
        hub.environment.insert("PATH", QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/sound-standins/bin:")
                                           + hub.environment.value("PATH"));
        hub.environment.insert("SOUND_STANDIN_PAREC", "stream");
        hub.environment.insert("SOUND_STANDIN_PIDFILE", hub.dir.file("parec.pid"));
        // Keeps the recording inside the test's folder; in the shared temporary folder, recordings
        // of other runs could upset the count of exactly one.
        hub.environment.insert("TMPDIR", hub.dir.file("tmp"));
        ASSERT_TRUE(hub.open());
        AccessibleScreen &screen = hub.screen;
        ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
        if (each.reading) {
            ASSERT_TRUE(hub.typeTask(QStringLiteral("Сделай сайт пекарни")));
            ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
            ASSERT_TRUE(spinUntil([&] { return hub.dir.read("standin/log").contains("piper waiting"); }, 30000));
        } else {
            ASSERT_TRUE(screen.click(button(QStringLiteral("Записать голосом"))));
            ASSERT_TRUE(screen.find(button(QStringLiteral("Остановить и распознать"))));
        }
        // The recording branch has waited only for a button, which may show before the helper has
        // written its pid, so both the file and the live process are awaited.
        ASSERT_TRUE(spinUntil([&] { return running(hub.dir.read(each.pidFile).trimmed().toLongLong()); }, 10000));
        const qint64 helper = hub.dir.read(each.pidFile).trimmed().toLongLong();
        const QDir leftovers(hub.dir.file(each.folder));
        ASSERT_EQ(leftovers.entryList({each.pattern}, QDir::Dirs).size(), 1);

        // SIGKILL cannot be caught, so none of the program's own cleanup runs. Only the program is
        // signalled; the helper has to end without a signal from the test.
        ASSERT_EQ(::kill(pid_t(screen.program().processId()), SIGKILL), 0);
        ASSERT_TRUE(screen.program().waitForFinished(30000));
        // Polled, unlike in the hangup test: a killed program cannot wait for its helper, which
        // may end a moment later.
        EXPECT_TRUE(spinUntil([&] { return !running(helper); }, 5000)) << "the helper outlived the program";
        // What a killed program cannot clear up itself.
        EXPECT_EQ(leftovers.entryList({each.pattern}, QDir::Dirs).size(), 1);

        // Started again at once, the program clears it before anything else.
        QProcess again;
        // The same environment leads the second start to the same data folder and TMPDIR, where
        // the leftover lies; the offscreen platform spares it a display.
        QProcessEnvironment environment = hub.environment;
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        again.setProcessEnvironment(environment);
        again.start(kHubProgram, {});
        ASSERT_TRUE(again.waitForStarted(10000));
        EXPECT_TRUE(spinUntil([&] { return leftovers.entryList({each.pattern}, QDir::Dirs).isEmpty(); }, 30000))
            << "the leftover of the killed program stayed";
        ASSERT_EQ(::kill(pid_t(again.processId()), SIGTERM), 0);
        // Awaited so that the second program has ended before the hub and its folders go out of
        // scope and the next case begins.
        ASSERT_TRUE(again.waitForFinished(30000));
    }
}
