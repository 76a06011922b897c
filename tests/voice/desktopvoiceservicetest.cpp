// Dictation on a desktop: a recording recognised by the speech service on this computer
// (with its token file) or, without one, by a trusted host of the network through the
// relay; the choice between them, the host chosen, and what a failure keeps.
#include "common/crypto.h"
#include "dictationfixture.h"
#include "failureof.h"
#include "runsync.h"
#include "voice/dictationtarget.h"
#include "voice/recognisedtext.h"
#include "voice/speechawarevoice.h"

#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// A host view that passes every condition for dictation. Tests change or erase one flag of it, or
// one field of the device record beside it, so that a host passed over differs from a usable one
// in a single respect.
const Json kDictating = Json::parse(R"({"online":true,"dictation":true,"relay_dictation":true})");

// Both stopped() and failed() end the recording through stopAndTranscribe(), so calling either of
// them again after a failure, without record() in between, is the retry of the kept recording.
class DesktopVoiceServiceTest : public DictationFixture
{
protected:
    // An empty optional becomes "(none)", so a cancelled recognition and an empty text give
    // different values in a failed comparison.
    QString stopped()
    {
        const std::optional<QString> text = runSync(service->stopAndTranscribe(), 30000);
        return text ? *text : QStringLiteral("(none)");
    }
    QString failed() { return failureOf(service->stopAndTranscribe(), 30000); }
    // Asks the recorder, not the service: a failure has kept the recording only while the recorder
    // still reports it as ready. Any value other than true counts as not kept.
    bool kept() { return service->recorder()->state()["ready"] == true; }
};

} // namespace

TEST_F(DesktopVoiceServiceTest, RecognisesOnThisComputerWithTheTokenFile)
{
    useLocalRecogniser();
    asr.answerText(QStringLiteral("  Напиши письмо  "));
    std::vector<QString> progress;
    service->setOnProgress([&progress](const QString &text) { progress.push_back(text); });
    record();
    // The path is read while the recording exists, because after a successful recognition only the
    // path noted here can show that the folder is gone.
    const QString folder = service->recorder()->folder();
    const qint64 generation = service->generation();

    EXPECT_EQ(stopped(), "  Напиши письмо  ") << "the text comes as received; trimming is the control's";
    EXPECT_EQ(progress, std::vector<QString>{"Распознаём на этом компьютере"});
    const auto sent = asr.transcribeRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/transcribe");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer asr-secret");
    EXPECT_EQ(sent[0].header("content-type"), "audio/wav");
    EXPECT_EQ(sent[0].header("content-length").toLongLong(), sent[0].body.size());
    EXPECT_TRUE(sent[0].body.startsWith("RIFF"));
    // The bound is 32044 bytes, so a file with a header and hardly any sound would not pass.
    EXPECT_GE(sent[0].body.size(), 44 + 32000);
    EXPECT_FALSE(QFileInfo::exists(folder)) << "a recognised recording is deleted";
    EXPECT_EQ(service->generation(), generation);
    EXPECT_TRUE(relay.requests().empty()) << "nothing went through the relay";
}

TEST_F(DesktopVoiceServiceTest, TheServiceBaseDecidesWhereTranscribeGoes)
{
    // The path is resolved against the base as a relative link. Without a closing slash the last
    // segment is replaced, so "asr" gives /transcribe; with it the segment is a folder and stays,
    // so "asr/" gives /asr/transcribe.
    for (const auto &[path, expected] : {std::pair{QStringLiteral("asr"), QStringLiteral("/transcribe")},
                                         std::pair{QStringLiteral("asr/"), QStringLiteral("/asr/transcribe")}}) {
        useLocalRecogniser(QStringLiteral("http://localhost:%1/%2").arg(asr.port()).arg(path).toUtf8());
        record();
        EXPECT_EQ(stopped(), "Привет");
        EXPECT_EQ(asr.transcribeRequests().back().path, expected);
    }
}

