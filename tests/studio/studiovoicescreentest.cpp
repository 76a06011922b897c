// Dictation in the studio's composer as a person meets it: the real program on a private
// display, recording through the sound server's stand-ins and recognising on the speech
// service's stand-in program on this computer; the microphone button in each of its
// states, photographed, and the recognised text in the task field.
#include "asr-standin/asrprocess.h"
#include "hubscreen.h"

#include <QDir>
#include <QRegularExpression>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Directory of substitute sound programs. SetUp puts it at the head of PATH, so a program looked
// up by name is found here before the computer's own.
const QString kSoundStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/sound-standins/bin");

// Fixture that gives every test here its own recognition service and studio, already open and
// signed in. A test drives the screen through `hub`, decides through `asr` when and how
// recognition answers, and checks on disk through recordings().
class StudioVoiceScreen : public testing::Test
{
protected:
    // The order matters: the service starts first because its address and token file go into the
    // studio's environment, and that environment must be complete before the studio opens, since a
    // process receives it at its start.
    void SetUp() override
    {
        // Recognition waits for the test's word, so that it can look at the screen meanwhile.
        ASSERT_TRUE(asr.start(asr.held(Json::parse(R"({"token":"studio-asr","transcribe":{"body":{"text":" добавь страницу с ценами "}}})")),
                              "studio-asr"));
        hub.fakeAgent(signedInHubRules());
        // The old PATH stays behind the added directory, so programs without a substitute are
        // still found.
        hub.environment.insert("PATH", kSoundStandins + ":" + hub.environment.value("PATH"));
        hub.environment.insert("SOUND_STANDIN_PAREC", "stream");
        hub.environment.insert("SOUND_STANDIN_PIDFILE", hub.dir.file("parec.pid"));
        // With a temporary directory of its own, recordings() counts what this test's programs
        // left and not the folders of other runs.
        hub.environment.insert("TMPDIR", hub.dir.file("tmp"));
        hub.environment.insert("TESSARY_ASR_URL", asr.base().toString());
        hub.environment.insert("TESSARY_ASR_TOKEN_FILE", asr.tokenFile());
        QDir().mkpath(hub.dir.file("tmp"));
        ASSERT_TRUE(hub.open());
        ASSERT_TRUE(hub.screen.find(label(QStringLiteral("Codex на связи"))));
    }
    // Names, not full paths, of the recording folders present at this moment. An empty list means
    // that nothing is kept. Any folder with this prefix counts, including one a test plants
    // itself.
    QStringList recordings() const { return QDir(hub.dir.file("tmp")).entryList({"tessary-voice-*"}, QDir::Dirs); }

    // The composer as a person reads it at the window's width: the microphone stands in one
    // row with attach and send, dictation's buttons and `lines` under that row with its
    // width, and the welcome above it whole, nothing cut at the window's edge.
    void expectTidyComposer(const QStringList &lines)
    {
        AccessibleScreen &screen = hub.screen;
        const ScreenNode window = screen.find(ScreenQuery::of(QStringLiteral("frame"), kHubTitle));
        const ScreenNode attach = hub.steady(button(QStringLiteral("Прикрепить файл")));
        const ScreenNode field = screen.find(taskField());
        for (const QString &name : {QStringLiteral("Распознать запись"), QStringLiteral("Сделать")}) {
            const ScreenNode node = screen.find(button(name));
            // Centres are compared, not tops, so controls of different heights still count as one
            // row; 4 pixels of drift are allowed.
            EXPECT_NEAR(node.rect.center().y(), attach.rect.center().y(), 4) << name.toStdString() << " left the row";
            EXPECT_TRUE(window.rect.contains(node.rect)) << name.toStdString();
        }
        for (const QString &name : {QStringLiteral("Настройки микрофона"), QStringLiteral("Отмена")}) {
            const ScreenNode node = screen.find(button(name));
            // The margin lets edges overlap slightly: with the row's bottom at 540, a button
            // starting at 539 passes and one starting at 538 has not moved under the row.
            EXPECT_GT(node.rect.top(), attach.rect.bottom() - 2) << name.toStdString() << " not under the row";
            EXPECT_TRUE(window.rect.contains(node.rect)) << name.toStdString();
        }
        // Starts with the cancel button and grows by every line checked, so each text is compared
        // with that button and with all the texts before it.
        QList<QRect> taken = {screen.find(button(QStringLiteral("Отмена"))).rect};
        for (const QString &text : lines) {
            const ScreenNode line = screen.find(label(text));
            for (const QRect &other : taken)
                EXPECT_FALSE(line.rect.intersects(other)) << text.toStdString() << " is written over another line";
            taken << line.rect;
            EXPECT_GT(line.rect.top(), attach.rect.bottom() - 2) << text.toStdString() << " not under the row";
            // A text that begins at the row's left edge has the full width to wrap in. With the
            // attach button at 40, a line may start at up to 48; further right it would be
            // standing beside something.
            EXPECT_LE(line.rect.left(), attach.rect.left() + 8) << text.toStdString() << " squeezed beside the row";
            EXPECT_TRUE(window.rect.contains(line.rect)) << text.toStdString();
        }
        const ScreenNode welcome = screen.find(label(QStringLiteral(
            "Начните со своей идеи или выберите учебный проект. Здесь можно спрашивать, просить изменения и разбираться в результате вместе.")));
        EXPECT_LE(welcome.rect.bottom(), field.rect.top()) << "the welcome runs under the composer";
        EXPECT_TRUE(window.rect.contains(welcome.rect)) << "the welcome is cut";
    }
    ScreenQuery line(const QString &text) const { return label(text); }

