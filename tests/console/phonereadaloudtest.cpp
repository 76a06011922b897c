// The console's read-aloud menu as the conversation screen feeds it: the host's stamped
// replies arrive through the stand-in relay's polls, and the screen's own player reads a
// new one once, through the speech engine's and the sound player's stand-ins; whatever the
// screen does next (a send, another folder, a busy host) ends the reading first.
#include "phonefixture.h"
#include "runsync.h"
#include "scopedenv.h"
#include "speech-standins/speechinstall.h"
#include "voice/localspeech.h"
#include "voice/remotespeechcontrols.h"
#include "voice/speechstamp.h"

#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

Json stamped(const QString &text, const QString &turn)
{
    Json message = Json::object();
    message["role"] = "assistant";
    message["text"] = toStd(text);
    message["speech_protocol"] = "reply-completion-v1";
    message["speech"] = SpeechStamp::forReply(turn, text).toJson();
    return message;
}

class PhoneReadAloudTest : public PhoneFixture
{
protected:
    void SetUp() override
    {
        PhoneFixture::SetUp();
        SpeechInstall::installInto(temp.file(QStringLiteral("data")), LocalSpeech::voiceName());
        temp.write(QStringLiteral("data/control/remote-reply-speech.json"), R"({"auto":true})");
        QDir().mkpath(temp.file(QStringLiteral("standin")));
        console.hosts["host-1"]["messages"] = Json::array({stamped(QStringLiteral("Старый ответ"), QStringLiteral("turn-1"))});
    }
    // The menu as the screen shows it, its player playing through the player's stand-in.
    RemoteSpeechControls *menu()
    {
        auto *made = qobject_cast<RemoteSpeechControls *>(controls->speechControls());
        if (made)
            made->speech()->setStarter(starter());
        return made;
    }
    LocalSpeech *player() { return menu()->speech(); }
    static std::function<QProcess *(const QString &, const QStringList &)> starter()
    {
        return [](const QString &program, const QStringList &arguments) {
            auto *process = new QProcess;
            const bool paplay = program == QLatin1String(LocalSpeech::player);
            process->start(paplay ? kSpeechStandins + QStringLiteral("/player") : program, arguments);
            return process;
        };
    }
    int engineRuns() const { return int(temp.read(QStringLiteral("standin/log")).count("piper\n")); }

    ScopedEnv standin{"SPEECH_STANDIN_DIR", temp.file(QStringLiteral("standin")).toLocal8Bit()};
};

} // namespace

TEST_F(PhoneReadAloudTest, AStampedReplyIsReadOnceAcrossRefreshesAndNeverAfterARestart)
{
    startScreen();
    ASSERT_NE(menu(), nullptr);
    EXPECT_TRUE(menu()->automatic());
    poll();
    EXPECT_FALSE(player()->speaking()) << "the reply shown at opening is not read";

    console.hosts["host-1"]["messages"].push_back(stamped(QStringLiteral("Новый ответ"), QStringLiteral("turn-2")));
    poll();
    EXPECT_TRUE(player()->speaking());
    ASSERT_TRUE(spinUntil([&] { return !player()->speaking(); }, 60000));
    poll();
    poll();
    EXPECT_FALSE(player()->speaking());
    EXPECT_EQ(engineRuns(), 1);
    EXPECT_EQ(temp.read(QStringLiteral("standin/input.txt")), QStringLiteral("Новый ответ").toUtf8());
    EXPECT_TRUE(temp.read(QStringLiteral("standin/played.wav")).startsWith("RIFF")) << "the player was handed the reply";
    EXPECT_TRUE(player()->lastError().isEmpty()) << player()->lastError().toStdString();

    // The console opened again sees the same reply first: it is not read.
    controls->dispose();
    startScreen();
    ASSERT_NE(menu(), nullptr);
    poll();
    poll();
    EXPECT_FALSE(player()->speaking());
    EXPECT_EQ(engineRuns(), 1);
}

// Each of these ends the reply being read before anything else happens; the send still
// reaches the host afterwards.
TEST_F(PhoneReadAloudTest, ASendABusyHostOrAnotherFolderStopsTheReading)
{
    startScreen();
    ASSERT_NE(menu(), nullptr);
    ScopedEnv hold("SPEECH_STANDIN_PIPER", "hold");
    struct Change
    {
        const char *name;
        std::function<void()> run;
    };
    const std::vector<Change> changes = {
        {"a send", [&] {
             controls->setComposer(QStringLiteral("Добавь страницу с ценами"));
             runSync(controls->send());
         }},
        {"a busy host", [&] {
             console.hosts["host-1"]["busy"] = true;
             poll();
         }},
        {"another folder", [&] { runSync(controls->chooseDirectory(QStringLiteral("beta"))); }},
    };
    int turn = 2;
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        console.hosts["host-1"]["busy"] = false;
        poll();
        temp.write(QStringLiteral("standin/log"), {});
        console.hosts["host-1"]["messages"].push_back(
            stamped(QStringLiteral("Ответ %1").arg(turn), QStringLiteral("turn-%1").arg(turn)));
        ++turn;
        poll();
        ASSERT_TRUE(spinUntil([&] { return temp.read(QStringLiteral("standin/log")).contains("piper waiting"); }, 60000));
        ASSERT_TRUE(player()->speaking());

        change.run();

        EXPECT_TRUE(spinUntil([&] {
            return !player()->speaking() && temp.read(QStringLiteral("standin/log")).contains("piper TERM");
        }, 60000));
    }
    bool sent = false;
    for (const Json &command : console.commands)
        sent = sent || command.dump().find("Добавь страницу с ценами") != std::string::npos;
    EXPECT_TRUE(sent) << "the task went to the host after the reading ended";
}