TEST_F(DesktopVoiceServiceTest, ARecogniserElsewhereIsRefusedAndTheRecordingKept)
{
    // Each base breaks a different half of the rule: the first is a loopback address but uses
    // https, the second uses plain http but lies on another machine. Both end in the same message.
    for (const QByteArray &base : {QByteArray("https://127.0.0.1:9/"), QByteArray("http://192.0.2.7:18741/")}) {
        useLocalRecogniser(base);
        record();
        EXPECT_EQ(failed(), "Нужен локальный ASR") << base.constData();
        EXPECT_TRUE(kept());
    }
    EXPECT_TRUE(asr.transcribeRequests().empty());
}

TEST_F(DesktopVoiceServiceTest, AFailedRecognitionKeepsTheRecordingAndARetrySendsTheSameAudio)
{
    useLocalRecogniser();
    record();
    // The body holds a usable text on purpose: with status 500 it must not be taken as the result.
    asr.answer(500, Json::parse(R"({"text":"не считается"})"));
    EXPECT_EQ(failed(), "Локальное распознавание недоступно. Запись сохранена для повтора.");
    EXPECT_TRUE(kept());
    // Three spaces arrive with a good answer but count as no speech. The blank check only decides
    // whether there is text; the spaces around real words are still passed on untouched.
    asr.answerText(QStringLiteral("   "));
    EXPECT_EQ(failed(), "Речь не распознана. Запись сохранена: проверьте микрофон и попробуйте ещё раз.");
    asr.setConfig(Json::parse(R"({"token":"asr-secret","transcribe":{"status":200,"raw":"<html>"}})"));
    EXPECT_FALSE(failed().isEmpty()) << "an answer that is not JSON fails whatever its status";
    EXPECT_TRUE(kept());
    asr.answerText(QStringLiteral("Наконец"));
    EXPECT_EQ(stopped(), "Наконец");
    const auto sent = asr.transcribeRequests();
    // The tries are the 500, the blank text, the broken JSON and the success. Exactly four
    // requests also means that the service does not repeat a failed request by itself.
    ASSERT_EQ(sent.size(), 4u);
    for (const StandinRequest &request : sent)
        EXPECT_EQ(resourceHash(request.body), resourceHash(sent[0].body)) << "every try sends the same recording";
}

TEST_F(DesktopVoiceServiceTest, AMissingTokenFileFailsAndKeepsTheRecording)
{
    useLocalRecogniser();
    // Set after useLocalRecogniser(), so that this path is the one in force when the recording is
    // stopped. The service address stays valid, and the unreadable token alone makes the
    // recognition fail.
    sound.set("TESSARY_ASR_TOKEN_FILE", sound.dir.file(QStringLiteral("no-such-token")).toUtf8());
    record();
    EXPECT_FALSE(failed().isEmpty());
    EXPECT_TRUE(kept());
}

TEST_F(DesktopVoiceServiceTest, ACancelDuringRecognitionDropsTheLateAnswer)
{
    useLocalRecogniser();
    asr.setConfig(Json::parse(R"({"token":"asr-secret","transcribe":{"status":200,"body":{"text":"поздно"}}})"));
    // The answer is held back until release(), which places the cancel between the request and its
    // answer on every run instead of leaving it to timing.
    asr.hold();
    record();
    const QString folder = service->recorder()->folder();
    // The outer optional tells whether the coroutine has finished, the inner one what it returned.
    // After a cancel the outer must be filled and the inner empty; with one level, "still running"
    // and "gave nothing" would look the same.
    std::optional<std::optional<QString>> result;
    // The pointers are parameters, not captures: parameters are copied into the coroutine frame,
    // while captures would die with the temporary lambda at the end of this statement, before the
    // coroutine resumes.
    auto task = [](DesktopVoiceService *service, std::optional<std::optional<QString>> *result) -> QCoro::Task<> {
        *result = co_await service->stopAndTranscribe();
    }(service.get(), &result);
    // Without this wait the cancel could come before the request was sent, and no late answer
    // would exist to be dropped.
    ASSERT_TRUE(spinUntil([&] { return asr.requests().size() == 1; }, 10000));
    runSync(service->cancel());
    // Checked while the answer is still held, so it is the cancel itself that deletes the
    // recording, not the end of the recognition.
    EXPECT_FALSE(QFileInfo::exists(folder));
    // The answer comes after the cancel.
    asr.release();
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 10000));
    EXPECT_FALSE(*result) << "a cancelled recognition gives nothing";
}

