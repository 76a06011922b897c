// The read-aloud menus against the real player over the speech stand-ins: when the
// studio reads its own agent's results, when the console reads a host's stamped reply,
// and how the choice is kept.
#include "agent/tessarycontroller.h"
#include "agent/tessaryproject.h"
#include "voice/localspeech.h"
#include "voice/remotespeechcontrols.h"
#include "voice/replyspeechpreference.h"
#include "voice/speechcontrols.h"
#include "voice/speechstamp.h"

#include "runsync.h"
#include "soundstandin.h"
#include "speech-standins/speechinstall.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Without a completion the message carries no stamp, which is enough for the studio's tests; the
// console's automatic reading is tested with stamped ones. The stamp is made from the completion
// and this exact text, so changing the text afterwards makes the two disagree.
Json reply(const QString &text, const QString &completion = {})
{
    Json message = Json::object();
    message["role"] = "assistant";
    message["text"] = toStd(text);
    message["speech_protocol"] = "reply-completion-v1";
    if (!completion.isEmpty())
        message["speech"] = SpeechStamp::forReply(completion, text).toJson();
    return message;
}

Json conversation(Json messages, bool busy = false)
{
    Json value = Json::object();
    value["messages"] = std::move(messages);
    value["busy"] = busy;
    return value;
}

// Runs quick toggles one after another without waiting for any, then waits for all.
template<typename Controls>
void toggleQuickly(Controls &controls, int times)
{
    // All the toggles are started before the first one is waited for. Waiting inside the first
    // loop would let each save finish alone, and the saves would never compete.
    std::vector<QCoro::Task<>> toggles;
    for (int i = 0; i < times; ++i)
        toggles.push_back(controls.doToggle());
    for (auto &toggle : toggles)
        runSync(std::move(toggle));
}

class ReadAloudTest : public ::testing::Test
{
protected:
    // The profile's name decides the folder that the preference files are written to: "studio" by
    // default, "control" for the console's tests.
    explicit ReadAloudTest(const QString &profileName = QStringLiteral("studio"))
        : install(LocalSpeech::voiceName(), profileName)
        , speech(install.profile)
    {
        speech.setStarter(install.starter());
        // A reply starts speaking the moment it is asked for, before any program runs,
        // so a reply not asked for shows here at once.
        QObject::connect(&speech, &LocalSpeech::changed, &speech, [this] {
            // Counts only the change from silent to speaking, as `changed` can also come while a
            // reply is being read: false, true, true, false adds one.
            says += !wasSpeaking && speech.speaking();
            wasSpeaking = speech.speaking();
        });
    }
    int engineRuns() const { return int(install.log().count(QStringLiteral("piper"))); }
    bool quietAfter(int runs)
    {
        // Both conditions are needed: speaking() is also false before a reply has begun, so the
        // engine's run has to be seen first.
        return spinUntil([&] { return engineRuns() >= runs && !speech.speaking(); }, 60000);
    }
    // The text given to the engine in its latest run; an earlier reply's text is no longer there.
    QByteArray spoken() const { return install.readStandin(QStringLiteral("input.txt")); }

    SpeechInstall install;
    LocalSpeech speech;
    int says = 0;
    bool wasSpeaking = false;
};

TEST(ReplySpeechPreferenceTest, OnlyARealFileSayingTrueCountsAsOn)
{
    const struct
    {
        const char *name;
        // A null array stands for a file that does not exist.
        QByteArray content;
        bool link;
        bool on;
    } cases[] = {
        {"missing", {}, false, false},
        {"on", R"({"auto":true})", false, true},
        {"off", R"({"auto":false})", false, false},
        {"not a boolean", R"({"auto":"true"})", false, false},
        {"not JSON", "{auto", false, false},
        {"a link to a file saying on", R"({"auto":true})", true, false},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        TempDir dir;
        // For the link row the content goes to another name, so the file says "on" and only the
        // link in its place makes the answer false.
        if (!entry.content.isNull())
            dir.write(entry.link ? QStringLiteral("elsewhere.json") : QStringLiteral("reply-speech.json"), entry.content);
        if (entry.link)
            QFile::link(dir.file(QStringLiteral("elsewhere.json")), dir.file(QStringLiteral("reply-speech.json")));
        EXPECT_EQ(ReplySpeechPreference(dir.path(), QStringLiteral("reply-speech.json")).load(), entry.on);
    }
}

