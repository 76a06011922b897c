// A host's intake on its timers against the stand-in relay and the stand-in speech
// service: received files and photos filed and confirmed once, a transfer that keeps
// failing holding back nothing, dictations claimed, recognised here and answered; and the
// desktop's side of relay dictation.
#include "asr-standin/asrstandin.h"
#include "common/crypto.h"
#include "relay/hostintake.h"
#include "relay/hostsession.h"
#include "relaytestfixture.h"
#include "scopedenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

// Uses lstat, so a symbolic link is reported as itself and not as its target. A missing path gives
// -1, which matches no expected mode. The mask drops the file type and keeps the nine permission
// bits.
int modeOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

// Only the opening signature matters to these tests; the rest is filler. The length 16 is given
// because the header contains zero bytes, which would otherwise end the string early. Each sample
// adds two bytes: wav(800) is 16 + 28 + 1600 = 1644 bytes.
QByteArray wav(int samples)
{
    QByteArray bytes("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    bytes += QByteArray(28, '\1');
    bytes += QByteArray(samples * 2, '\2');
    return bytes;
}

// The time taken is in milliseconds and is exactly the start of 1 May 2024 in UTC, which is why
// the archive folder is expected to be 2024-05. Read in a time zone west of UTC, the same moment
// would fall in April.
Json photoDescription()
{
    return Json::parse(R"({"originals":true,"taken":1714521600000,"media_id":5,"batch":"0123456789abcdef0123456789abcdef",)"
                       R"("original_name":"IMG_1.jpg","mime":"image/jpeg"})");
}

class HostIntakeTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        // The speech service starts first, because its address is needed for the environment set
        // just below.
        ASSERT_NE(asr.start(), 0);
        asr.setConfig(Json::parse(R"({"token":"asr-token-1"})"));
        // The blanks and the newline around the token are deliberate: the recogniser must receive
        // "Bearer asr-token-1" without them.
        temp.write(QStringLiteral("asr-token"), "  asr-token-1\n");
        url = std::make_unique<ScopedEnv>("TESSARY_ASR_URL", asr.base().toString().toUtf8());
        token = std::make_unique<ScopedEnv>("TESSARY_ASR_TOKEN_FILE", temp.file(QStringLiteral("asr-token")).toUtf8());
        startRelay(false);
        // The session's token is this host's: the dictations it claims are its own.
        relay.setDeviceId(QStringLiteral("host-1"));
        session = new HostSession(link.get(), controller.get());
        link->setHostSession(session);
        HostSession::Timing timing;
        timing.watchdog = 40ms;
        timing.second = 50ms;
        session->setTiming(timing);
        // Short intervals keep the tests quick. The longest retry is cut to 600 ms so that a
        // transfer put off after several failures is tried again well within the waits below.
        HostIntake::Timing intake;
        intake.files = 150ms;
        intake.dictations = 100ms;
        intake.longestRetry = 600ms;
        session->intake()->setTiming(intake);
    }

    // A failed ASSERT here leaves only this helper and not the calling test, so the test goes on
    // and its own checks fail too. The link's status is printed to show how far the connection
    // got.
    void connect()
    {
        session->enable();
        ASSERT_TRUE(spinUntil([&] { return session->connected(); }, 5000)) << link->status().toStdString();
    }

    // The file intake asks for the list of transfers in each pass, so the number of these requests
    // serves as the pass counter.
    int listings() const { return int(relay.requestsTo("GET", QStringLiteral("/api/transfers")).size()); }
    // Lets the file intake run `passes` more times.
    void passes(int passes)
    {
        const int before = listings();
        ASSERT_TRUE(spinUntil([&] { return listings() >= before + passes; }, 10000));
        // A listing marks the beginning of a pass, not its end; the extra time lets the last one
        // finish its work.
        spin(100);
    }
    // Counts the receipts and does not just look for one, so a second confirmation of the same
    // transfer shows up as 2. A receipt without an id is compared as null and matches no transfer.
    int receipts(const Json &item)
    {
        int found = 0;
        for (const Json &receipt : relay.state().receipts)
            found += receipt.value("id", Json()) == item["id"];
        return found;
    }
    // Every transfer has a folder of its own, named by its id, so two files with the same name do
    // not meet.
    QString received(const Json &item) const
    {
        return profile() + QStringLiteral("/received_files/") + fromStd(item["id"].get<std::string>()) + QLatin1Char('/')
               + fromStd(item["name"].get<std::string>());
    }
    // A dictation is two records under one id: the transfer that holds the audio, and a state that
    // starts as pending and is moved on by the host.
    Json dictation(const QByteArray &audio, const char *name = "desktop-dictation.wav")
    {
        Json item = relay.addTransfer(QString::fromLatin1(name), audio, Json::object({{"kind", "dictation"}}));
        relay.state().dictations[fromStd(item["id"].get<std::string>())] = Json::object({{"state", "pending"}});
        return item;
    }
    // Returns a copy, so call it again inside each wait to see progress. An id without a state
    // throws instead of creating an empty entry.
    Json dictationState(const Json &item)
    {
        return relay.state().dictations.at(fromStd(item["id"].get<std::string>()));
    }

    AsrStandin asr;
    // Kept as members so that the variables outlast SetUp and stay set while the session runs.
    std::unique_ptr<ScopedEnv> url;
    std::unique_ptr<ScopedEnv> token;
    HostSession *session = nullptr;
};

} // namespace

