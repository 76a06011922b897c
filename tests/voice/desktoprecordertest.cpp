// The microphone recorder against the sound server's stand-ins: the source it picks, the
// capture it streams into its private folder, the WAV it makes, its limits, and what a
// cancel or a stubborn capture program leaves behind.
#include "failureof.h"
#include "runsync.h"
#include "soundstandin.h"
#include "voice/desktoprecorder.h"
#include "voice/linuxmicrophone.h"

#include <QCoreApplication>
#include <QtEndian>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// These texts are compared whole with what the recorder reports, so a reworded message has to be
// changed here as well.
const QString kNotFound = QStringLiteral("Микрофон не найден. Подключите его и проверьте настройки звука компьютера.");
const QString kMuted = QStringLiteral("Микрофон выключен в настройках звука. Включите его и повторите запись.");
const QString kNoStart = QStringLiteral("Не удалось включить микрофон. Проверьте его подключение и настройки звука.");

// By default an entry that may be chosen: unmuted, with one connected port. Tests spoil one
// property at a time by adding, replacing or erasing a key.
Json source(const char *name, bool muted = false, const char *availability = "available")
{
    Json entry = Json::object();
    entry["name"] = name;
    entry["description"] = std::string("Описание ") + name;
    entry["mute"] = muted;
    entry["ports"] = Json::array({Json::object({{"availability", availability}})});
    return entry;
}

// Gives the chosen name or, on failure, the message, so that one column of the table below can
// hold either outcome.
QString chosen(const Json &sources, const QString &fallback)
{
    try {
        return jsonString(selectLinuxMicrophone(sources, fallback), "name");
    } catch (const Failure &failure) {
        return failure.message();
    }
}

// A known wave of `samples` samples whose loudest sample is `peak` (negative).
QByteArray wave(int samples, qint16 peak)
{
    QByteArray bytes(samples * 2, '\0');
    // The filling runs 0, 10, up to 490 and starts over, so a peak beyond 490 in either direction
    // stands out. Samples are written in little endian whatever the machine, to match parec's
    // s16le.
    for (int i = 0; i < samples; ++i)
        qToLittleEndian<qint16>(qint16(i % 50 * 10), bytes.data() + 2 * i);
    // The middle sample: for 800 samples that is number 400, at byte 800.
    qToLittleEndian<qint16>(peak, bytes.data() + 2 * (samples / 2));
    return bytes;
}

// A file that cannot be opened gives an empty array, so the comparison in the test fails and
// nothing crashes.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Does not check the length: four bytes have to be there from offset on.
quint32 at32(const QByteArray &bytes, int offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

// Puts a real recorder on top of scripted pactl and parec programs. The order of the two members
// matters: sound is built first and destroyed last, so the recorder can still end its capture and
// clear its folder while the sound folder exists. Tests choose what the programs do through
// sound.set() before start(), then watch the recorder's state, the capture file and the log of
// calls.
class RecorderTest : public testing::Test
{
protected:
    RecorderTest()
    {
        // setTiming() takes the whole struct, so a test that passes a Timing of its own gets the
        // struct's defaults for what it leaves out, not the endWait set here.
        DesktopRecorder::Timing timing;
        timing.endWait = std::chrono::milliseconds(1500);
        recorder.setTiming(timing);
    }
    Json state() const { return recorder.state(); }
    // Looks at the file on disk and not at state(), so it proves the sound was written. A file
    // that does not exist yet has size 0 and is simply waited for.
    void waitForBytes(qint64 bytes)
    {
        ASSERT_TRUE(spinUntil([&] { return QFileInfo(recorder.folder() + "/capture.pcm").size() >= bytes; }, 20000));
    }

    SoundStandin sound;
    DesktopRecorder recorder;
};

} // namespace