class StudioSpeechTest : public ReadAloudTest
{
protected:
    StudioSpeechTest()
        : controller(install.profile)
        , controls(&controller, &speech)
    {
        // Two projects, so that a test can switch away from the selected one or complete a result
        // in the other.
        for (const char *id : {"project-a", "project-b"}) {
            auto project = std::make_shared<TessaryProject>();
            project->id = QString::fromUtf8(id);
            project->name = project->id;
            controller.projects.append(project);
        }
        controller.selectedId = QStringLiteral("project-a");
        controller.connected = true;
    }
    // A turn of `project` completes with `text`, as the controller reports it.
    void complete(const QString &text, const QString &project = QStringLiteral("project-a"))
    {
        // Text and project are set before the count and the notification, because the controls act
        // on the notification and must find the complete result by then.
        controller.lastResultText = text;
        controller.lastResultProjectId = project;
        ++controller.completedResults;
        controller.notifyListeners();
    }

    // Declared before `controls`, which holds a pointer to it, and so destroyed after it.
    TessaryController controller;
    SpeechControls controls;
};

TEST_F(StudioSpeechTest, ReadsEachCompletedResultOfTheSelectedProjectOnce)
{
    // The controls already exist at this point, so the saved choice has to be picked up after
    // their construction.
    install.data.write(QStringLiteral("studio/reply-speech.json"), R"({"auto":true})");
    // A result completed before the menu is shown counts as old: the single reading expected at
    // the end leaves no room for it.
    complete(QStringLiteral("Результат до показа"));
    controls.show();
    EXPECT_TRUE(controls.automatic());

    complete(QStringLiteral("Сайт готов"));
    ASSERT_TRUE(quietAfter(1));
    EXPECT_EQ(spoken(), QStringLiteral("Сайт готов").toUtf8());

    // Later notifications of the same count read nothing again.
    controller.notifyListeners();
    controller.notifyListeners();
    // The count rises here, but the result belongs to a project that is not selected.
    complete(QStringLiteral("Результат другого проекта"), QStringLiteral("project-b"));
    // `says` would show a wrongly requested reply at once, while the log confirms that no further
    // program was run.
    EXPECT_EQ(says, 1);
    EXPECT_EQ(engineRuns(), 1);
    EXPECT_EQ(install.log().count(QStringLiteral("player")), 1);
}

TEST_F(StudioSpeechTest, SwitchDisconnectOrNewTurnStopsReadingAndSkipsTheResultCountedWithIt)
{
    install.data.write(QStringLiteral("studio/reply-speech.json"), R"({"auto":true})");
    install.set("SPEECH_STANDIN_PLAYER", "hold");
    controls.show();
    // Each entry changes one piece of state without notifying, so the loop can put the change and
    // a new result into the same notification.
    const std::vector<std::function<void()>> interruptions = {
        [&] { controller.selectedId = QStringLiteral("project-b"); },
        [&] { controller.connected = false; },
        [&] { controller.busy = true; },
    };
    // Serves as the expected number of readings, started players and terminated players, since
    // each round adds exactly one of each.
    int played = 0;
    for (const auto &interrupt : interruptions) {
        // The state is restored and announced before the next result, which would otherwise arrive
        // together with a change and be skipped.
        controller.selectedId = QStringLiteral("project-a");
        controller.connected = true;
        controller.busy = false;
        controller.notifyListeners();
        complete(QStringLiteral("Ответ"));
        ASSERT_TRUE(spinUntil([&] { return install.log().count(QStringLiteral("player")) == played + 1; }, 60000));
        ++played;
        EXPECT_TRUE(controls.speaking());

        interrupt();
        controller.lastResultText = QStringLiteral("Посчитан вместе с переменой");
        // The controls learn of the interruption and of this result at once. The interruption has
        // to win: the running reply stops and the new one is not started.
        ++controller.completedResults;
        controller.notifyListeners();

        ASSERT_TRUE(spinUntil([&] {
            return !speech.speaking() && install.log().count(QStringLiteral("player TERM")) == played
                   && !install.alive(QStringLiteral("player.pid"));
        }, 60000));
        // Still one reading per round, so a skipped result is not made up for in a later round
        // either.
        EXPECT_EQ(says, played);
    }
}

TEST_F(StudioSpeechTest, ReadNowNeedsAReplyAndAnIdleAgent)
{
    controls.show();
    EXPECT_FALSE(controls.canRead());
    Json thanks = Json::object();
    thanks["role"] = "user";
    thanks["text"] = "Спасибо";
    // The last message is the person's, so the reply to read must be found by looking back past
    // it.
    controller.project()->messages = Json::array({reply(QStringLiteral("Первый")), thanks});
    EXPECT_TRUE(controls.canRead());
    // Set without a notification: canRead() has to go by the controller's present state, not by a
    // remembered one.
    controller.busy = true;
    EXPECT_FALSE(controls.canRead());
    controller.busy = false;

    // Nothing has switched automatic reading on here; reading on request does not depend on that
    // choice.
    controls.readReply();
    ASSERT_TRUE(quietAfter(1));
    EXPECT_EQ(spoken(), QStringLiteral("Первый").toUtf8());
    EXPECT_EQ(controls.note(), SpeechControls::ownNote());
}