TEST_F(HostIntakeTest, FilesAndPhotosAddressedToThisHostAreFiledPrivatelyAndConfirmedOnce)
{
    const QByteArray picture = QByteArray("\xFF\xD8\xFF\xE0 a picture", 15);
    const Json file = relay.addTransfer(QStringLiteral("отчёт.pdf"), "the report");
    const Json photo = relay.addTransfer(QStringLiteral("IMG_1.jpg"), picture,
                                         Json::object({{"kind", "photo"}, {"photo", photoDescription()}}));
    // Two transfers the intake must leave alone: one goes the other way, to the phone, and one is
    // still being uploaded.
    const Json outgoing = relay.addTransfer(QStringLiteral("to-phone.txt"), "x", Json::object({{"direction", "to_phone"}}));
    const Json unfinished = relay.addTransfer(QStringLiteral("half.txt"), "y", Json::object({{"state", "uploading"}}));
    connect();
    ASSERT_TRUE(spinUntil([&] { return receipts(file) == 1 && receipts(photo) == 1; }, 10000));
    // Three further passes give the intake the chance to confirm something twice or to pick up the
    // other two, which makes the exact counts below meaningful.
    passes(3);

    EXPECT_EQ(receipts(file), 1) << "a file is confirmed once";
    EXPECT_EQ(receipts(photo), 1);
    EXPECT_EQ(receipts(outgoing), 0);
    EXPECT_EQ(receipts(unfinished), 0);
    EXPECT_EQ(relay.state().transfers.at(fromStd(file["id"].get<std::string>())).item["state"], "delivered");
    QFile stored(received(file));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), "the report");
    // Folders must be 0700 and the file 0600, so no other user of the machine can list or read
    // what was received.
    EXPECT_EQ(modeOf(profile() + "/received_files"), 0700);
    EXPECT_EQ(modeOf(QFileInfo(received(file)).absolutePath()), 0700);
    EXPECT_EQ(modeOf(received(file)), 0600);
    EXPECT_FALSE(QFileInfo::exists(received(outgoing)));

    // The photo is in the archive as well, under the month it was taken.
    const QString original = profile() + "/photo-library/originals/2024-05/" + resourceHash(picture) + ".jpg";
    EXPECT_TRUE(QFileInfo::exists(original));
    EXPECT_TRUE(QFileInfo::exists(profile() + "/photo-library/records/" + fromStd(photo["id"].get<std::string>()) + ".json"));
    EXPECT_EQ(link->fileError(), QString());
}