    // Declared before `hub` and therefore destroyed after it, so the service object outlives the
    // one that holds the studio.
    AsrProcess asr;
    HubScreen hub;
};

} // namespace

TEST_F(StudioVoiceScreen, TheMicrophoneRecordsAndTheRecognisedTextJoinsTheTask)
{
    AccessibleScreen &screen = hub.screen;
    // The two trailing spaces are deliberate: together with the spaces around the recognised text
    // they show that the joint is reduced to one.
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Сделай сайт пекарни  ")));
    const ScreenNode idle = screen.find(button(QStringLiteral("Записать голосом")));
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle.has("enabled"));
    hub.photograph("voice-idle");

    ASSERT_TRUE(screen.click(idle));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Остановить и распознать"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Отмена"))));
    EXPECT_TRUE(screen.find(line(QStringLiteral("Микрофон: Встроенный микрофон"))));
    // Waiting for a clock other than 0:00 proves that time runs. The pattern is anchored at both
    // ends, so "Запись 0:07" matches, while the same words followed by anything more do not.
    EXPECT_TRUE(screen.waitFor(ScreenQuery::ofRole("label").containing("Запись "), [](const ScreenNode &node) {
        static const QRegularExpression clock(QStringLiteral("\\AЗапись \\d:\\d\\d\\z"));
        return clock.match(node.name).hasMatch() && node.name != "Запись 0:00";
    })) << "the compact form shows the running time alone";
    EXPECT_EQ(recordings().size(), 1);
    hub.photograph("voice-recording");

    // The service holds its answer from here until release(), so the recognising state lasts long
    // enough to be checked and photographed.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Остановить и распознать"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Распознаём на ПК…"))));
    EXPECT_TRUE(screen.find(line(QStringLiteral("Распознаём на этом компьютере"))));
    hub.photograph("voice-recognising");
    asr.release();
    // Typed "пекарни" with two spaces after it and received " добавь страницу с ценами " must
    // become one sentence with a single space at the joint and none at the end.
    EXPECT_TRUE(screen.waitFor(taskField(), [](const ScreenNode &node) {
        return node.text == "Сделай сайт пекарни добавь страницу с ценами";
    }, 20000)) << "the text joins the task after one space";
    ASSERT_TRUE(screen.find(button(QStringLiteral("Записать голосом"))));
    EXPECT_FALSE(screen.look(button(QStringLiteral("Отмена"))));
    // Once its text has reached the field, the recording must be gone from disk.
    EXPECT_TRUE(recordings().isEmpty());
    hub.photograph("voice-recognised");
    const std::vector<Json> sent = asr.requests();
    // Stops the test unless there is exactly one request, which also makes the reads of sent[0]
    // below valid.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["authorization"], "Bearer studio-asr");
    EXPECT_EQ(sent[0]["content_type"], "audio/wav");
}