TEST(SelectLinuxMicrophone, ChoosesByTheRulesAndNeverAMonitor)
{
    // Three separate signs of a monitor: the end of the name, the device class, and a
    // monitor_source entry. Each source here carries only one, so each check is tested alone.
    const Json monitorByName = source("alsa_output.pci.monitor");
    Json monitorByClass = source("hdmi");
    monitorByClass["properties"] = Json::object({{"device.class", "monitor"}});
    Json monitorOf = source("loop");
    monitorOf["monitor_source"] = "loop.monitor";
    const Json unplugged = source("unplugged", false, "not available");
    Json noPorts = source("no-ports");
    noPorts.erase("ports");
    // One port without an availability and one entry that is no object at all; neither may count
    // against the source.
    Json portWithoutWord = source("quiet-port");
    portWithoutWord["ports"] = Json::array({Json::object(), 7});

    struct Case
    {
        const char *what;
        Json sources;
        QString fallback;
        QString expected;
    };
    // The order of the rules: the default wins if it is listed and no monitor, and if it is muted
    // the choice fails without trying others. Otherwise a connected and unmuted source comes
    // first, then an unmuted one; if all are muted, that is reported.
    const std::vector<Case> cases = {
        {"only monitors", Json::array({monitorByName, monitorByClass, monitorOf}), "", kNotFound},
        {"an empty list", Json::array(), "", kNotFound},
        {"the default wins over the first", Json::array({source("first"), source("second")}), "second", "second"},
        {"a muted default fails", Json::array({source("first"), source("second", true)}), "second", kMuted},
        {"a monitor as default is passed over", Json::array({monitorByName, source("mic")}), "alsa_output.pci.monitor", "mic"},
        {"connected and unmuted first", Json::array({source("muted", true), unplugged, source("plugged")}), "", "plugged"},
        {"unplugged but unmuted beats muted", Json::array({source("muted", true), unplugged}), "", "unplugged"},
        {"no ports counts as connected", Json::array({unplugged, noPorts}), "", "no-ports"},
        {"a port without a word counts as available", Json::array({unplugged, portWithoutWord}), "", "quiet-port"},
        {"only muted sources fail", Json::array({source("a", true), source("b", true)}), "", kMuted},
        {"an unknown default matches nothing", Json::array({source("a")}), "gone", "a"},
    };
    for (const Case &test : cases)
        EXPECT_EQ(chosen(test.sources, test.fallback), test.expected) << test.what;
}

TEST_F(RecorderTest, AFreshRecorderHasNothing)
{
    // The reason is present although nothing has failed yet; during a recording it is absent, as
    // the next test checks.
    const Json expected = Json::parse(R"({"recording":false,"ready":false,"seconds":0,"level":0,"input_label":null,)"
                                      R"("input_name":null,"reason":"Микрофон недоступен: проверьте PulseAudio/PipeWire и parec."})");
    EXPECT_EQ(state(), expected);
    EXPECT_EQ(failureOf(recorder.stop()), "Запись не начата");
}

TEST_F(RecorderTest, RecordsTheCaptureIntoAPrivateFolderAndMakesItsWave)
{
    sound.set("SOUND_STANDIN_PAREC", "stream");
    // The loudest sample is negative, so a level of 20000 shows that the size counts and not the
    // sign. The pattern is 800 * 2 = 1600 bytes long.
    sound.pattern(wave(800, -20000));
    runSync(recorder.start());
    const QString folder = recorder.folder();
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith("tessary-voice-"));
    EXPECT_EQ(QFileInfo(folder).absolutePath(), sound.dir.file("tmp"));
    // The modes are read while the capture runs, so the folder and the file are private during
    // recording and not only afterwards.
    EXPECT_EQ(modeOf(folder), 0700) << "the person's voice is private";
    EXPECT_EQ(modeOf(folder + "/capture.pcm"), 0600);
    // One second is 16000 samples of two bytes, or 32000 bytes, so this waits for two seconds of
    // sound.
    waitForBytes(32000 * 2);

    const Json recording = state();
    EXPECT_EQ(recording["recording"], true);
    EXPECT_EQ(recording["ready"], false);
    // More sound may have come in since the wait, so the seconds have a lower bound only.
    EXPECT_GE(recording["seconds"].get<int>(), 2);
    EXPECT_EQ(recording["level"], 20000);
    EXPECT_EQ(recording["input_label"], "Встроенный микрофон");
    EXPECT_EQ(recording["input_name"], "mic-1");
    EXPECT_FALSE(recording.contains("reason"));

    // Exactly these arguments, no shell.
    const QList<QByteArray> expected = {"parec", "--device=mic-1", "--latency-msec=100", "--raw",
                                        "--rate=16000", "--channels=1", "--format=s16le"};
    // Has to come before stop(): the log also gets a parec line for SIGTERM, which would fail the
    // comparison of arguments below.
    ASSERT_EQ(sound.count("parec", "--device=mic-1"), 1);
    for (const auto &line : sound.log()) {
        if (line.value(0) == "parec" && line.size() > 1) {
            EXPECT_EQ(line, expected);
        }
    }

    const QString file = runSync(recorder.stop());
    EXPECT_FALSE(sound.parecRunning());
    EXPECT_EQ(file, folder + "/recording.wav");
    EXPECT_EQ(modeOf(file), 0600);
    // stop() leaves the raw capture beside the WAV, so the two can be compared byte by byte.
    const QByteArray captured = readAll(folder + "/capture.pcm");
    const QByteArray wav = readAll(file);
    ASSERT_GE(captured.size(), 32000 * 2);
    // & ~1 rounds down to an even number of bytes, since half a sample cannot be played. The 44
    // bytes of header come on top.
    EXPECT_EQ(wav.left(44), DesktopRecorder::wavHeader(quint32(captured.size() & ~1)));
    EXPECT_EQ(wav.mid(44), captured.left(captured.size() & ~1));
    // The capture is what the microphone said, pattern after pattern.
    EXPECT_EQ(captured.left(1600), wave(800, -20000));

    const Json stopped = state();
    EXPECT_EQ(stopped["recording"], false);
    EXPECT_EQ(stopped["ready"], true);
    EXPECT_EQ(stopped["reason"], "Запись завершена. Можно распознать.");

    // A second stop gives the same file again; cancel takes the whole folder.
    EXPECT_EQ(readAll(runSync(recorder.stop())), wav);
    runSync(recorder.cancel());
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(sound.folders().isEmpty());
    EXPECT_EQ(state()["ready"], false);
}

