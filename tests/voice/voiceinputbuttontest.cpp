// The dictation control driving a real desktop dictation (the sound server's and the
// speech service's stand-ins), and, where only a service that misbehaves shows it, a
// scripted one: what it shows in each state and what reaches the text field.
#include "common/failurekinds.h"
#include "dictationfixture.h"
#include "failureof.h"
#include "runsync.h"
#include "speech-standins/speechinstall.h"
#include "voice/localspeech.h"
#include "voice/speechawarevoice.h"
#include "voice/voiceinputbutton.h"

#include <QFileInfo>
#include <QCoroTimer>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

// A service whose every answer the test decides.
class ScriptedService : public VoiceInputService
{
public:
    // Returned anew at each poll, so a test moves the control on by replacing it while the control
    // is polling.
    Json stateAnswer = Json::object();
    bool stateFails = false;
    // Makes `cancel()` last 60 seconds, far beyond the 300 ms `cancelWait` of the scripted tests,
    // so the control gives up waiting first.
    bool cancelHangs = false;
    std::optional<QString> text;
    // Held as exception pointers so that the concrete type survives the rethrow: the control words
    // its error differently for different failures. Null means the call succeeds.
    std::exception_ptr startFailure;
    std::exception_ptr stopFailure;
    int cancels = 0;

    QCoro::Task<> start() override
    {
        // A microphone takes a moment to switch on.
        co_await QCoro::sleepFor(100ms);
        // Thrown after the wait, so the failure reaches a control that is already showing its
        // start.
        if (startFailure)
            std::rethrow_exception(startFailure);
    }
    QCoro::Task<std::optional<QString>> stopAndTranscribe() override
    {
        if (stopFailure)
            std::rethrow_exception(stopFailure);
        co_return text;
    }
    QCoro::Task<> cancel() override
    {
        // Counted before the hang, so a cancel that never finishes is counted as well.
        ++cancels;
        if (cancelHangs)
            co_await QCoro::sleepFor(60s);
    }
    QCoro::Task<Json> state() override
    {
        if (stateFails)
            throw Failure(QStringLiteral("no state"));
        co_return stateAnswer;
    }
    QCoro::Task<> openMicrophoneSettings() override
    {
        throw FormatFailure(QStringLiteral("Откройте настройки звука своей системы и проверьте подключение микрофона."));
        // Never reached, but it makes this function a coroutine. The exception then travels in the
        // returned task to whoever awaits it, instead of leaving the call itself.
        co_return;
    }
};

// The text field: its text and cursor, as a field's editing model has them.
std::unique_ptr<QObject> field(const QString &text)
{
    auto made = std::make_unique<QObject>();
    made->setProperty("text", text);
    // The cursor starts at 0, so finding it at the end of the text later proves that the control
    // moved it.
    made->setProperty("cursorPosition", 0);
    return made;
}

// Joins one control to the fixture's service and to a text field. The control is given plain
// pointers to both. `button` is declared after `text` and the service belongs to the base class,
// so the control is destroyed before either of them.
class VoiceInputButtonTest : public DictationFixture
{
protected:
    VoiceInputButtonTest()
    {
        useLocalRecogniser();
        button.setService(service.get());
        button.setField(text.get());
        button.setEnabled(true);
        VoiceInputButton::Timing timing;
        timing.poll = 100ms;
        timing.cancelWait = 5000ms;
        button.setTiming(timing);
    }
    // Says only that no phase is running. A status or an error may still be showing.
    bool idle() const { return !button.starting() && !button.recording() && !button.ready() && !button.recognising(); }
    // Leaves the control recording with at least one second on its counter. The start must show at
    // once, within `press()`, with the main button off and cancelling already offered. A failed
    // ASSERT here ends only this helper, and the calling test goes on.
    void recordASecond()
    {
        button.press();
        ASSERT_TRUE(button.starting());
        EXPECT_FALSE(button.mainEnabled());
        EXPECT_TRUE(button.cancelOffered());
        ASSERT_TRUE(spinUntil([&] { return button.recording(); }, 10000)) << button.error().toStdString();
        ASSERT_TRUE(spinUntil([&] { return button.seconds() >= 1; }, 10000));
    }