TEST_F(StudioSpeechTest, SwitchingOnRightAfterAReplyDoesNotReadIt)
{
    controls.show();
    // Completed while reading is off, yet still taken as seen, so switching on later must not
    // bring it back.
    complete(QStringLiteral("Уже готово"));
    runSync(controls.doToggle());
    // Gives the controls, now switched on, another chance to read the old count.
    controller.notifyListeners();
    EXPECT_TRUE(controls.automatic());
    EXPECT_EQ(install.data.read(QStringLiteral("studio/reply-speech.json")), QByteArray(R"({"auto":true})"));
    EXPECT_EQ(says, 0);
}

TEST_F(StudioSpeechTest, FailedReadingShowsInPlaceOfTheNote)
{
    install.set("SPEECH_STANDIN_PIPER", "fail");
    controls.show();
    controller.project()->messages = Json::array({reply(QStringLiteral("Ответ"))});
    controls.readReply();
    ASSERT_TRUE(quietAfter(1));
    // Waited for separately, because quietAfter() looks only at the engine's log and at
    // speaking(), not at the error.
    ASSERT_TRUE(spinUntil([&] { return !speech.lastError().isEmpty(); }, 60000));
    EXPECT_EQ(controls.note(), LocalSpeech::failureText());
}

// Many toggles in a row, none waited for: the saves take turns through the one temporary
// sibling, none fails, and the file ends with the last choice, for its owner alone (also
// when an earlier version left it readable by everyone).
TEST_F(StudioSpeechTest, QuickTogglesSaveInTurnAndKeepTheLastChoice)
{
    install.data.write(QStringLiteral("studio/reply-speech.json"), QByteArray(R"({"auto":false})"));
    // Starts out readable by group and others, so the 0600 expected at the end proves that saving
    // narrows the rights instead of keeping them.
    QFile::setPermissions(install.data.file(QStringLiteral("studio/reply-speech.json")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    controls.show();
    // An odd number of toggles starting from "off" ends at "on"; a lost or reordered save would
    // leave the file disagreeing with the menu.
    toggleQuickly(controls, 7);

    EXPECT_TRUE(controls.automatic());
    EXPECT_EQ(install.data.read(QStringLiteral("studio/reply-speech.json")), QByteArray(R"({"auto":true})"));
    EXPECT_FALSE(install.data.exists(QStringLiteral("studio/reply-speech.json.tmp")));
    EXPECT_EQ(modeOf(install.data.file(QStringLiteral("studio/reply-speech.json"))), 0600);
}

class ConsoleSpeechTest : public ReadAloudTest
{
protected:
    ConsoleSpeechTest()
        : ReadAloudTest(QStringLiteral("control"))
    {
    }
    // Gives the controls the conversation before showing them, so whatever it already contains is
    // the starting point and not news. The result is owned by the test, which can then close and
    // reopen the console.
    std::unique_ptr<RemoteSpeechControls> open()
    {
        auto controls = std::make_unique<RemoteSpeechControls>(&speech, install.profile);
        controls->update(scope, shown, true);
        controls->show();
        return controls;
    }

    // Names the host, project and thread; a different value means a different conversation, even
    // when the messages are the same.
    QString scope = QStringLiteral("console/host-1/project-1/thread-1");
    Json shown = conversation(Json::array({reply(QStringLiteral("Старый ответ"), QStringLiteral("turn-1"))}));
};

TEST_F(ConsoleSpeechTest, ReadsEachStampedReplyOnceAcrossRefreshesAndRestarts)
{
    install.data.write(QStringLiteral("control/remote-reply-speech.json"), R"({"auto":true})");
    auto controls = open();
    controls->update(scope, shown, true);
    EXPECT_EQ(says, 0);   // the reply shown when it opened is never read

    shown = conversation(Json::array({reply(QStringLiteral("Старый ответ"), QStringLiteral("turn-1")),
                                      reply(QStringLiteral("Новый ответ"), QStringLiteral("turn-2"))}));
    // The same view arrives three times, as it does when a host is refreshed; the stamp must keep
    // the reply from being read again.
    for (int refresh = 0; refresh < 3; ++refresh)
        controls->update(scope, shown, true);
    ASSERT_TRUE(quietAfter(1));
    EXPECT_EQ(spoken(), QStringLiteral("Новый ответ").toUtf8());

    // The console opened again: the same reply is the first one it sees, so it is not read.
    controls->dispose();
    // The old controls are disposed first because open() builds the new ones before the assignment
    // destroys the old, and both use the same `speech`.
    controls = open();
    controls->update(scope, shown, true);
    EXPECT_EQ(says, 1);
    EXPECT_EQ(engineRuns(), 1);
}

TEST_F(ConsoleSpeechTest, NeverReadsAChangedPartialOrBusyReply)
{
    install.data.write(QStringLiteral("control/remote-reply-speech.json"), R"({"auto":true})");
    auto controls = open();
    Json changed = reply(QStringLiteral("Частичный ответ"), QStringLiteral("turn-2"));
    // The stamp was made for the shorter text, so it no longer fits what the message now says.
    changed["text"] = "Частичный ответ, дописанный позже";
    controls->update(scope, conversation(Json::array({changed})), true);
    // This stamp fits its text, but the conversation is still busy.
    controls->update(scope, conversation(Json::array({reply(QStringLiteral("Идёт работа"), QStringLiteral("turn-3"))}), true), true);
    // Stamp and idle state are both in order here; only the last argument, false, holds the
    // reading back.
    controls->update(scope, conversation(Json::array({reply(QStringLiteral("Без права"), QStringLiteral("turn-4"))})), false);
    // No waiting is needed, as a reply counts in `says` from the moment it is asked for.
    EXPECT_EQ(says, 0);
}

TEST_F(ConsoleSpeechTest, BusyHostOrAnotherConversationStopsTheReading)
{
    install.set("SPEECH_STANDIN_PLAYER", "hold");
    auto controls = open();
    // Asked for by hand: automatic reading is off, and the reply was already there when the
    // console opened.
    controls->readReply();
    ASSERT_TRUE(spinUntil([&] { return install.log().contains(QStringLiteral("player")); }, 60000));
    EXPECT_TRUE(controls->speaking());

    // Only the scope changes; the messages are identical, so the stop cannot come from a different
    // text.
    controls->update(QStringLiteral("console/host-2/project-1/thread-9"), shown, true);

    ASSERT_TRUE(spinUntil([&] {
        return !speech.speaking() && install.log().contains(QStringLiteral("player TERM")) && !install.alive(QStringLiteral("player.pid"));
    }, 60000));
}

TEST_F(ConsoleSpeechTest, SwitchingOnReadsOnlyRepliesThatComeAfter)
{
    auto controls = open();
    // No preference file exists yet, so this goes from "off" to "on" with "turn-1" already on
    // view.
    runSync(controls->doToggle());
    controls->update(scope, shown, true);
    EXPECT_EQ(says, 0);

    // The list has one message before and after, so the new reply has to be told by its stamp and
    // not by a longer list.
    shown = conversation(Json::array({reply(QStringLiteral("Следующий"), QStringLiteral("turn-2"))}));
    controls->update(scope, shown, true);
    ASSERT_TRUE(quietAfter(1));
    EXPECT_EQ(spoken(), QStringLiteral("Следующий").toUtf8());
}

TEST_F(ConsoleSpeechTest, PreferenceThatIsALinkIsNeverWrittenThrough)
{
    install.data.write(QStringLiteral("elsewhere.json"), R"({"auto":false})");
    QFile::link(install.data.file(QStringLiteral("elsewhere.json")), install.data.file(QStringLiteral("control/remote-reply-speech.json")));
    auto controls = open();

    runSync(controls->doToggle());

    // The choice falls back to "off" when it cannot be saved, so the menu does not show something
    // the disk does not hold.
    EXPECT_FALSE(controls->automatic());
    EXPECT_EQ(install.data.read(QStringLiteral("elsewhere.json")), QByteArray(R"({"auto":false})"));
}

TEST_F(ConsoleSpeechTest, QuickTogglesSaveInTurnAndKeepTheLastChoice)
{
    auto controls = open();
    // Nine toggles from a missing file, which counts as "off", end at "on". Here the saves also
    // have to create the file, with owner-only rights from the start.
    toggleQuickly(*controls, 9);

    EXPECT_TRUE(controls->automatic());
    EXPECT_EQ(install.data.read(QStringLiteral("control/remote-reply-speech.json")), QByteArray(R"({"auto":true})"));
    EXPECT_FALSE(install.data.exists(QStringLiteral("control/remote-reply-speech.json.tmp")));
    EXPECT_EQ(modeOf(install.data.file(QStringLiteral("control/remote-reply-speech.json"))), 0600);
}

} // namespace
