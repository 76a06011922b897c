#include "voice/localspeech.h"

#include "runsync.h"
#include "speech-standins/speechinstall.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tessary;
using namespace tessary::test;

namespace {

class LocalSpeechTest : public ::testing::Test
{
protected:
    // The profile comes from `install`, so that member has to be declared, and thereby
    // constructed, before `speech`.
    LocalSpeechTest()
        : install(LocalSpeech::voiceName())
        , speech(install.profile)
    {
        speech.setStarter(install.starter());
        // `sawSpeaking` latches: once say() has been waited for, speaking() is false again, and
        // without the latch a test could not tell that it had ever been true.
        QObject::connect(&speech, &LocalSpeech::changed, &speech, [this] {
            ++notifications;
            sawSpeaking = sawSpeaking || speech.speaking();
        });
    }

    // Starts a reply without waiting for it; `done` says when it has finished.
    void begin(const QString &reply, bool &done)
    {
        // Cleared before the coroutine starts, because a reply that finishes without suspending
        // sets it to true inside the call below.
        done = false;
        // The lambda takes parameters instead of capturing: parameters are copied into the
        // coroutine's frame, while captures would die with the temporary lambda at the end of this
        // statement. `done` is kept as a pointer, so the caller's flag must live until the reply
        // has finished.
        [](LocalSpeech *speech, QString reply, bool *done) -> QCoro::Task<> {
            co_await speech->say(reply);
            *done = true;
        }(&speech, reply, &done);
    }
    // Compares whole log entries, so "player" does not match "player TERM".
    bool logged(const QString &line) const { return install.log().contains(line); }
    // Waits until the stand-in has written `line` as often as `times`.
    bool waitForLog(const QString &line, int times = 1)
    {
        // Entries that are already there count too, so a test waiting for a second run has to ask
        // for two. False means that the time ran out, which callers turn into a failed assertion.
        return spinUntil([&] { return install.log().count(line) >= times; }, 60000);
    }