    // The two trailing spaces are there to show that joining trims the draft.
    std::unique_ptr<QObject> text = field(QStringLiteral("Сделай сайт  "));
    VoiceInputButton button;
};

} // namespace

TEST(VoiceInputButtonText, RecognisedTextJoinsTheFieldAsOneMoreSentence)
{
    // Both sides are trimmed and joined by a single space. A draft that is empty or only white
    // space adds no space in front, and a line break at its end becomes that space.
    EXPECT_EQ(VoiceInputButton::appended("Сделай сайт  ", "  про кофе "), "Сделай сайт про кофе");
    EXPECT_EQ(VoiceInputButton::appended("", " про кофе "), "про кофе");
    EXPECT_EQ(VoiceInputButton::appended(" \n", "кофе"), "кофе");
    EXPECT_EQ(VoiceInputButton::appended("строка\n", "вторая"), "строка вторая");
}

TEST_F(VoiceInputButtonTest, RecordsShowsTheMicrophoneAndAppendsWhatWasSaid)
{
    EXPECT_EQ(button.mainText(), "Записать голосом");
    EXPECT_EQ(button.mainIcon(), "mic");
    EXPECT_TRUE(button.mainEnabled());
    EXPECT_FALSE(button.cancelOffered());
    asr.setConfig(Json::parse(R"({"token":"asr-secret","transcribe":{"status":200,"body":{"text":"  про кофе "}}})"));
    // Holds back the recogniser's answer until `release()`, so that the recognising state lasts
    // long enough to be checked.
    asr.hold();

    recordASecond();
    EXPECT_EQ(button.mainIcon(), "stop");
    EXPECT_EQ(button.mainText(), "Остановить и распознать");
    EXPECT_EQ(button.status(), "Микрофон: Встроенный микрофон");
    // No events are processed between the two reads of the counter, so both sides see the same
    // second.
    EXPECT_EQ(button.recordingLine(), QStringLiteral("Запись 0:%1").arg(button.seconds(), 2, 10, QLatin1Char('0')));
    EXPECT_NEAR(button.meter(), 12000.0 / 32767.0, 0.001) << "the stand-in's wave peaks at 12000";
    EXPECT_EQ(button.cancelText(), "Отмена");
    // Taken while the recording exists, because the last checks need the path after the folder has
    // been removed.
    const QString folder = service->recorder()->folder();

    button.press();
    EXPECT_TRUE(button.recognising());
    EXPECT_EQ(button.mainIcon(), "hourglass_empty");
    EXPECT_EQ(button.mainText(), "Распознаём на ПК…");
    EXPECT_FALSE(button.mainEnabled());
    ASSERT_TRUE(spinUntil([&] { return button.status() == "Распознаём на этом компьютере"; }, 10000));
    EXPECT_TRUE(button.recognising());
    asr.release();
    ASSERT_TRUE(spinUntil([&] { return idle(); }, 10000));
    EXPECT_EQ(text->property("text").toString(), "Сделай сайт про кофе");
    // From 0 to 20, the length of the joined text, so that typing goes on after the dictated
    // words.
    EXPECT_EQ(text->property("cursorPosition").toInt(), QStringLiteral("Сделай сайт про кофе").size());
    EXPECT_EQ(button.status(), "");
    EXPECT_EQ(button.error(), "");
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(service->hasOnProgress()) << "the progress callback is the control's only while it recognises";
}

TEST_F(VoiceInputButtonTest, AFailedRecognitionKeepsTheRecordingForARetry)
{
    asr.answer(500, Json::parse(R"({"detail":"занято"})"));
    recordASecond();
    button.press();
    // Waiting for `idle()` would time out here: after a failure the saved recording leaves the
    // control in its ready state.
    ASSERT_TRUE(spinUntil([&] { return !button.recognising(); }, 10000));
    EXPECT_EQ(button.error(), "Локальное распознавание недоступно. Запись сохранена для повтора.");
    EXPECT_TRUE(button.ready());
    EXPECT_EQ(button.status(), "Запись сохранена на компьютере. Можно повторить распознавание.");
    EXPECT_EQ(button.mainText(), "Распознать запись");
    EXPECT_TRUE(button.mainEnabled());
    EXPECT_EQ(text->property("text").toString(), "Сделай сайт  ") << "the draft is untouched";

    asr.answerText(QStringLiteral("с меню"));
    button.press();
    ASSERT_TRUE(spinUntil([&] { return idle(); }, 10000));
    EXPECT_EQ(text->property("text").toString(), "Сделай сайт с меню");
    EXPECT_EQ(asr.transcribeRequests().size(), 2u);
    // Equal bodies show that the retry sent the saved recording again and did not capture a new
    // one.
    EXPECT_EQ(asr.transcribeRequests()[0].body, asr.transcribeRequests()[1].body);
}