TEST_F(StudioVoiceScreen, AFailedRecognitionKeepsTheRecordingAndNarrowWindowsKeepTheButton)
{
    AccessibleScreen &screen = hub.screen;
    // Replaces the held answer from SetUp with an immediate failure, so this test needs no
    // release().
    asr.configure(Json::parse(R"({"token":"studio-asr","transcribe":{"status":500,"body":{"detail":"занято"}}})"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Записать голосом"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Остановить и распознать"))));
    // Lets more than a second of sound arrive before the stop.
    QThread::msleep(1200);
    ASSERT_TRUE(screen.click(button(QStringLiteral("Остановить и распознать"))));
    ASSERT_TRUE(screen.find(line(QStringLiteral("Локальное распознавание недоступно. Запись сохранена для повтора.")), 20000));
    EXPECT_TRUE(screen.find(line(QStringLiteral("Запись сохранена на компьютере. Можно повторить распознавание."))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Распознать запись"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Настройки микрофона"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Отмена"))));
    // Nothing was typed in this test, so any text here would have come from the failed
    // recognition.
    EXPECT_EQ(hub.taskText(), "") << "the field is untouched";
    EXPECT_EQ(recordings().size(), 1);
    // Goes from wide to narrow in the same window, with the failed recording still kept, so the
    // layout has to adapt to each new width; the trace names the width in a failure.
    for (const int width : {1280, 900, 560}) {
        SCOPED_TRACE(width);
        ASSERT_TRUE(hub.resize(width));
        expectTidyComposer({QStringLiteral("Локальное распознавание недоступно. Запись сохранена для повтора."),
                            QStringLiteral("Запись сохранена на компьютере. Можно повторить распознавание.")});
        hub.photograph(QStringLiteral("voice-kept-%1").arg(width));
    }

    // Cancelling also discards a recording kept after a failure, not just one in progress.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Отмена"))));
    ASSERT_TRUE(screen.find(line(QStringLiteral("Запись отменена. Черновик сохранён."))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Записать голосом"))));
    EXPECT_TRUE(recordings().isEmpty());
    hub.photograph("voice-cancelled");
}

namespace {

// Last changed an hour ago, as the folder of a program killed long since would be.
bool ageAnHour(const QString &path)
{
    // The first entry is the access time, left as it is; the second is the modification time, set
    // 3600 seconds back.
    struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool alive(qint64 pid)
{
    // Signal 0 delivers nothing and merely asks whether the process can be signalled. The check
    // for a positive number comes first because kill() takes 0 and negatives as process groups; an
    // empty or unreadable pid file converts to 0 and so counts as not alive.
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

TEST_F(StudioVoiceScreen, AProgramToldToEndTakesItsRecordingAlongAndLeavesAnothersAlone)
{
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.click(button(QStringLiteral("Записать голосом"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Остановить и распознать"))));
    ASSERT_EQ(recordings().size(), 1);
    const QString recording = hub.dir.file("tmp/" + recordings().first());
    // The pid file may appear later than the button does, so the test waits until it names a
    // running process before keeping the number.
    ASSERT_TRUE(spinUntil([&] { return alive(hub.dir.read("parec.pid").toLongLong()); }, 10000));
    const qint64 parec = hub.dir.read("parec.pid").toLongLong();
    // Old by its date: only its being in use keeps it.
    ASSERT_TRUE(ageAnHour(recording));
    // What a program of this user left when it was killed: a recording, and a reply being
    // read aloud in the console's profile.
    hub.dir.write("tmp/tessary-voice-killed/capture.pcm", "voice");
    hub.dir.write("tmp/tessary-voice-killed/recording.wav", "RIFF");
    // Done after both files are written, because creating entries in a folder renews its
    // modification time.
    ASSERT_TRUE(ageAnHour(hub.dir.file("tmp/tessary-voice-killed")));
    // This folder keeps its fresh date, yet it is expected to disappear as well.
    hub.dir.write("data/control/tts-audio/reply-killed/speech.wav", "RIFF");

    // A second program of the same user, the console, starts beside the studio.
    QProcess console;
    // A copy, so the console shares the studio's temporary directory and settings, while the
    // offscreen platform set below keeps its windows off the studio's display.
    QProcessEnvironment environment = hub.environment;
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    console.setProcessEnvironment(environment);
    console.start(kHubProgram, {"--remote-ui"});
    ASSERT_TRUE(console.waitForStarted(10000));
    // Both leftovers must vanish before the checks that follow; otherwise the studio's recording
    // might be found intact simply because no clearing had happened yet.
    EXPECT_TRUE(spinUntil([&] {
        return !hub.dir.exists("tmp/tessary-voice-killed") && !hub.dir.exists("data/control/tts-audio/reply-killed");
    }, 30000)) << "the leftovers stayed";
    EXPECT_TRUE(QFileInfo::exists(recording + "/capture.pcm")) << "the running studio's recording was taken";
    EXPECT_TRUE(alive(parec));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Остановить и распознать"))));

    // Told to end, the studio ends as if its window were closed: microphone off, recording gone.
    ASSERT_EQ(::kill(pid_t(screen.program().processId()), SIGTERM), 0);
    ASSERT_TRUE(screen.program().waitForFinished(30000));
    // A process that SIGTERM kills outright is reported as a crash, so a normal exit with code 0
    // shows that the studio handled the signal and shut down by itself.
    EXPECT_EQ(screen.program().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(screen.program().exitCode(), 0);
    // The number was read while the recorder ran, so it can still be looked up after the studio
    // has gone.
    EXPECT_FALSE(alive(parec)) << "the microphone outlived the program";
    EXPECT_TRUE(recordings().isEmpty()) << "the recording outlived the program";

    // The console gets the interrupt signal instead, and must end just as orderly.
    ASSERT_EQ(::kill(pid_t(console.processId()), SIGINT), 0);
    ASSERT_TRUE(console.waitForFinished(30000));
    EXPECT_EQ(console.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(console.exitCode(), 0);
}