TEST_F(HostIntakeTest, ATransferThatKeepsFailingHoldsBackNothingAfterIt)
{
    // Its name is taken in its folder by another file, which is never overwritten.
    const Json stuck = relay.addTransfer(QStringLiteral("taken.txt"), "new content");
    // The folder is the one the intake would use for this very id, so the clash is certain. It has
    // to be in place before connect().
    QDir().mkpath(QFileInfo(received(stuck)).absolutePath());
    temp.write(QStringLiteral("data/studio/received_files/") + fromStd(stuck["id"].get<std::string>()) + "/taken.txt", "mine");
    // A photo whose record in the archive tells another story.
    const QByteArray picture("another picture");
    Json described = photoDescription();
    const Json conflicting = relay.addTransfer(QStringLiteral("IMG_2.jpg"), picture,
                                               Json::object({{"kind", "photo"}, {"photo", described}}));
    // One differing field, media_id 6 against 5, is enough for the stored record to contradict the
    // incoming photo.
    Json other = described;
    other["media_id"] = 6;
    QDir().mkpath(profile() + "/photo-library/records");
    temp.write(QStringLiteral("data/studio/photo-library/records/") + fromStd(conflicting["id"].get<std::string>()) + ".json",
               compactJsonBytes(Json::object({{"schema", 1}, {"source", other}})));
    // Added last, behind both transfers that cannot succeed.
    const Json later = relay.addTransfer(QStringLiteral("later.txt"), "after the stuck ones");
    connect();

    ASSERT_TRUE(spinUntil([&] { return receipts(later) == 1; }, 10000)) << "a stuck transfer held the next one back";
    // The pass that delivered it names its first failure once it has ended.
    ASSERT_TRUE(spinUntil([&] { return !link->fileError().isEmpty(); }, 10000));
    // Two transfers fail in the pass, but the line names the file, which was added before the
    // photo.
    EXPECT_EQ(link->fileError(), "Не удалось принять файл: Файл с таким именем уже существует. Он не перезаписан.");
    // More passes give the stuck transfers time to be retried. A retry must neither confirm them
    // nor touch the file that was there first.
    passes(6);
    EXPECT_EQ(receipts(later), 1) << "nothing is confirmed twice";
    EXPECT_EQ(receipts(stuck), 0);
    EXPECT_EQ(receipts(conflicting), 0);
    EXPECT_EQ(temp.read(QStringLiteral("data/studio/received_files/") + fromStd(stuck["id"].get<std::string>()) + "/taken.txt"),
              "mine");
    // Both stay ready on the relay, to be tried again, less and less often.
    EXPECT_EQ(relay.state().transfers.at(fromStd(stuck["id"].get<std::string>())).item["state"], "ready");
    EXPECT_FALSE(link->fileError().isEmpty());

    // Once the obstacles are gone they arrive, and the error line goes.
    QFile::remove(received(stuck));
    QFile::remove(profile() + "/photo-library/records/" + fromStd(conflicting["id"].get<std::string>()) + ".json");
    ASSERT_TRUE(spinUntil([&] { return receipts(stuck) == 1 && receipts(conflicting) == 1; }, 15000));
    ASSERT_TRUE(spinUntil([&] { return link->fileError().isEmpty(); }, 5000));
    EXPECT_EQ(receipts(later), 1);
}

TEST_F(HostIntakeTest, AReceivedFilesFolderThatIsALinkStopsTheIntake)
{
    QDir().mkpath(temp.file("elsewhere"));
    QDir().mkpath(profile());
    // The link points to a real, empty folder, so writing through it would succeed. The refusal
    // must come from the check itself, and the folder must still be empty at the end.
    ASSERT_TRUE(QFile::link(temp.file("elsewhere"), profile() + "/received_files"));
    const Json file = relay.addTransfer(QStringLiteral("a.txt"), "a");
    connect();
    ASSERT_TRUE(spinUntil([&] { return !link->fileError().isEmpty(); }, 10000));
    EXPECT_EQ(link->fileError(), "Не удалось принять файл: Папка получения не должна быть ссылкой");
    EXPECT_EQ(receipts(file), 0);
    EXPECT_TRUE(QDir(temp.file("elsewhere")).isEmpty());
}