TEST_F(VoiceInputButtonTest, ACancelDuringRecognitionLeavesTheFieldAsItWas)
{
    asr.setConfig(Json::parse(R"({"token":"asr-secret","transcribe":{"status":200,"body":{"text":"поздно"}}})"));
    asr.hold();
    recordASecond();
    button.press();
    // Waits until the recogniser has the request. An earlier cancel would leave no late answer to
    // test.
    ASSERT_TRUE(spinUntil([&] { return asr.requests().size() == 1; }, 10000));
    button.cancel();
    ASSERT_TRUE(spinUntil([&] { return button.status() == "Запись отменена. Черновик сохранён."; }, 10000));
    EXPECT_TRUE(idle());
    // The answer comes after the cancel, and changes nothing.
    asr.release();
    ASSERT_TRUE(spinUntil([&] { return asr.transcribeAnswers() == 1; }, 10000));
    // Gives a late answer a full second of event processing in which it could wrongly reach the
    // field.
    spin(1000);
    EXPECT_EQ(text->property("text").toString(), "Сделай сайт  ");
    EXPECT_EQ(button.status(), "Запись отменена. Черновик сохранён.");
    EXPECT_TRUE(sound.folders().isEmpty());
}

TEST_F(VoiceInputButtonTest, TheRecordingLimitEndsTheRecordingAndOffersRecognition)
{
    DesktopRecorder::Timing timing;
    // Short enough to reach in a test, and set before `press()` so that it applies to this
    // recording.
    timing.limit = 1200ms;
    service->recorder()->setTiming(timing);
    button.press();
    ASSERT_TRUE(spinUntil([&] { return button.recording(); }, 10000));
    // No second press was made: the limit alone takes the control from recording to ready.
    ASSERT_TRUE(spinUntil([&] { return button.ready(); }, 10000));
    EXPECT_FALSE(button.recording());
    EXPECT_EQ(button.status(), "Запись завершена. Можно распознать.");
    EXPECT_EQ(button.mainText(), "Распознать запись");
    EXPECT_EQ(button.recordingLine(), "");
}

TEST_F(VoiceInputButtonTest, ADisabledControlStillFinishesOrCancelsWhatRuns)
{
    recordASecond();
    button.setEnabled(false);
    // Disabling blocks only new recordings. If it also blocked the stop, a running capture could
    // no longer be sent for recognition.
    EXPECT_TRUE(button.mainEnabled());
    button.cancel();
    ASSERT_TRUE(spinUntil([&] { return idle(); }, 10000));
    EXPECT_FALSE(button.mainEnabled()) << "a new recording waits for the control to be enabled";
    button.press();
    // Can be checked without waiting, because an accepted press shows `starting()` at once.
    EXPECT_TRUE(idle());
}

TEST_F(VoiceInputButtonTest, LeavingTheScreenWhileRecordingEndsTheRecording)
{
    // A control of its own, so that it can be destroyed during the recording while the fixture's
    // service lives on.
    auto control = std::make_unique<VoiceInputButton>();
    control->setService(service.get());
    control->setEnabled(true);
    control->press();
    ASSERT_TRUE(spinUntil([&] { return control->recording(); }, 10000));
    // Makes sure the capture process is alive first. Otherwise the check after the reset could
    // pass without anything having been stopped.
    ASSERT_TRUE(spinUntil([&] { return sound.parecRunning(); }, 10000));
    control.reset();
    // The control is already gone while this waits, so ending the process and removing the folder
    // must not depend on it.
    ASSERT_TRUE(spinUntil([&] { return !sound.parecRunning() && sound.folders().isEmpty(); }, 10000));
}