    SpeechInstall install;
    LocalSpeech speech;
    int notifications = 0;
    bool sawSpeaking = false;
};

TEST_F(LocalSpeechTest, ReplyIsSynthesisedFromItsPlainTextThenPlayedAndItsFolderRemoved)
{
    // One reply with bold text, a link and fenced code, waited for to the end, so everything below
    // looks at what is left afterwards.
    runSync(speech.say(QStringLiteral("**Готово**: смотрите [отчёт](https://example.org/r) ```rm -rf /```")));

    // The closing asterisks turn into a space, which is why one stands before the colon; the link
    // leaves its label and the fenced code leaves nothing.
    EXPECT_EQ(install.readStandin(QStringLiteral("input.txt")), QStringLiteral("Готово : смотрите отчёт").toUtf8());
    const QStringList arguments = QString::fromUtf8(install.readStandin(QStringLiteral("player.args"))).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(arguments.size(), 3);
    EXPECT_EQ(arguments[0], QStringLiteral("--client-name=VELMIRAN"));
    EXPECT_EQ(arguments[1], QStringLiteral("--volume=48000"));
    EXPECT_TRUE(arguments[2].startsWith(install.profile + QStringLiteral("/tts-audio/reply-"))) << arguments[2].toStdString();
    EXPECT_TRUE(arguments[2].endsWith(QStringLiteral("/speech.wav")));
    // Checked on the copy the player left, as the reply's own file is gone by now. A WAVE file has
    // "RIFF" at bytes 0 to 3, a length at 4 to 7 and "WAVE" at 8 to 11.
    const QByteArray played = install.readStandin(QStringLiteral("played.wav"));
    EXPECT_TRUE(played.startsWith("RIFF") && played.mid(8, 4) == "WAVE");
    // Comparing the whole list proves the order as well, and that each program ran just once.
    EXPECT_EQ(install.log(), QStringList({QStringLiteral("piper"), QStringLiteral("player")}));
    EXPECT_TRUE(install.replyFolders().isEmpty());
    // Looks at the very folder the player was given, independently of how replyFolders() finds its
    // entries.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(arguments[2]).path()));
    EXPECT_TRUE(sawSpeaking);
    EXPECT_FALSE(speech.speaking());
    EXPECT_FALSE(speech.lastErrorValue().has_value());
}

TEST(LocalSpeechText, ReducesMarkdownToSpeakableText)
{
    // Some rows pin down less obvious choices: an image goes together with its label while a link
    // keeps it, a run of control characters becomes one space, and two code blocks are cut
    // separately so that the word between them survives.
    const struct
    {
        QString reply;
        QString spoken;
    } cases[] = {
        {QStringLiteral("```\nprint(1)\n```"), QString()},
        {QStringLiteral("Смотрите [документацию](https://docs.example/x) и ![схема](a.png)"), QStringLiteral("Смотрите документацию и")},
        {QStringLiteral("Адрес https://example.org/a?b=1 и <b>тег</b>"), QStringLiteral("Адрес и тег")},
        {QStringLiteral("Это **важно** и `код` # > |"), QStringLiteral("Это важно и код")},
        {QStringLiteral("до\x01\x7fпосле\tи\nещё"), QStringLiteral("до после и ещё")},
        {QStringLiteral("Два ```a``` блока ```b```"), QStringLiteral("Два блока")},
    };
    for (const auto &entry : cases)
        EXPECT_EQ(LocalSpeech::speechText(entry.reply), entry.spoken) << entry.reply.toStdString();

    // The limit counts the reply's own characters: of 6000, the first 5000 stay and the closing
    // sentence is added on top, so the result is longer than 5000.
    const QString spoken = LocalSpeech::speechText(QString(6000, QLatin1Char('a')));
    EXPECT_EQ(spoken, QString(5000, QLatin1Char('a')) + QStringLiteral(". Длинный ответ сокращён для озвучивания."));
}

TEST_F(LocalSpeechTest, ReplyWithoutPlainTextStartsNothing)
{
    // A reply of code alone reduces to an empty text. It must be turned down before the audio
    // folder is made and before speaking() is ever reported as true.
    runSync(speech.say(QStringLiteral("```bash\nls\n```")));

    EXPECT_EQ(speech.lastError(), LocalSpeech::emptyText());
    EXPECT_TRUE(install.log().isEmpty());
    EXPECT_FALSE(sawSpeaking);
    EXPECT_FALSE(QFileInfo::exists(install.profile + QStringLiteral("/tts-audio")));
}

// Every refusal and failure of one reply: what the person reads, and how far it got.
TEST(LocalSpeechFailures, EachEndsInItsShownTextAndLeavesNoAudio)
{
    const QString voice = LocalSpeech::voiceName();
    // `ran` is the complete expected log: an empty list means the reply was refused before any
    // program started, {"piper"} that it ended with the engine.
    const struct
    {
        const char *name;
        std::function<void(SpeechInstall &)> arrange;
        QString shown;
        QStringList ran;
    } cases[] = {
        {"engine fails", [](SpeechInstall &i) { i.set("SPEECH_STANDIN_PIPER", "fail"); }, LocalSpeech::failureText(), {"piper"}},
        {"engine writes no WAVE", [](SpeechInstall &i) { i.set("SPEECH_STANDIN_PIPER", "junk"); }, LocalSpeech::failureText(), {"piper"}},
        {"player fails", [](SpeechInstall &i) { i.set("SPEECH_STANDIN_PLAYER", "fail"); }, LocalSpeech::failureText(), {"piper", "player"}},
        {"not installed", [](SpeechInstall &i) { QFile::remove(i.data.file("tts/runtime.json")); }, LocalSpeech::failureText(), {}},
        {"runtime too large", [](SpeechInstall &i) { i.writeRuntime(QByteArray(8193, ' ')); }, LocalSpeech::failureText(), {}},
        {"other schema", [](SpeechInstall &i) { i.writeRuntime(i.runtime().replace("\"schema\":1", "\"schema\":2")); },
         LocalSpeech::failureText(), {}},
        {"voice model changed",
         [](SpeechInstall &i) {
             // One more byte is enough to make the model differ from its recorded digest. A
             // changed voice gives the general failure text, whereas a changed engine has a text
             // of its own.
             QFile model(i.model());
             model.open(QIODevice::Append);
             model.write("x");
         },
         LocalSpeech::failureText(), {}},
        {"voice config a link",
         [](SpeechInstall &i) {
             // The bytes stay the same and their digest still fits, so only the fact that the path
             // is a link can cause the refusal.
             QFile::rename(i.config(), i.data.file("config.real"));
             QFile::link(i.data.file("config.real"), i.config());
         },
         LocalSpeech::failureText(), {}},
        {"engine missing", [](SpeechInstall &i) { QFile::remove(i.engine()); }, LocalSpeech::failureText(), {}},
        {"engine changed",
         [](SpeechInstall &i) {
             // The installation's record holds the digest of the engine as it was before this line
             // was added.
             QFile engine(i.engine());
             engine.open(QIODevice::Append);
             engine.write("\n# changed\n");
         },
         LocalSpeech::engineRefusedText(), {}},
        {"engine digest malformed",
         [](SpeechInstall &i) { i.writeRuntime(i.runtime().replace(SpeechInstall::digestOf(i.engine()).toUtf8(), "")); },
         LocalSpeech::engineRefusedText(), {}},
        // The very same bytes through a link are refused: the link could be pointed
        // elsewhere between the check and the start.
        {"engine a link",
         [](SpeechInstall &i) {
             QFile::rename(i.engine(), i.data.file("piper.real"));
             QFile::link(i.data.file("piper.real"), i.engine());
         },
         LocalSpeech::engineRefusedText(), {}},
        {"engine folder a link",
         [](SpeechInstall &i) {
             // Here the engine itself is still a plain file and only a folder above it is a link,
             // so checking the last part of the path would not be enough.
             QDir().rename(i.data.file("tts/venv"), i.data.file("venv.real"));
             QFile::link(i.data.file("venv.real"), i.data.file("tts/venv"));
         },
         LocalSpeech::engineRefusedText(), {}},
        {"audio folder a link",
         [](SpeechInstall &i) {
             // The target exists and could take files, so a reply folder created through the link
             // would show up in it.
             QDir().mkpath(i.data.file("elsewhere"));
             QFile::link(i.data.file("elsewhere"), i.profile + "/tts-audio");
         },
         LocalSpeech::failureText(), {}},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each row gets its own installation, so damage from one cannot reach the next, and it is
        // damaged before LocalSpeech is constructed.
        SpeechInstall install(voice);
        entry.arrange(install);
        LocalSpeech speech(install.profile);
        speech.setStarter(install.starter());

        runSync(speech.say(QStringLiteral("Ответ готов.")));

        EXPECT_EQ(speech.lastError(), entry.shown);
        EXPECT_FALSE(speech.speaking());
        EXPECT_EQ(install.log(), entry.ran);
        EXPECT_TRUE(install.replyFolders().isEmpty());
        // Only the row with the linked audio folder creates this directory; in the others it does
        // not exist, which QDir also reports as empty.
        EXPECT_TRUE(QDir(install.data.file("elsewhere")).isEmpty());
    }
}

// An installer may record the voice only ("schema", "model_sha256", "config_sha256"; other
// keys are its own): the engine then runs as the user's own file, and only so.
TEST(LocalSpeechVoiceOnlyRecord, TheEngineRunsOnlyAsTheUsersOwnFileNobodyElseCanChange)
{
    const QString voice = LocalSpeech::voiceName();
    // setPermissions() replaces the whole set, so the new bits are added to the present ones.
    // Otherwise the engine would lose its owner's rights and the row would test something else.
    const auto addMode = [](const QString &path, QFileDevice::Permissions more) {
        QFile(path).setPermissions(QFile(path).permissions() | more);
    };
    const struct
    {
        const char *name;
        std::function<void(SpeechInstall &)> arrange;
        QString shown;
        QStringList ran;
        bool rootOnly = false;
    } cases[] = {
        {"the user's own engine", [](SpeechInstall &) {}, QString(), {"piper", "player"}},
        {"readable and runnable by all", [&](SpeechInstall &i) { addMode(i.engine(), QFileDevice::ReadOther | QFileDevice::ExeOther); },
         QString(), {"piper", "player"}},
        {"a link to the same bytes",
         [](SpeechInstall &i) {
             // The real file stays in the same folder under another name, so owner, bytes and
             // surroundings are unchanged and the link alone decides.
             QFile::rename(i.engine(), i.data.file("tts/venv/bin/piper.real"));
             QFile::link(i.data.file("tts/venv/bin/piper.real"), i.engine());
         },
         LocalSpeech::engineNotOwnText(), {}},
        {"its folder a link",
         [](SpeechInstall &i) {
             QDir().rename(i.data.file("tts/venv"), i.data.file("tts/venv.real"));
             QFile::link(i.data.file("tts/venv.real"), i.data.file("tts/venv"));
         },
         LocalSpeech::engineNotOwnText(), {}},
        {"a folder, not a file",
         [](SpeechInstall &i) {
             // The path still exists afterwards, so this row differs from a missing engine.
             QFile::remove(i.engine());
             QDir().mkpath(i.engine());
         },
         LocalSpeech::engineNotOwnText(), {}},
        {"writable by others", [&](SpeechInstall &i) { addMode(i.engine(), QFileDevice::WriteOther); },
         LocalSpeech::engineNotOwnText(), {}},
        {"writable by its group", [&](SpeechInstall &i) { addMode(i.engine(), QFileDevice::WriteGroup); },
         LocalSpeech::engineNotOwnText(), {}},
        // Whoever may write the folder may put another file in the engine's place.
        {"its folder writable by others", [&](SpeechInstall &i) { addMode(i.data.file("tts/venv/bin"), QFileDevice::WriteOther); },
         LocalSpeech::engineNotOwnText(), {}},
        {"the engine's home writable by its group", [&](SpeechInstall &i) { addMode(i.data.file("tts"), QFileDevice::WriteGroup); },
         LocalSpeech::engineNotOwnText(), {}},
        {"another user's file",
         [](SpeechInstall &i) { ASSERT_EQ(::chown(QFile::encodeName(i.engine()).constData(), 65534, 65534), 0); },
         LocalSpeech::engineNotOwnText(), {}, true},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        // Changing a file's owner takes root's rights. The row is passed over with a printed note,
        // so that a run without them does not look as if it had covered the case.
        if (entry.rootOnly && ::geteuid() != 0) {
            std::printf("Only root can give a file to another user: \"%s\" is not tried.\n", entry.name);
            continue;
        }
        SpeechInstall install(voice);
        // Has to come after the installation is built, whose own record includes an engine digest.
        // With that digest left in, the engine would be judged by its bytes and not by who owns it
        // and who can write to it.
        install.writeRuntime(install.voiceOnlyRuntime());
        entry.arrange(install);
        LocalSpeech speech(install.profile);
        speech.setStarter(install.starter());

        runSync(speech.say(QStringLiteral("Ответ готов.")));

        EXPECT_EQ(speech.lastError(), entry.shown);
        EXPECT_EQ(install.log(), entry.ran);
        EXPECT_TRUE(install.replyFolders().isEmpty());
    }
}

TEST_F(LocalSpeechTest, StopEndsThePlayingReplyAtOnceWithoutAnError)
{
    install.set("SPEECH_STANDIN_PLAYER", "hold");
    bool done = false;
    begin(QStringLiteral("Длинный ответ"), done);
    // Once the player is logged the engine has done its part, so the stop below meets a reply that
    // is being played.
    ASSERT_TRUE(waitForLog(QStringLiteral("player")));
    EXPECT_TRUE(speech.speaking());
    // The folder has to stay as long as the player is reading the sound file in it.
    EXPECT_EQ(install.replyFolders().size(), 1);

    runSync(speech.stop());

    EXPECT_FALSE(speech.speaking());
    EXPECT_TRUE(logged(QStringLiteral("player TERM")));
    // stop() completes only when the process is gone, not as soon as the signal is sent, so no
    // waiting is needed here.
    EXPECT_FALSE(install.alive(QStringLiteral("player.pid")));
    // The interrupted say() finishes on its own, apart from stop(), so the error and the folder
    // are checked only after it has returned.
    ASSERT_TRUE(spinUntil([&] { return done; }, 60000));
    EXPECT_FALSE(speech.lastErrorValue().has_value());
    EXPECT_TRUE(install.replyFolders().isEmpty());
}

TEST_F(LocalSpeechTest, PlayerThatIgnoresTerminationIsKilled)
{
    // This player does not leave on SIGTERM, so stop() must go on to a signal that cannot be
    // ignored.
    install.set("SPEECH_STANDIN_PLAYER", "stubborn");
    bool done = false;
    begin(QStringLiteral("Ответ"), done);
    ASSERT_TRUE(waitForLog(QStringLiteral("player")));

    runSync(speech.stop());

    // It heard SIGTERM, stayed, and is gone all the same once the stop completed.
    EXPECT_TRUE(logged(QStringLiteral("player TERM")));
    EXPECT_FALSE(install.alive(QStringLiteral("player.pid")));
    ASSERT_TRUE(spinUntil([&] { return done; }, 60000));
    EXPECT_FALSE(speech.lastErrorValue().has_value());
    EXPECT_TRUE(install.replyFolders().isEmpty());
}

// An engine that overruns its limit and ignores SIGTERM is killed before its reply folder
// goes, so nothing writes into a folder being removed.
TEST_F(LocalSpeechTest, EngineThatOverrunsIsEndedForCertainBeforeItsFolderIsRemoved)
{
    install.set("SPEECH_STANDIN_PIPER", "stubborn");
    install.ignoreTermination = true;
    // A new starter is taken after the flag is set, because the one from the fixture's constructor
    // was made without it.
    speech.setStarter(install.starter());
    // Shortened limits let the overrun and the forced end both happen well within the wait below.
    speech.setTiming({LocalSpeech::Millis(300), LocalSpeech::Millis(300000), LocalSpeech::Millis(2000)});
    bool done = false;
    bool folderWhileEngineRan = false;
    begin(QStringLiteral("Ответ"), done);
    ASSERT_TRUE(spinUntil(
        [&] {
            // Sampled throughout the wait: once the reply is done both engine and folder are gone,
            // and their order could no longer be seen.
            if (install.alive(QStringLiteral("piper.pid")) && install.replyFolders().isEmpty())
                folderWhileEngineRan = true;
            return done;
        },
        60000));

    EXPECT_FALSE(folderWhileEngineRan);
    EXPECT_FALSE(install.alive(QStringLiteral("piper.pid")));
    EXPECT_FALSE(logged(QStringLiteral("player")));
    // Unlike a stop the person asked for, an overrun counts as a failure and is shown.
    EXPECT_EQ(speech.lastError(), LocalSpeech::failureText());
    EXPECT_TRUE(install.replyFolders().isEmpty());
}

TEST_F(LocalSpeechTest, NewReplyOvertakesTheOneBeingPlayed)
{
    install.set("SPEECH_STANDIN_PLAYER", "hold");
    bool first = false;
    bool second = false;
    begin(QStringLiteral("Первый ответ"), first);
    ASSERT_TRUE(waitForLog(QStringLiteral("player")));
    begin(QStringLiteral("Второй ответ"), second);
    ASSERT_TRUE(waitForLog(QStringLiteral("player"), 2));
    // Not waited for: by the time the second player runs, the first say() must already have
    // returned.
    EXPECT_TRUE(first);
    EXPECT_TRUE(speech.speaking());

    install.release();
    ASSERT_TRUE(spinUntil([&] { return second; }, 60000));

    // Only the first player was terminated. The second ended by itself after release(), which a
    // second entry here would disprove.
    EXPECT_EQ(install.log().count(QStringLiteral("player TERM")), 1);
    EXPECT_EQ(install.readStandin(QStringLiteral("input.txt")), QStringLiteral("Второй ответ").toUtf8());
    EXPECT_FALSE(speech.lastErrorValue().has_value());
    EXPECT_FALSE(speech.speaking());
    EXPECT_TRUE(install.replyFolders().isEmpty());
}

TEST_F(LocalSpeechTest, DisposedModelSaysNothingAndTellsNobody)
{
    speech.dispose();
    // Reset after dispose(), so a notification sent by the disposal itself is not held against the
    // say() that follows.
    notifications = 0;

    runSync(speech.say(QStringLiteral("Ответ")));

    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(install.log().isEmpty());
    EXPECT_FALSE(speech.speaking());
}

TEST_F(LocalSpeechTest, ValidateGivesTheRecordedInstallation)
{
    const Json runtime = runSync(speech.validate());

    // The fallback 0 differs from the expected 1, so a missing key fails the comparison instead of
    // throwing.
    EXPECT_EQ(runtime.value("schema", 0), 1);
    EXPECT_EQ(fromStd(runtime.value("engine_sha256", std::string())), SpeechInstall::digestOf(install.engine()));
    EXPECT_EQ(speech.home(), install.data.file(QStringLiteral("tts")));
}

} // namespace