TEST_F(HostIntakeTest, ADictationIsClaimedRecognisedHereAndAnsweredAndItsRecordingDeleted)
{
    // The delay of 700 ms keeps the recognition open long enough for a busy snapshot to be sent
    // and seen.
    asr.setConfig(Json::parse(R"({"token":"asr-token-1","transcribe":{"status":200,"body":{"text":"Привет, мир"},"delay_ms":700}})"));
    const QByteArray audio = wav(800);
    const Json item = dictation(audio);
    connect();
    // Dictation becomes available only after the speech service has been found usable, so this is
    // waited for and not assumed on connecting.
    ASSERT_TRUE(spinUntil([&] { return link->dictationAvailable(); }, 10000));
    // While it is recognised the host says so, busy.
    ASSERT_TRUE(spinUntil([&] {
        // Looks at the latest snapshot only; earlier ones, sent before the dictation was claimed,
        // do not count as busy.
        const auto snapshots = relay.bridgeMessagesOfType("snapshot");
        return !snapshots.empty() && snapshots.back()["busy"] == true;
    }, 10000));
    const Json busy = relay.bridgeMessagesOfType("snapshot").back();
    EXPECT_EQ(busy["phase"], "Распознаём голос на ПК");
    EXPECT_EQ(busy["dictation"], true);
    ASSERT_TRUE(spinUntil([&] { return dictationState(item)["state"] == "done"; }, 10000));
    EXPECT_EQ(dictationState(item)["text"], "Привет, мир");

    const auto sent = asr.transcribeRequests();
    ASSERT_EQ(sent.size(), 1u) << "a claimed dictation is recognised once";
    EXPECT_EQ(sent[0].path, "/transcribe");
    EXPECT_EQ(sent[0].header("content-type"), "audio/wav") << "a WAV recording goes as what it is";
    EXPECT_EQ(sent[0].header("authorization"), "Bearer asr-token-1");
    // The recording must arrive byte for byte, zero bytes included.
    EXPECT_EQ(sent[0].body, audio);
    EXPECT_EQ(relay.requestsTo("POST", "/api/dictations/" + fromStd(item["id"].get<std::string>()) + "/claim").size(), 1u);
    // The answer reaches the relay before the host has finished tidying up, so the folder is
    // checked only after transcribing() has ended.
    ASSERT_TRUE(spinUntil([&] { return !link->transcribing(); }, 5000));
    EXPECT_TRUE(QDir(profile() + "/voice_audio").isEmpty()) << "the recording is deleted";
    // An absent folder would also pass as empty. The mode check proves that the folder exists and
    // that only its contents are gone.
    EXPECT_EQ(modeOf(profile() + "/voice_audio"), 0700);
    ASSERT_TRUE(spinUntil([&] { return relay.bridgeMessagesOfType("snapshot").back()["busy"] == false; }, 5000));
}

TEST_F(HostIntakeTest, RecordingsGoToTheRecogniserAsTheirOwnType)
{
    struct Case
    {
        QByteArray audio;
        const char *type;
    };
    // The type is taken from the first bytes and not from the name, since all four recordings are
    // called voice.m4a. The MP4 mark "ftyp" stands after a four-byte length; the literal is split
    // there because the f would otherwise be read as part of the hex escape. Unknown content is
    // sent as audio/mp4.
    const std::vector<Case> cases = {{QByteArray("\0\0\0\x20" "ftypM4A  rest", 17), "audio/mp4"},
                                     {QByteArray("OggS\0\2 opus"), "audio/ogg"},
                                     {wav(10), "audio/wav"},
                                     {QByteArray("something else"), "audio/mp4"}};
    std::vector<Json> items;
    for (const Case &test : cases)
        items.push_back(dictation(test.audio, "voice.m4a"));
    connect();
    ASSERT_TRUE(spinUntil([&] { return asr.transcribeRequests().size() == cases.size(); }, 15000));
    for (size_t index = 0; index < cases.size(); ++index) {
        // Comparing by index also requires the recordings to be sent in the order in which they
        // were added.
        EXPECT_EQ(asr.transcribeRequests()[index].header("content-type"), cases[index].type) << index;
        EXPECT_EQ(asr.transcribeRequests()[index].body, cases[index].audio) << index;
    }
}