TEST_F(VoiceInputButtonTest, AMicrophoneThatWillNotStartIsExplained)
{
    sound.set("SOUND_STANDIN_PAREC", "fail");
    button.press();
    ASSERT_TRUE(spinUntil([&] { return !button.starting(); }, 10000));
    EXPECT_EQ(button.error(), "Не удалось включить микрофон. Проверьте его подключение и настройки звука.");
    EXPECT_TRUE(idle());
    EXPECT_EQ(button.mainText(), "Записать голосом");
}

// One control goes through all the answers in turn, and each step starts from the state the last
// one left, so the steps cannot be reordered freely. Every wait is for something only the new
// answer can bring about, such as a changed number of seconds.
TEST(VoiceInputButtonScripted, WhatTheControlShowsForTheServicesAnswers)
{
    ScriptedService service;
    auto text = field(QString());
    VoiceInputButton button;
    button.setService(&service);
    button.setField(text.get());
    button.setEnabled(true);
    // The full form has its own cancel label and adds the limit and the note on pauses to the
    // recording line.
    button.setCompact(false);
    VoiceInputButton::Timing timing;
    timing.poll = 50ms;
    timing.cancelWait = 300ms;
    button.setTiming(timing);

    // The full form's labels.
    EXPECT_EQ(button.cancelText(), "Отменить запись");
    service.stateAnswer = Json::parse(R"({"recording":true,"seconds":65.7,"level":16384,"input_label":"USB"})");
    button.press();
    EXPECT_EQ(button.mainText(), "Включаем микрофон…");
    // 65.7 is cut to 65, not rounded, and shown as 1:05. The level of 16384 out of 32767 gives a
    // meter of about 0.5.
    ASSERT_TRUE(spinUntil([&] { return button.seconds() == 65; }, 5000));
    EXPECT_EQ(button.recordingLine(), "Запись 1:05 · до 5 минут · паузы не завершают запись");
    EXPECT_NEAR(button.meter(), 0.5, 0.001);
    EXPECT_EQ(button.status(), "Микрофон: USB");
    service.stateAnswer = Json::parse(R"({"recording":true,"seconds":3})");
    ASSERT_TRUE(spinUntil([&] { return button.seconds() == 3; }, 5000));
    EXPECT_EQ(button.meter(), 0.0) << "no level, an empty meter";

    // A state that cannot be read says so and the poll goes on.
    service.stateFails = true;
    ASSERT_TRUE(spinUntil([&] { return !button.error().isEmpty(); }, 5000));
    EXPECT_EQ(button.error(), "Не удалось проверить микрофон. Остановите запись или нажмите «Отмена».");
    // One unreadable state is no proof that the capture ended, so the control keeps showing it and
    // can still stop it.
    EXPECT_TRUE(button.recording());
    service.stateFails = false;

    // A blank transcript is no text.
    service.text = QStringLiteral("   ");
    // The service does return a text here, but one of spaces only. It is reported as unrecognised
    // speech and the field stays empty.
    button.press();
    ASSERT_TRUE(spinUntil([&] { return !button.recognising(); }, 5000));
    EXPECT_EQ(button.error(), "Речь не распознана. Проверьте микрофон и повторите запись.");
    EXPECT_EQ(text->property("text").toString(), "");

    // The settings that cannot be opened.
    button.openSettings();
    // The service's failure has a sentence of its own, but the control shows this fixed one
    // instead.
    ASSERT_TRUE(spinUntil([&] { return button.error().startsWith("Не удалось открыть настройки"); }, 5000));
    EXPECT_EQ(button.error(), "Не удалось открыть настройки. Проверьте разрешение микрофона в настройках системы.");

    // A cancel the service never confirms leaves everything, and the way to cancel again.
    service.stateAnswer = Json::parse(R"({"recording":true,"seconds":1})");
    service.text.reset();
    button.press();
    ASSERT_TRUE(spinUntil([&] { return button.recording(); }, 5000));
    service.cancelHangs = true;
    button.cancel();
    // The service hangs for 60 seconds, so this error comes from the 300 ms wait running out and
    // not from an answer.
    ASSERT_TRUE(spinUntil([&] { return button.error() == "Остановка микрофона не подтверждена. Повторите отмену записи."; }, 5000));
    EXPECT_TRUE(button.cancelOffered());
    EXPECT_EQ(service.cancels, 1);

    // A start that fails with anything but a format failure gets the one fixed sentence.
    service.cancelHangs = false;
    // With the hang switched off the repeated cancel is confirmed, and the control is free for the
    // next start.
    button.cancel();
    ASSERT_TRUE(spinUntil([&] { return button.status() == "Запись отменена. Черновик сохранён."; }, 5000));
    // The word "socket" must not reach the person: the text of such an exception is replaced as a
    // whole.
    service.startFailure = std::make_exception_ptr(std::runtime_error("socket"));
    button.press();
    ASSERT_TRUE(spinUntil([&] { return !button.starting(); }, 5000));
    EXPECT_EQ(button.error(), "Не удалось обработать запись. Черновик сохранён. Проверьте связь с ПК и повторите.");
}