TEST_F(LocalSpeechTest, AQuittingProgramEndsTheReplyAndItsAudioThenAndThere)
{
    install.set("SPEECH_STANDIN_PIPER", "stubborn");
    speech.read(QStringLiteral("Сайт готов."));
    // Together with the two assertions below, this makes sure that an engine and a folder really
    // exist; otherwise the checks after the quit signal could pass with nothing to end.
    ASSERT_TRUE(waitForLog(QStringLiteral("piper waiting")));
    ASSERT_EQ(install.replyFolders().size(), 1);
    ASSERT_TRUE(install.alive(QStringLiteral("piper.pid")));

    // What the event loop's end says, with no loop left to end anything afterwards.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
    // Nothing spins the event loop between the signal and this check, so the engine must have been
    // ended inside the signal's handler.
    EXPECT_FALSE(install.alive(QStringLiteral("piper.pid"))) << "the engine outlived the program";
    EXPECT_TRUE(install.replyFolders().isEmpty()) << "the reply's audio outlived the program";
}

TEST_F(LocalSpeechTest, OnlyReplyFoldersAreRemovedAsLeftoversAndNothingThroughALink)
{
    const QString audio = install.profile + QStringLiteral("/tts-audio");
    QDir().mkpath(audio + QStringLiteral("/reply-killed"));
    install.data.write(QStringLiteral("studio/tts-audio/reply-killed/speech.wav"), "RIFF");
    install.data.write(QStringLiteral("studio/tts-audio/notes.txt"), "not a reply");
    QDir().mkpath(install.data.file(QStringLiteral("elsewhere")));
    install.data.write(QStringLiteral("elsewhere/keep.wav"), "keep");
    ASSERT_TRUE(QFile::link(install.data.file(QStringLiteral("elsewhere")), audio + QStringLiteral("/reply-link")));
    // Of the three entries only "reply-killed" counts: "notes.txt" lacks the prefix, and
    // "reply-link" has it but is a link.
    EXPECT_EQ(LocalSpeech::removeLeftovers(install.profile), 1);
    EXPECT_FALSE(QFileInfo::exists(audio + QStringLiteral("/reply-killed")));
    EXPECT_TRUE(QFileInfo::exists(audio + QStringLiteral("/notes.txt")));
    EXPECT_EQ(install.data.read(QStringLiteral("elsewhere/keep.wav")), "keep");

    // A "tts-audio" that is itself a link is not gone through.
    QDir(audio).removeRecursively();
    // "reply-x" carries the prefix that marks a leftover, so it would be removed and counted if
    // the link were followed.
    QDir().mkpath(install.data.file(QStringLiteral("elsewhere/reply-x")));
    ASSERT_TRUE(QFile::link(install.data.file(QStringLiteral("elsewhere")), audio));
    EXPECT_EQ(LocalSpeech::removeLeftovers(install.profile), 0);
    EXPECT_TRUE(QFileInfo::exists(install.data.file(QStringLiteral("elsewhere/reply-x"))));
}