TEST_F(HostIntakeTest, AFailedRecognitionIsAnsweredWithTheFixedErrorAndTheRecordingGoes)
{
    // The service's own explanation must not reach the relay; the asker gets one fixed sentence
    // whatever went wrong here.
    asr.answer(500, Json::parse(R"({"detail":"модель не загружена"})"));
    const Json item = dictation(wav(100));
    connect();
    ASSERT_TRUE(spinUntil([&] { return dictationState(item)["state"] == "error"; }, 10000));
    EXPECT_EQ(dictationState(item)["error"],
              "Не удалось распознать запись на ПК. Повторите или проверьте локальное распознавание.");
    ASSERT_TRUE(spinUntil([&] { return !link->transcribing(); }, 5000));
    EXPECT_TRUE(QDir(profile() + "/voice_audio").isEmpty());
}

TEST_F(HostIntakeTest, NoSpeechServiceHereMeansNoDictationIsEverClaimed)
{
    struct Case
    {
        const char *what;
        QByteArray url;
        QByteArray health;
    };
    const std::vector<Case> cases = {
        {"https", "https://127.0.0.1:1/", R"({"ok":true,"local":true})"},
        {"another host", "http://192.0.2.1/", R"({"ok":true,"local":true})"},
        {"not local", "", R"({"ok":true,"local":false})"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        // Hides the fixture's setting for one round of the loop. It is set before connect(), so
        // the session meets it from the start.
        ScopedEnv base("TESSARY_ASR_URL", test.url.isEmpty() ? asr.base().toString().toUtf8() : test.url);
        asr.setConfig(Json::parse(R"({"token":"asr-token-1","health":{"body":)" + test.health.toStdString() + "}}"));
        const Json item = dictation(wav(10));
        connect();
        // Completed passes show that the session is alive and working, so the untouched dictation
        // is a decision and not a session that did nothing.
        passes(3);
        EXPECT_EQ(dictationState(item)["state"], "pending");
        EXPECT_FALSE(link->dictationAvailable());
        // The request log is not cleared between cases, so this covers the earlier rounds as well.
        EXPECT_TRUE(relay.requestsTo("GET", QStringLiteral("/api/dictations")).empty());
        ASSERT_FALSE(relay.bridgeMessagesOfType("snapshot").empty());
        EXPECT_EQ(relay.bridgeMessagesOfType("snapshot").back()["dictation"], false);
        // Ends the session and drops the pending dictation, so the next round connects afresh and
        // finds only its own.
        session->disable();
        relay.state().dictations.clear();
    }
    EXPECT_TRUE(asr.transcribeRequests().empty());
}

// The asking side of dictation. No host session is attached here: the test plays the host by
// changing the dictation's state on the relay.
class DesktopDictationTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(false);
        temp.write(QStringLiteral("recording.wav"), wav(400));
        // Short timings let a dictation that nobody answers run out within the test's own waits.
        link->setDictationTiming(50ms, 2000ms);
    }
    // The host's answer to the only dictation on the relay, once it has been sent.
    void hostAnswers(const Json &result)
    {
        // Stops here if no dictation appears in time, so the lines below do not read from an empty
        // map. The answer is merged key by key, leaving other fields of the state as they were.
        ASSERT_TRUE(spinUntil([&] { return !relay.state().dictations.empty(); }, 5000));
        Json &state = relay.state().dictations.begin()->second;
        for (const auto &[key, value] : result.items())
            state[key] = value;
    }
    // Counts over the whole log, so the number keeps growing within a test: three calls that each
    // clean up after themselves give 1, 2 and 3.
    int deletions() const
    {
        int found = 0;
        for (const StandinRequest &request : relay.requests())
            found += request.method == "DELETE" && request.path.startsWith(QLatin1String("/api/transfers/"));
        return found;
    }
};