TEST_F(VoiceInputButtonTest, ACancelWhileReadingAloudStopsSwitchesNoMicrophoneOn)
{
    // A reply is being played by a player that ignores SIGTERM, so stopping it takes the
    // whole grace; the person presses "Записать голосом", then "Отмена" meanwhile.
    SpeechInstall install(LocalSpeech::voiceName());
    install.set("SPEECH_STANDIN_PLAYER", "stubborn");
    LocalSpeech speech(install.profile);
    speech.setStarter(install.starter());
    speech.read(QStringLiteral("Сайт готов."));
    // The player has to be running before the press. Otherwise there would be no reading to stop
    // and no gap for the cancel to fall into.
    ASSERT_TRUE(spinUntil([&] { return install.log().contains("player"); }, 30000));
    // The fixture's `service` is null from here on, so the rest of the test goes through `inner`
    // or `voice`.
    auto *inner = service.release();
    bool speechStopped = false;
    SpeechAwareVoice voice(inner, [&speech, &speechStopped]() -> QCoro::Task<> {
        co_await speech.stop();
        // Set only after `stop()` has finished, so the flag tells whether the start was still held
        // up when the cancel came.
        speechStopped = true;
    });
    button.setService(&voice);
    // Read before the press, as the base for counting what reached the recorder.
    const qint64 generation = inner->generation();

    button.press();
    ASSERT_TRUE(button.starting());
    button.cancel();
    ASSERT_TRUE(spinUntil([&] { return button.status() == "Запись отменена. Черновик сохранён."; }, 10000));
    // Must come before any further waiting, since the flag turns true as soon as events are
    // processed long enough.
    EXPECT_FALSE(speechStopped) << "the cancel came while the reading still stopped";
    ASSERT_TRUE(spinUntil([&] { return speechStopped; }, 30000));
    EXPECT_TRUE(install.log().contains("player TERM"));
    EXPECT_FALSE(install.alive("player.pid"));
    // The start resumed when the reading had stopped: it must have given up there.
    EXPECT_EQ(inner->generation(), generation + 1) << "the recorder was started after the cancel";
    EXPECT_TRUE(idle());
    EXPECT_EQ(button.status(), "Запись отменена. Черновик сохранён.");

    // The next recording is the only capture there ever was.
    recordASecond();
    button.cancel();
    ASSERT_TRUE(spinUntil([&] { return idle(); }, 10000));
    // A single query for the default source covers both presses, so the cancelled one never got as
    // far as the microphone.
    EXPECT_EQ(sound.count("pactl", "get-default-source"), 1);
    EXPECT_FALSE(sound.parecRunning());
    EXPECT_TRUE(sound.folders().isEmpty());
    // The control belongs to the fixture and outlives the local `voice`, so it has to let go of it
    // before this function returns.
    button.setService(nullptr);
}

TEST_F(VoiceInputButtonTest, AMicrophoneThatIgnoresTheStopIsEndedAndTheRecordingRecognised)
{
    sound.set("SOUND_STANDIN_PAREC", "stubborn");
    asr.answerText(QStringLiteral("про кофе"));
    recordASecond();
    button.press();
    // A longer wait than in the other tests, because the process ignores the request to stop and
    // has to be ended by other means first.
    ASSERT_TRUE(spinUntil([&] { return idle(); }, 30000)) << button.error().toStdString();
    EXPECT_EQ(button.error(), "");
    EXPECT_EQ(text->property("text").toString(), "Сделай сайт про кофе");
    // The polite signal is sent once and not repeated, and what was captured up to then is still
    // recognised.
    EXPECT_EQ(sound.count("parec", "SIGTERM"), 1);
    EXPECT_FALSE(sound.parecRunning());
    EXPECT_TRUE(sound.folders().isEmpty());
}