TEST_F(RecorderTest, TheWaveHeaderNamesSixteenKilohertzMonoPcm)
{
    const QByteArray header = DesktopRecorder::wavHeader(3200);
    ASSERT_EQ(header.size(), 44);
    EXPECT_EQ(header.left(4), "RIFF");
    // The argument is the size of the sound alone; this field adds the 36 header bytes that follow
    // it: 3200 + 36 = 3236.
    EXPECT_EQ(at32(header, 4), 3236u);
    EXPECT_EQ(header.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(at32(header, 16), 16u);
    EXPECT_EQ(qFromLittleEndian<quint16>(header.constData() + 20), 1);
    EXPECT_EQ(qFromLittleEndian<quint16>(header.constData() + 22), 1);
    EXPECT_EQ(at32(header, 24), 16000u);
    // Bytes per second: 16000 samples of two bytes in one channel. The recorder's seconds follow
    // the same rate.
    EXPECT_EQ(at32(header, 28), 32000u);
    EXPECT_EQ(qFromLittleEndian<quint16>(header.constData() + 32), 2);
    EXPECT_EQ(qFromLittleEndian<quint16>(header.constData() + 34), 16);
    EXPECT_EQ(header.mid(36, 4), "data");
    EXPECT_EQ(at32(header, 40), 3200u);
}

TEST_F(RecorderTest, AnOddCaptureLosesItsLastByteInTheWave)
{
    sound.set("SOUND_STANDIN_PAREC", "stream");
    sound.set("SOUND_STANDIN_REPEAT", "1");
    // 1600 samples make 3200 bytes, and the extra one makes 3201. Waiting for all 3201 makes sure
    // the odd byte is in the capture before stop() has to drop it.
    sound.pattern(wave(1600, 9000) + QByteArray(1, '\x7f'));
    runSync(recorder.start());
    waitForBytes(3201);
    const QByteArray wav = readAll(runSync(recorder.stop()));
    EXPECT_EQ(at32(wav, 40), 3200u);
    EXPECT_EQ(at32(wav, 4), 3236u);
    EXPECT_EQ(wav.size(), 44 + 3200);
    EXPECT_EQ(wav.mid(44), wave(1600, 9000));
}

TEST_F(RecorderTest, TheByteLimitEndsTheCaptureAtExactlyFiveMinutes)
{
    sound.set("SOUND_STANDIN_PAREC", "stream");
    // Without pauses five minutes of sound arrive as fast as they can be written, so the byte
    // limit is reached long before the time is.
    sound.set("SOUND_STANDIN_PAUSE_MS", "0");
    // One pattern is 65536 + 7 = 65543 bytes. Five minutes are 300 * 32000 = 9600000 bytes, no
    // multiple of that, so the last piece has to be cut in the middle.
    sound.pattern(wave(32768, 100) + QByteArray(7, '\1'));   // chunks that cross the limit unevenly
    runSync(recorder.start());
    // Nobody calls stop() here; the recorder has to notice the limit and end the program by
    // itself.
    ASSERT_TRUE(spinUntil([&] { return state()["recording"] == false; }, 30000)) << "the limit never ended the capture";
    EXPECT_FALSE(sound.parecRunning());
    const Json ended = state();
    EXPECT_EQ(ended["ready"], true);
    EXPECT_EQ(ended["seconds"], 300);
    EXPECT_EQ(ended["reason"], "Запись завершена. Можно распознать.");
    // Exactly the limit: neither the bytes beyond it are kept nor the last piece dropped whole.
    EXPECT_EQ(QFileInfo(recorder.folder() + "/capture.pcm").size(), DesktopRecorder::byteLimit);
    // stop() after the limit does not fail as it does on a fresh recorder, but gives the finished
    // recording.
    const QString file = runSync(recorder.stop());
    EXPECT_EQ(QFileInfo(file).size(), 44 + DesktopRecorder::byteLimit);
    EXPECT_EQ(at32(readAll(file), 40), quint32(DesktopRecorder::byteLimit));
}

TEST_F(RecorderTest, TheTimeLimitEndsTheCaptureButKeepsIt)
{
    DesktopRecorder::Timing timing;
    timing.limit = std::chrono::milliseconds(3000);
    recorder.setTiming(timing);
    sound.set("SOUND_STANDIN_PAREC", "stream");
    runSync(recorder.start());
    ASSERT_TRUE(spinUntil([&] { return state()["recording"] == false; }, 10000));
    EXPECT_EQ(state()["ready"], true);
    // One SIGTERM shows that the recorder ended the program, and not that the program ended on its
    // own.
    EXPECT_EQ(sound.count("parec", "SIGTERM"), 1);
    // More than the 44 header bytes, so some sound was kept.
    EXPECT_GT(QFileInfo(runSync(recorder.stop())).size(), 44);
}

TEST_F(RecorderTest, ACaptureProgramThatEndsAtOnceFailsTheStartAndLeavesNothing)
{
    // A loaded machine may take a while to run the stand-in at all; the check must see it end.
    DesktopRecorder::Timing timing;
    timing.endWait = std::chrono::milliseconds(1500);
    timing.startCheck = std::chrono::milliseconds(3000);
    recorder.setTiming(timing);
    // Both modes run on the same recorder, so this also shows that a failed start does not block
    // the next attempt.
    for (const QByteArray &mode : {QByteArray("once"), QByteArray("fail")}) {
        sound.set("SOUND_STANDIN_PAREC", mode);
        EXPECT_EQ(failureOf(recorder.start()), kNoStart) << mode.constData();
        EXPECT_TRUE(sound.folders().isEmpty()) << mode.constData();
        EXPECT_EQ(state()["ready"], false);
        // The microphone was already chosen when the capture failed, so its name has to be cleared
        // again.
        EXPECT_EQ(state()["input_name"], nullptr);
    }
}

TEST_F(RecorderTest, ACaptureProgramSlowerThanTheStartCheckIsJudgedByItsFirstSoundOrItsEnd)
{
    // With no start check at all the capture program has not even run when the start looks:
    // one that then fails still fails the start, one that streams starts the recording.
    DesktopRecorder::Timing timing;
    timing.endWait = std::chrono::milliseconds(1500);
    timing.startCheck = std::chrono::milliseconds(0);
    recorder.setTiming(timing);
    // With a check of zero length start() may not decide on what it sees at once; it has to wait
    // until the program either ends or delivers sound.
    sound.set("SOUND_STANDIN_PAREC", "fail");
    EXPECT_EQ(failureOf(recorder.start()), kNoStart);
    EXPECT_TRUE(sound.folders().isEmpty());
    EXPECT_EQ(state()["recording"], false);

    sound.set("SOUND_STANDIN_PAREC", "stream");
    runSync(recorder.start());
    EXPECT_EQ(state()["recording"], true);
    // Read right after start() without waitForBytes(), since the first sound has to be there
    // before start() returns.
    EXPECT_GT(QFileInfo(recorder.folder() + "/capture.pcm").size(), 0) << "the start came with the first sound";
    runSync(recorder.cancel());
    EXPECT_TRUE(sound.folders().isEmpty());
}

TEST_F(RecorderTest, TheSoundServersAnswersDecideTheStart)
{
    // The capture program would work, so each failure below can only come from what pactl answers.
    sound.set("SOUND_STANDIN_PAREC", "stream");
    sound.set("SOUND_STANDIN_PACTL_EXIT", "1");
    EXPECT_EQ(failureOf(recorder.start()), "Звуковая служба не ответила. Проверьте настройки микрофона.");
    sound.set("SOUND_STANDIN_PACTL_EXIT", "0");

    // Valid JSON of the wrong kind: one object where a list is expected.
    sound.sources(R"({"name":"mic-1"})");
    EXPECT_EQ(failureOf(recorder.start()), "Звуковая служба прислала непонятный список микрофонов");
    sound.sources(R"([{"name":"speakers.monitor"}])");
    EXPECT_EQ(failureOf(recorder.start()), kNotFound);
    // mic-2 could be used, yet the default mic-1 is muted and its failure wins.
    sound.sources(R"([{"name":"mic-1","mute":true},{"name":"mic-2"}])");
    EXPECT_EQ(failureOf(recorder.start()), kMuted) << "the muted default is reported, not passed over";
    EXPECT_EQ(sound.count("parec"), 0) << "no capture was started";
    EXPECT_TRUE(sound.folders().isEmpty());

    // A source without a description is shown by its name.
    sound.sources(R"([{"name":"usb-mic"}])");
    sound.set("SOUND_STANDIN_DEFAULT", "usb-mic");
    runSync(recorder.start());
    EXPECT_EQ(state()["input_label"], "usb-mic");
    runSync(recorder.cancel());
}

TEST_F(RecorderTest, ANewStartCancelsTheOldRecording)
{
    sound.set("SOUND_STANDIN_PAREC", "stream");
    runSync(recorder.start());
    // Kept before the second start(), because folder() names the new recording after it.
    const QString first = recorder.folder();
    runSync(recorder.start());
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_EQ(sound.folders().size(), 1);
    runSync(recorder.cancel());
    EXPECT_TRUE(sound.folders().isEmpty());
}

TEST_F(RecorderTest, ACancelWhileTheSoundServerAnswersStopsTheStart)
{
    sound.set("SOUND_STANDIN_PAREC", "stream");
    // The slow answer keeps start() waiting on pactl, which gives the cancel a moment to come in.
    sound.set("SOUND_STANDIN_PACTL_DELAY_MS", "400");
    QString failure;
    bool done = false;
    // The lambda takes pointers as parameters and captures nothing: parameters are copied into the
    // coroutine, while captures would die with the temporary lambda at the first suspension. What
    // they point to has to outlive the coroutine, so the test waits for done before it ends.
    auto task = [](DesktopRecorder *recorder, QString *failure, bool *done) -> QCoro::Task<> {
        try {
            co_await recorder->start();
        } catch (const std::exception &error) {
            *failure = failureText(error);
        }
        *done = true;
    }(&recorder, &failure, &done);
    // Without this wait the cancel could come before pactl was asked, and another case would be
    // tested.
    ASSERT_TRUE(spinUntil([&] { return sound.count("pactl") >= 1; }, 10000));
    runSync(recorder.cancel());
    ASSERT_TRUE(spinUntil([&] { return done; }, 20000));
    EXPECT_EQ(failure, "Запись отменена");
    // Gives a capture that starts late the time to show up in the log.
    spin(300);
    EXPECT_EQ(sound.count("parec"), 0) << "a cancelled start starts no capture";
    EXPECT_TRUE(sound.folders().isEmpty());
    EXPECT_EQ(state()["recording"], false);
}

TEST_F(RecorderTest, ACancelDuringTheStartCheckEndsTheCaptureItBegan)
{
    DesktopRecorder::Timing timing;
    // A long check leaves a time in which parec already runs but start() has not returned yet.
    timing.startCheck = std::chrono::milliseconds(1500);
    recorder.setTiming(timing);
    sound.set("SOUND_STANDIN_PAREC", "stream");
    QString failure;
    bool done = false;
    auto task = [](DesktopRecorder *recorder, QString *failure, bool *done) -> QCoro::Task<> {
        try {
            co_await recorder->start();
        } catch (const std::exception &error) {
            *failure = failureText(error);
        }
        *done = true;
    }(&recorder, &failure, &done);
    ASSERT_TRUE(spinUntil([&] { return sound.parecRunning(); }, 10000));
    ASSERT_EQ(sound.folders().size(), 1);
    runSync(recorder.cancel());
    // Checked before done is awaited: cancel() itself has to end the capture and not leave that to
    // the start as it unwinds.
    EXPECT_FALSE(sound.parecRunning()) << "the microphone is off once the cancel is done";
    EXPECT_TRUE(sound.folders().isEmpty());
    ASSERT_TRUE(spinUntil([&] { return done; }, 20000));
    EXPECT_EQ(failure, "Запись отменена");
    // Asked again once start() has finished, in case it began a capture or made a folder on its
    // way out.
    EXPECT_FALSE(sound.parecRunning());
    EXPECT_EQ(state()["recording"], false);
    EXPECT_TRUE(sound.folders().isEmpty());
}

TEST_F(RecorderTest, ACaptureProgramThatIgnoresSigtermIsEndedForCertain)
{
    DesktopRecorder::Timing timing;
    // A short grace before SIGKILL, since this test has to sit through it more than once.
    timing.endWait = std::chrono::milliseconds(400);
    recorder.setTiming(timing);
    sound.set("SOUND_STANDIN_PAREC", "stubborn");

    // Stop: SIGTERM, the grace, then SIGKILL; what it captured is the recording.
    runSync(recorder.start());
    const QString folder = recorder.folder();
    // Its first bytes say the capture program is up and ignoring SIGTERM.
    waitForBytes(1);
    const QString file = runSync(recorder.stop(), 20000);
    EXPECT_FALSE(sound.parecRunning()) << "the microphone is off once the stop is done";
    // The program logs the signal although it ignores it, so the polite request did come first.
    EXPECT_EQ(sound.count("parec", "SIGTERM"), 1);
    EXPECT_EQ(state()["recording"], false);
    EXPECT_EQ(state()["ready"], true);
    EXPECT_GT(QFileInfo(file).size(), 44);
    runSync(recorder.cancel(), 20000);
    EXPECT_FALSE(QFileInfo::exists(folder));

    // The time limit ends it for certain too, and keeps what it took.
    timing.limit = std::chrono::milliseconds(600);
    recorder.setTiming(timing);
    runSync(recorder.start());
    waitForBytes(1);
    ASSERT_TRUE(spinUntil([&] { return state()["recording"] == false; }, 20000)) << "the limit left the microphone on";
    EXPECT_FALSE(sound.parecRunning());
    // The log runs through the whole test: one SIGTERM from the stop above and one from the limit.
    // The cancel in between sent none, as the capture had already ended.
    EXPECT_EQ(sound.count("parec", "SIGTERM"), 2);
    EXPECT_EQ(state()["ready"], true);
    EXPECT_GT(QFileInfo(runSync(recorder.stop())).size(), 44);
    runSync(recorder.cancel(), 20000);
    EXPECT_TRUE(sound.folders().isEmpty());
}

TEST_F(RecorderTest, ACancelWhileTheEarlierRecordingEndsCancelsTheNewStartToo)
{
    // The earlier capture ignores SIGTERM, so the new start waits out its grace; the cancel
    // comes meanwhile.
    DesktopRecorder::Timing timing;
    timing.endWait = std::chrono::milliseconds(1500);
    recorder.setTiming(timing);
    sound.set("SOUND_STANDIN_PAREC", "stubborn");
    runSync(recorder.start());
    waitForBytes(1);
    // Counts starts only. Signals are logged as parec lines too, so the second word has to be the
    // device argument; value(1) gives an empty one on a shorter line.
    const auto captures = [&] {
        int started = 0;
        for (const auto &line : sound.log())
            started += line.value(0) == "parec" && line.value(1).startsWith("--device=");
        return started;
    };
    ASSERT_EQ(captures(), 1);

    QString failure;
    bool done = false;
    // The coroutine runs at once up to its first wait, so the new start is already under way when
    // the next line finds it unfinished.
    auto task = [](DesktopRecorder *recorder, QString *failure, bool *done) -> QCoro::Task<> {
        try {
            co_await recorder->start();
        } catch (const std::exception &error) {
            *failure = failureText(error);
        }
        *done = true;
    }(&recorder, &failure, &done);
    EXPECT_FALSE(done);
    runSync(recorder.cancel(), 20000);
    ASSERT_TRUE(spinUntil([&] { return done; }, 20000));
    EXPECT_EQ(failure, "Запись отменена");
    EXPECT_EQ(captures(), 1) << "the cancelled start switched the microphone on again";
    // Both calls belong to the first start. A third would mean that the cancelled start had gone
    // on after the old capture ended.
    EXPECT_EQ(sound.count("pactl"), 2) << "the cancelled start did not even ask for the microphone";
    EXPECT_FALSE(sound.parecRunning());
    EXPECT_TRUE(sound.folders().isEmpty());
    EXPECT_EQ(state()["recording"], false);
}

TEST_F(RecorderTest, OnlyTheRecordingsAKilledProgramLeftAreRemoved)
{
    const QString tmp = sound.dir.file("tmp");
    // Last changed that long ago.
    const auto age = [](const QString &path, int seconds) {
        // The first entry leaves the access time alone, the second sets the time of the last
        // change. AT_SYMLINK_NOFOLLOW changes a link itself and not its target.
        struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    // The age is set last, because creating files in a folder renews the time of its last change.
    const auto folder = [&](const QString &name, int seconds) {
        QDir().mkpath(tmp + "/" + name);
        sound.dir.write("tmp/" + name + "/capture.pcm", "voice");
        sound.dir.write("tmp/" + name + "/recording.wav", "RIFF");
        age(tmp + "/" + name, seconds);
    };
    folder("tessary-voice-killed", 3600);
    folder("tessary-voice-young", 5);
    sound.dir.write("tmp/tessary-voice-file", "not a folder");
    QDir().mkpath(sound.dir.file("elsewhere"));
    sound.dir.write("elsewhere/keep.txt", "keep");
    // The target is old as well, so a check that followed the link would find an old folder and
    // might clear it.
    age(sound.dir.file("elsewhere"), 3600);
    ASSERT_TRUE(QFile::link(sound.dir.file("elsewhere"), tmp + "/tessary-voice-link"));
    // A recording that another recorder (here, of this process) holds, however old.
    sound.set("SOUND_STANDIN_PAREC", "stream");
    runSync(recorder.start());
    const QString held = recorder.folder();
    age(held, 3600);
    // Another user's, where the test may make one.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        folder("tessary-voice-other", 3600);
        // Only root may give a folder away. A change of owner leaves the time of the last change
        // alone, so the folder still counts as old and is spared for its owner only.
        ASSERT_EQ(::chown(QFile::encodeName(tmp + "/tessary-voice-other").constData(), 65534, 65534), 0);
    }

    // The one is tessary-voice-killed. The others are spared for a reason each: too young, not a
    // folder, a link, in use, or another user's.
    EXPECT_EQ(DesktopRecorder::removeLeftovers(), 1);
    EXPECT_FALSE(QFileInfo::exists(tmp + "/tessary-voice-killed"));
    EXPECT_TRUE(QFileInfo::exists(tmp + "/tessary-voice-young/capture.pcm")) << "its recorder may be about to lock it";
    EXPECT_TRUE(QFileInfo(tmp + "/tessary-voice-file").isFile());
    EXPECT_TRUE(QFileInfo(tmp + "/tessary-voice-link").isSymLink());
    EXPECT_EQ(sound.dir.read("elsewhere/keep.txt"), "keep") << "nothing is removed through a link";
    EXPECT_TRUE(QFileInfo::exists(held + "/capture.pcm"));
    EXPECT_TRUE(sound.parecRunning());
    if (asRoot) {
        EXPECT_TRUE(QFileInfo::exists(tmp + "/tessary-voice-other/capture.pcm"));
    }

    // Once its recorder lets go, the held one is a leftover like any other.
    runSync(recorder.cancel());
    EXPECT_FALSE(QFileInfo::exists(held));
    // cancel() has already removed the held folder, so the one counted here is the young one,
    // which an age of zero seconds lets through.
    EXPECT_EQ(DesktopRecorder::removeLeftovers(std::chrono::seconds(0)), 1);
    EXPECT_FALSE(QFileInfo::exists(tmp + "/tessary-voice-young"));
}

TEST_F(RecorderTest, AQuittingProgramEndsItsCapturesThenAndThere)
{
    // A recording under way and one kept after its stop; the application quits.
    sound.set("SOUND_STANDIN_PAREC", "stubborn");
    runSync(recorder.start());
    waitForBytes(1);
    // Read while only one capture has been started, so the number surely belongs to the stubborn
    // one.
    const qint64 stubborn = sound.dir.read("parec.pid").toLongLong();
    // kill() takes zero or a negative number for a group of processes, so the check further down
    // needs a real one.
    ASSERT_GT(stubborn, 0);
    DesktopRecorder kept;
    DesktopRecorder::Timing timing;
    timing.endWait = std::chrono::milliseconds(300);
    kept.setTiming(timing);
    sound.set("SOUND_STANDIN_PAREC", "stream");
    runSync(kept.start());
    ASSERT_TRUE(spinUntil([&] { return QFileInfo(kept.folder() + "/capture.pcm").size() > 0; }));
    runSync(kept.stop());
    // One folder of the running recording and one of the stopped recording, which stays until it
    // is cancelled.
    ASSERT_EQ(sound.folders().size(), 2);
    const QString running = recorder.folder();

    // What the event loop's end says, with no loop left to end anything afterwards.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
    EXPECT_TRUE(sound.folders().isEmpty()) << "a recording outlived the program";
    EXPECT_FALSE(QFileInfo::exists(running));
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still does, so the recorder has to collect it too.
    EXPECT_NE(::kill(pid_t(stubborn), 0), 0) << "the capture that ignores SIGTERM still runs";
    EXPECT_EQ(state()["recording"], false);
    EXPECT_EQ(state()["ready"], false);
}

TEST_F(RecorderTest, ARecorderThatGoesAwayTakesItsCaptureWithIt)
{
    sound.set("SOUND_STANDIN_PAREC", "stubborn");
    // Hides the fixture's recorder, because this one has to be destroyed in the middle of the
    // test. It runs with default timings.
    auto recorder = std::make_unique<DesktopRecorder>();
    runSync(recorder->start());
    const QString folder = recorder->folder();
    // The checks follow directly, so the destructor has to finish the work itself and cannot leave
    // it to the event loop.
    recorder.reset();
    EXPECT_FALSE(sound.parecRunning());
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(RecorderTest, OpensTheFirstSoundSettingsProgramThatStaysUp)
{
    const auto script = [&](const QString &name, const QByteArray &body) {
        // Each script first adds its own path and arguments to the log and only then acts, so even
        // one that gives up leaves a trace of its call.
        sound.dir.write(name, "#!/bin/sh\necho \"$0 $*\" >> " + sound.dir.file("settings.log").toUtf8() + "\n" + body + "\n");
        // A written file is not executable by itself; without this the program could not be
        // started at all.
        QFile::setPermissions(sound.dir.file(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return sound.dir.file(name);
    };
    const QString refuses = script("refuses", "exit 1");
    const QString stays = script("stays", "sleep 3");
    const QString quick = script("quick", "exit 0");
    // The first cannot be started, the second exits with 1, and the third is still up, which
    // settles the choice.
    recorder.setSettingsPrograms({{sound.dir.file("missing"), {"sound"}}, {refuses, {"--tab=4"}}, {stays, {"sound"}}});
    runSync(recorder.openMicrophoneSettings());
    // Two lines in this order: both programs got their own arguments, and neither was tried twice.
    EXPECT_EQ(sound.dir.read("settings.log"), (refuses + " --tab=4\n" + stays + " sound\n").toUtf8());

    // An early end with code 0 counts as success, unlike the 1 of the refusing script.
    recorder.setSettingsPrograms({{quick, {}}});
    runSync(recorder.openMicrophoneSettings());

    recorder.setSettingsPrograms({{refuses, {}}, {sound.dir.file("missing"), {}}});
    // When no program is left to try, the person is told to open the settings by hand.
    EXPECT_EQ(failureOf(recorder.openMicrophoneSettings()),
              "Откройте настройки звука своей системы и проверьте подключение микрофона.");
    EXPECT_EQ(DesktopRecorder::defaultSettingsPrograms().size(), 3);
    EXPECT_EQ(DesktopRecorder::defaultSettingsPrograms().first().program, "/usr/bin/gnome-control-center");
}