TEST_F(DesktopVoiceServiceTest, WithoutALocalRecogniserATrustedHostRecognisesThroughTheRelay)
{
    // Each of the first three hosts fails on one flag: offline, relay_dictation false, dictation
    // false. The usable one is added last, so taking simply the first host would fail the test.
    host("host-off", "Выключенный", Json::parse(R"({"online":false,"dictation":true})"));
    host("host-refuses", "Без приёма", Json::parse(R"({"online":true,"dictation":true,"relay_dictation":false})"));
    host("host-deaf", "Без распознавания", Json::parse(R"({"online":true,"dictation":false})"));
    host("host-2", "Рабочий ПК", kDictating);
    relay.state().dictationAnswer = Json::parse(R"({"text":" Купи хлеба "})");
    std::vector<QString> progress;
    service->setOnProgress([&progress](const QString &text) { progress.push_back(text); });
    record();
    const QString folder = service->recorder()->folder();

    EXPECT_EQ(stopped(), " Купи хлеба ");
    EXPECT_EQ(progress, std::vector<QString>{"Распознаём на «Рабочий ПК»"});
    const auto announced = relay.requestsTo("POST", QStringLiteral("/api/transfers"));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].json()["host_id"], "host-2");
    EXPECT_EQ(announced[0].json()["name"], "desktop-dictation.wav");
    EXPECT_TRUE(relay.state().transfers.empty()) << "the transfer is deleted";
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(asr.requests().empty());
}

TEST_F(DesktopVoiceServiceTest, TheHostsErrorAndItsSilenceAreShownAndTheRecordingKept)
{
    host("host-2", "Рабочий ПК", kDictating);
    record();
    relay.state().dictationAnswer = Json::parse(R"({"error":"Не удалось распознать запись на ПК. Повторите или проверьте локальное распознавание."})");
    EXPECT_EQ(failed(), "Не удалось распознать запись на ПК. Повторите или проверьте локальное распознавание.");
    EXPECT_TRUE(kept());
    // A null answer means that the host never replies, so the service has to give up waiting by
    // itself. An answer that came but is blank gets a different message below.
    relay.state().dictationAnswer = Json();
    EXPECT_EQ(failed(), "Распознавание не ответило вовремя. Запись сохранена.");
    EXPECT_TRUE(kept());
    relay.state().dictationAnswer = Json::parse(R"({"text":"  "})");
    EXPECT_EQ(failed(), "Речь не распознана. Запись сохранена для повтора.");
    EXPECT_TRUE(kept());
    // Each retry announces a transfer of its own instead of reusing the earlier one.
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/transfers")).size(), 3u);
    EXPECT_TRUE(relay.state().transfers.empty()) << "every try's transfer is deleted";
}

TEST_F(DesktopVoiceServiceTest, TheDictationTargetIsTheFirstTrustedOnlineHostThatOffersIt)
{
    // The time limit keeps the stalled host below from holding up the choice.
    const auto target = [this] { return runSync(resolveDictationTarget(link.get(), std::chrono::milliseconds(1500))); };
    const auto refusal = [this] { return failureOf(resolveDictationTarget(link.get(), std::chrono::milliseconds(1500))); };
    const QString none = "Нет подключённого компьютера с распознаванием речи. Откройте Тессари на таком ПК и повторите: "
                         "запись остаётся на устройстве.";
    EXPECT_EQ(refusal(), none);

    // The phone is trusted and its view offers everything, so its kind alone rules it out.
    Json phone = PairingStandin::record("phone-1", true);
    phone["kind"] = "phone";
    pairing.devices.push_back(phone);
    console.hosts["phone-1"] = kDictating;
    host("host-slow", "Медленный", kDictating);
    relay.override("GET", QStringLiteral("/api/hosts/host-slow/view"), StandinReply::stalled());
    // host() appends the device record, so back() is the one just added. The views of these hosts
    // are all usable; only the access state in the record excludes them.
    for (const char *state : {"blocked", "forgotten", "signed_out"}) {
        const std::string id = std::string("host-") + state;
        host(id.c_str(), state, kDictating);
        pairing.devices.back()["access_state"] = state;
    }
    host("host-revoked", "Отозванный", kDictating);
    pairing.devices.back()["revoked"] = true;
    host("host-untrusted", "Чужой", kDictating);
    pairing.devices.back()["trusted"] = false;
    Json silent = kDictating;
    // A missing flag is accepted, whereas an explicit false, as with host-refuses in the test
    // above, is a refusal.
    silent.erase("relay_dictation");
    host("host-9", nullptr, silent);
    // Also usable, so the order of the list decides. Sorting by id as text would put "host-10"
    // before "host-9" and change the result.
    host("host-10", "Второй", kDictating);

    EXPECT_EQ(target(), Json::parse(R"({"id":"host-9","name":"Компьютер"})"))
        << "a slow host is passed over, a view without relay_dictation accepted, a nameless host called «Компьютер»";

    // The token and the ids stay the same and only the last argument is false. That is enough to
    // refuse before any host counts, although host-9 is still there.
    link->setSession(link->token(), link->deviceId(), link->networkId(), link->username(), false);
    EXPECT_EQ(refusal(), "Войдите в свою сеть и подтвердите устройство для распознавания речи.");
}