TEST_F(VoiceInputButtonTest, RecognisedTextReachesTheFieldWithoutControlOrDirectionCharacters)
{
    // One right-to-left override would turn every later word of the task around.
    asr.answerText(QStringLiteral(" \u202Eпро\u0007 кофе\u2066\u200F\u009B "));
    recordASecond();
    button.press();
    ASSERT_TRUE(spinUntil([&] { return idle(); }, 10000));
    // The characters vanish without leaving a gap: the bell between "про" and the space adds no
    // second space, and the marks around the phrase do not keep its outer spaces from being
    // trimmed.
    EXPECT_EQ(text->property("text").toString(), "Сделай сайт про кофе");
}

// The control must not look idle while the service may still be capturing. The first part covers a
// stop that fails while the state still reports a recording, the second a control that shows
// nothing when it is left.
TEST(VoiceInputButtonScripted, NoCaptureGoesOnBehindAControlThatShowsNone)
{
    ScriptedService service;
    auto text = field(QStringLiteral("черновик"));
    VoiceInputButton button;
    button.setService(&service);
    button.setField(text.get());
    button.setEnabled(true);
    VoiceInputButton::Timing timing;
    timing.poll = 50ms;
    timing.cancelWait = 300ms;
    button.setTiming(timing);

    // A stop the microphone would not follow: the control goes on showing the recording,
    // with "Отмена", and polls it until it has ended.
    service.stateAnswer = Json::parse(R"({"recording":true,"seconds":4})");
    button.press();
    ASSERT_TRUE(spinUntil([&] { return button.recording(); }, 5000));
    service.stopFailure = std::make_exception_ptr(Failure(QStringLiteral("Микрофон не остановился вовремя")));
    button.press();
    ASSERT_TRUE(spinUntil([&] { return !button.recognising(); }, 5000));
    // The state still answers `recording: true`, so the failed stop returns the control to
    // recording instead of to idle.
    EXPECT_TRUE(button.recording());
    EXPECT_TRUE(button.cancelOffered());
    EXPECT_EQ(button.cancelText(), "Отмена");
    EXPECT_EQ(button.error(), "Микрофон не выключился. Нажмите «Отмена», чтобы остановить запись.");
    EXPECT_EQ(button.mainText(), "Остановить и распознать");
    // The recording now ends without the control's doing. Only a poll that went on after the
    // failed stop can notice it.
    service.stateAnswer = Json::parse(R"({"recording":false,"ready":true,"seconds":5,"reason":"Запись завершена. Можно распознать."})");
    ASSERT_TRUE(spinUntil([&] { return button.ready(); }, 5000)) << "the poll stopped with the failed stop";
    EXPECT_FALSE(button.recording());
    EXPECT_EQ(text->property("text").toString(), "черновик");

    // Leaving the screen cancels whatever the control began, whatever it shows by then.
    service.stateAnswer = Json::parse(R"({"recording":false,"ready":false})");
    // This stop fails while the state reports neither a recording nor a saved one, which leaves
    // the control with nothing to cancel on screen.
    service.stopFailure = std::make_exception_ptr(Failure(QStringLiteral("Запись не начата")));
    button.press();
    ASSERT_TRUE(spinUntil([&] { return !button.recognising(); }, 5000));
    ASSERT_FALSE(button.cancelOffered());
    button.dispose();
    // No waiting is needed: the scripted `cancel()` counts before its first suspension, so the
    // call made by `dispose()` is already in the number.
    EXPECT_EQ(service.cancels, 1);

    // A control that never began anything cancels nothing of the service it shares.
    VoiceInputButton unused;
    unused.setService(&service);
    unused.dispose();
    // Still 1. Cancelling on every `dispose()` would end a recording that another control had
    // begun on the same service.
    EXPECT_EQ(service.cancels, 1);
}
