// The scheduled-job journal of the real program ("tessary --background-node") when the
// program dies in the middle of rewriting it: the write is held inside the C library's
// write() by a preloaded stand-in, the test kills the program there with SIGKILL, and a
// fresh start must find every job.
#include "common/json.h"
#include "endwithtest.h"
#include "runsync.h"
#include "tempdir.h"
#include "tools/automationengine.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tessary;
using tessary::test::spinUntil;
using tessary::test::TempDir;

namespace {

const QString kProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");
const QString kWriteStall = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/write-stall/write-stall.so");

// Three jobs, and a run the previous process left "accepted": the load turns it into
// "unknown" and writes the journal at once, which is the rewrite this test cuts off.
QByteArray journalWithThreeJobs()
{
    Json jobs = Json::array();
    for (const char *id : {"job-a", "job-b", "job-c"}) {
        ScheduledJob job;
        job.id = QString::fromLatin1(id);
        job.title = QStringLiteral("Отчёт ") + job.id;
        job.prompt = QStringLiteral("Проверь проект и напиши, что изменилось");
        job.projectId = QStringLiteral("project-1");
        job.threadId = QStringLiteral("thread-1");
        job.nextAt = QDateTime::currentDateTimeUtc().addDays(1);
        job.intervalSeconds = 3600;
        job.enabled = true;
        jobs.push_back(job.toJson());
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Json runs = Json::array();
    runs.push_back(ScheduledRun::make(QStringLiteral("run-1"), QStringLiteral("job-a"), QStringLiteral("Отчёт job-a"),
                                      QStringLiteral("thread-1"), now, now, QStringLiteral("accepted"))
                       .toJson());
    Json journal = Json::object();
    journal["schema"] = 1;
    journal["jobs"] = std::move(jobs);
    journal["runs"] = std::move(runs);
    return compactJsonBytes(journal);
}

std::vector<std::string> jobIdsIn(const QByteArray &text)
{
    std::vector<std::string> ids;
    const Json journal = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (!journal.is_object() || !journal.contains("jobs"))
        return ids;
    for (const Json &job : journal["jobs"])
        ids.push_back(job.value("id", std::string()));
    return ids;
}

class Node
{
public:
    Node(const TempDir &dir, bool stallTheJournal)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TESSARY_DATA_DIR", dir.file("data"));
        environment.insert("HOME", dir.path());
        // A relay elsewhere: this computer's own relay and broker are not started here.
        environment.insert("TESSARY_RELAY_URL", "http://127.0.0.1:9/");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        if (stallTheJournal) {
            environment.insert("LD_PRELOAD", kWriteStall);
            environment.insert("WRITE_STALL_NAME", "automations.json");
            environment.insert("WRITE_STALL_MARKER", dir.file("stalled"));
        }
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::ForwardedChannels);
        _process.setChildProcessModifier(test::endWithTest);
        _process.start(kProgram, {QStringLiteral("--background-node")});
    }
    ~Node()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.terminate();
        if (!_process.waitForFinished(10000))
            _process.kill();
        _process.waitForFinished(5000);
    }
    bool started() { return _process.waitForStarted(10000); }
    void killHard()
    {
        _process.kill();   // SIGKILL: nothing of the program runs after it
        _process.waitForFinished(5000);
    }
    bool running() const { return _process.state() != QProcess::NotRunning; }

private:
    QProcess _process;
};

} // namespace

TEST(AutomationJournalBinary, KillInsideTheRewriteKeepsEveryJob)
{
    TempDir dir;
    const QByteArray original = journalWithThreeJobs();
    dir.write("data/studio/automations.json", original);
    const std::vector<std::string> everyJob = {"job-a", "job-b", "job-c"};
    {
        Node node(dir, true);
        ASSERT_TRUE(node.started());
        ASSERT_TRUE(spinUntil([&] { return dir.exists("stalled"); }, 30000)) << "the node never rewrote its journal";
        node.killHard();
    }
    EXPECT_EQ(dir.read("data/studio/automations.json"), original) << "the journal the killed write was replacing";

    Node restarted(dir, false);
    ASSERT_TRUE(restarted.started());
    // The fresh start reads the journal, finds the cut-off run and writes it down as unknown.
    ASSERT_TRUE(spinUntil([&] { return dir.read("data/studio/automations.json").contains("\"unknown\""); }, 30000))
        << dir.read("data/studio/automations.json").toStdString();
    EXPECT_EQ(jobIdsIn(dir.read("data/studio/automations.json")), everyJob);
    EXPECT_TRUE(restarted.running());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.file("data/studio/automations.json")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "jobs and their prompts are the owner's alone";
}