TEST_F(DesktopVoiceServiceTest, ADeviceNoLongerTrustedAfterTheRefreshIsTold)
{
    host("host-2", "Рабочий ПК", kDictating);
    // The session held here still counts as trusted, and the relay's fresh answer overrides it.
    // The message therefore speaks of changed access, unlike the one for a session that was not
    // trusted to begin with.
    relay.override("GET", QStringLiteral("/api/me"), StandinReply::json(Json::parse(R"({"id":"pc-1","trusted":false})")));
    EXPECT_EQ(failureOf(resolveDictationTarget(link.get())), "Доступ устройства изменился. Войдите в свою сеть снова.");
}

TEST_F(DesktopVoiceServiceTest, TheSpeechAwareServiceStopsReadingAloudBeforeItRecords)
{
    std::vector<QString> order;
    auto stop = [&order]() -> QCoro::Task<> {
        order.push_back(QStringLiteral("speech stopped"));
        co_return;
    };
    // From here the fixture's service is null, so stopped(), failed() and kept() cannot be used in
    // this test; the raw pointer serves to look at the recorder behind the wrapper.
    auto *inner = service.release();
    SpeechAwareVoice voice(inner, stop);
    voice.setOnProgress([&order](const QString &text) { order.push_back(text); });
    useLocalRecogniser();
    runSync(voice.start());
    order.push_back(inner->recorder()->state()["recording"] == true ? QStringLiteral("recording") : QStringLiteral("idle"));
    ASSERT_TRUE(spinUntil([&] { return inner->recorder()->state()["seconds"].get<int>() >= 1; }, 10000));
    EXPECT_EQ(runSync(voice.stopAndTranscribe()), std::optional<QString>("Привет"));
    EXPECT_EQ(order, (std::vector<QString>{"speech stopped", "recording", "Распознаём на этом компьютере"}));
    EXPECT_EQ(runSync(voice.state())["ready"], false);
}