TEST_F(DesktopDictationTest, TheHostsTranscriptComesBackAndTheTransferIsDeletedOnce)
{
    bool waiting = true;
    QString text;
    bool done = false;
    // The call has to run beside the test, which answers it in the meantime. The lambda captures
    // nothing and takes parameters instead: those are copied into the coroutine and stay valid
    // while it is suspended, whereas captures would go with the temporary lambda. The pointers
    // refer to locals of the test, which waits for done before it leaves.
    auto task = [](NetworkLink *link, QString file, bool *waiting, QString *text, bool *done) -> QCoro::Task<> {
        const std::function<bool()> asking = [waiting] { return *waiting; };
        const QString host = QStringLiteral("host-9");
        // An empty result becomes "(none)", so it cannot be mistaken for an empty transcript.
        const std::optional<QString> result = co_await link->transcribeDesktopAudio(file, host, asking);
        *text = result.value_or(QStringLiteral("(none)"));
        *done = true;
    }(link.get(), temp.file("recording.wav"), &waiting, &text, &done);
    hostAnswers(Json::parse(R"({"state":"done","text":"  Купи хлеба "})"));
    ASSERT_TRUE(spinUntil([&] { return done; }, 5000));
    EXPECT_EQ(text, "  Купи хлеба ") << "the text comes as the host gave it";
    const auto announced = relay.requestsTo("POST", "/api/transfers");
    ASSERT_EQ(announced.size(), 1u);
    const Json body = announced[0].json();
    EXPECT_EQ(body["name"], "desktop-dictation.wav");
    EXPECT_EQ(body["kind"], "dictation");
    EXPECT_EQ(body["direction"], "to_host");
    EXPECT_EQ(body["host_id"], "host-9");
    EXPECT_EQ(deletions(), 1);
    EXPECT_TRUE(relay.state().transfers.empty());
}

TEST_F(DesktopDictationTest, AHostsErrorATimeOutAndACallerWhoStoppedWaiting)
{
    const QString file = temp.file("recording.wav");
    // The host refuses the dictation as soon as it is on the relay.
    QTimer refusing;
    refusing.setInterval(10);
    // The call below occupies the test until it ends, so the refusal has to come from a timer
    // running in the same event loop. It stops after one answer, which leaves the second call
    // without a host and lets it time out.
    QObject::connect(&refusing, &QTimer::timeout, [this, &refusing] {
        if (relay.state().dictations.empty())
            return;
        relay.state().dictations.begin()->second = Json::parse(R"({"state":"error","error":"Микрофон телефона выключен"})");
        refusing.stop();
    });
    refusing.start();
    // What a host writes is not shown as it stands: only the sentence hosts report with.
    EXPECT_EQ(failureOf(link->transcribeDesktopAudio(file, QStringLiteral("host-9"), [] { return true; })),
              "Не удалось распознать запись на ПК. Повторите или проверьте локальное распознавание.");
    EXPECT_EQ(deletions(), 1);

    // The relay's copy is deleted after a time-out too, while the local recording stays: the next
    // call sends the same file again.
    EXPECT_EQ(failureOf(link->transcribeDesktopAudio(file, QStringLiteral("host-9"), [] { return true; })),
              "Распознавание не ответило вовремя. Запись сохранена.");
    EXPECT_EQ(deletions(), 2);

    // The question is answered yes twice and no the third time. Giving up in this way is no error:
    // the result is simply empty, and the transfer is still removed from the relay.
    int asked = 0;
    const std::optional<QString> none = runSync(
        link->transcribeDesktopAudio(file, QStringLiteral("host-9"), [&asked] { return ++asked < 3; }));
    EXPECT_FALSE(none);
    EXPECT_EQ(deletions(), 3);
    EXPECT_TRUE(relay.state().transfers.empty());
}