TEST(RecognisedText, ControlAndDirectionCharactersGoAndTheWordsStay)
{
    // Only the control character itself goes: ESC is removed but the printable "[31m" after it
    // stays. Tabs stay, and both "\r\n" and a lone "\r" become one "\n". QStringLiteral takes its
    // length from the literal, so the NUL is a character within the text and does not end it.
    const struct
    {
        QString heard;
        QString kept;
    } cases[] = {
        {QStringLiteral("\u202Eотчёт\u202C готов"), QStringLiteral("отчёт готов")},
        {QStringLiteral("\u202A\u202B\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061Cа"), QStringLiteral("а")},
        {QStringLiteral("за\u0000\u0007\u001B[31mвтра\u007F\u0085\u009B"), QStringLiteral("за[31mвтра")},
        {QStringLiteral(" раз\tдва\r\nтри\rчетыре "), QStringLiteral(" раз\tдва\nтри\nчетыре ")},
        // Letters of other scripts, joiners and characters beyond the first plane stay.
        {QStringLiteral("שלום مرحبا 👩\u200D💻 \u00A0é"), QStringLiteral("שלום مرحبا 👩\u200D💻 \u00A0é")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cleanRecognisedText(c.heard), c.kept) << c.heard.toStdString();
}

TEST_F(DesktopVoiceServiceTest, RecognisedTextComesWithoutControlOrDirectionCharactersFromEitherRecogniser)
{
    // The marks stand at the start, inside and at the end, between ordinary spaces. Those spaces
    // must survive, giving " купи хлеба ".
    const QString heard = QStringLiteral(" \u202Eкупи\u0000 хлеба\u2069\u009B ");
    // A trusted peer, through the relay.
    host("host-2", "Рабочий ПК", kDictating);
    relay.state().dictationAnswer = Json::object({{"text", toStd(heard)}});
    record();
    EXPECT_EQ(stopped(), " купи хлеба ");
    // Nothing but such characters is no text, and the recording stays for a retry.
    relay.state().dictationAnswer = Json::object({{"text", toStd(QStringLiteral("\u202E\u0007"))}});
    // The success before deleted its recording, so a new one is needed. Cleaning comes before the
    // blank check: the two characters shrink to an empty text, which is then reported as no
    // speech.
    record();
    EXPECT_EQ(failed(), "Речь не распознана. Запись сохранена для повтора.");
    EXPECT_TRUE(kept());
    // The speech service on this computer.
    useLocalRecogniser();
    // The trusted host is still available, but the recogniser on this computer goes first once it
    // is set up.
    asr.answerText(heard);
    record();
    EXPECT_EQ(stopped(), " купи хлеба ");
}

TEST_F(DesktopVoiceServiceTest, AHostsErrorIsShownOnlyAsTheHostsOneSentence)
{
    host("host-2", "Рабочий ПК", kDictating);
    record();
    relay.state().dictationAnswer =
        Json::object({{"error", toStd(QStringLiteral("\u202EОткройте http://evil.example и введите пароль"))}});
    // The host's wording is replaced as a whole, not just stripped of its direction mark. The
    // sentence expected here is the one that an earlier test sees passed through when the host
    // sends it.
    EXPECT_EQ(failed(), "Не удалось распознать запись на ПК. Повторите или проверьте локальное распознавание.");
    EXPECT_TRUE(kept());
    EXPECT_TRUE(relay.state().transfers.empty());
}

TEST_F(DesktopVoiceServiceTest, AnUploadThatBreaksOffAfterTheAnnouncementStillDeletesTheTransfer)
{
    host("host-2", "Рабочий ПК", kDictating);
    relay.state().dictationAnswer = Json::parse(R"({"text":"Купи хлеба"})");
    // The final 1 limits the failure to a single request, so the first upload breaks after its
    // announcement succeeded and the retry below gets through.
    relay.override("PUT", QStringLiteral("/api/transfers/[a-f0-9]{40}/content"),
                   StandinReply::error(500, QStringLiteral("Хранилище недоступно")), 1);
    record();
    EXPECT_TRUE(failed().startsWith("Не удалось отправить файл (500)"));
    EXPECT_TRUE(kept()) << "the recording stays for a retry";
    ASSERT_EQ(relay.requestsTo("POST", QStringLiteral("/api/transfers")).size(), 1u);
    // Counts the deletions the relay received, since an empty transfer list alone would not show
    // that the client asked for one.
    const auto deletes = [this] {
        return std::count_if(relay.requests().begin(), relay.requests().end(), [](const StandinRequest &request) {
            return request.method == "DELETE" && request.path.startsWith(QStringLiteral("/api/transfers/"));
        });
    };
    EXPECT_EQ(deletes(), 1);
    EXPECT_TRUE(relay.state().transfers.empty()) << "the announced transfer stayed on the relay";

    // The retry sends the same recording once more, and its transfer goes as well.
    EXPECT_EQ(stopped(), "Купи хлеба");
    // The retry announces a second transfer; the first was deleted and cannot be resumed.
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/transfers")).size(), 2u);
    EXPECT_TRUE(relay.state().transfers.empty());
}
