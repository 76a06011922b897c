// The updater scripts of the asset bundle, run as the transient service runs them, on a
// temporary installation whose running program is a real process started from it: a
// verified package replaces the program's files and its successor is started; a package
// that does not match its release is refused before anything is stopped; a successor that
// does not stay up is rolled back and the previous program started again; a running task
// is waited for.

#include "../relay/programprocess.h"
#include "runsync.h"
#include "tempdir.h"

#include "common/crypto.h"
#include "common/json.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

using namespace tessary;
using tessary::test::spinUntil;
using tessary::test::ProgramProcess;
using tessary::test::TempDir;

namespace {

const QString kAssets = QStringLiteral(TESSARY_ASSETS_DIR "/desktop_update/");
// Attempt folders in the update cache of the data folder "data", as the program makes them.
const QString kAttempt = QStringLiteral("data/desktop-updates/install-1");
const QString kLaterAttempt = QStringLiteral("data/desktop-updates/install-2");
const QStringList kUpdaterFiles = {"apply_linux.py", "guarded_desktop_update.py", "update_idle.py",
                                   "update_transaction.py", "apply_windows.ps1"};

const QByteArray kStaysUp = "#!/bin/sh\nexec sleep 300\n";

bool alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

class DesktopUpdaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(dir.file("install/lib"));
        QDir().mkpath(dir.file("profile"));
        // The running program is a real executable inside the installation.
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), dir.file("install/tessary")));
        oldProgram = dir.read("install/tessary");
        dir.write("install/lib/libold.so", "old library");
        dir.write("install/lib/libshared.so", "shared v1");
        dir.write("profile/node-turn.json", R"({"schema":1,"pending":false})");
        prepareAttempt(kAttempt);
        startProgram({"300"});
    }

    void startProgram(const QStringList &arguments)
    {
        running.start(dir.file("install/tessary"), arguments);
        ASSERT_TRUE(running.waitForStarted(5000));
        programPid = running.processId();
    }

    // An attempt folder with the updater's files, as the program's install step leaves it.
    void prepareAttempt(const QString &attempt)
    {
        QDir().mkpath(dir.file(attempt));
        for (const QString &name : kUpdaterFiles) {
            if (!dir.exists(attempt + "/" + name)) {
                ASSERT_TRUE(QFile::copy(kAssets + name, dir.file(attempt + "/" + name)));
            }
        }
    }

    void TearDown() override
    {
        if (running.state() != QProcess::NotRunning) {
            running.kill();
            running.waitForFinished(3000);
        }
        for (qint64 pid : started)
            ::kill(pid_t(pid), SIGKILL);
    }

    // The package: the listed files zipped with their modes, and the release describing it.
    QByteArray package(const std::map<QString, QByteArray> &files, Json &release)
    {
        QDir().mkpath(dir.file("package"));
        Json listed = Json::object();
        QStringList names;
        for (const auto &[name, bytes] : files) {
            QDir().mkpath(QFileInfo(dir.file("package/" + name)).absolutePath());
            dir.write("package/" + name, bytes);
            if (name == QStringLiteral("tessary"))
                QFile::setPermissions(dir.file("package/" + name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            listed[toStd(name)] = Json::object({{"size", bytes.size()}, {"sha256", toStd(resourceHash(bytes))}});
            names << name;
        }
        QProcess zip;
        zip.setWorkingDirectory(dir.file("package"));
        // Each file under its own relative path, with its mode, as a release build packs it.
        const QString pack = QStringLiteral("import sys, zipfile\n"
                                            "with zipfile.ZipFile(sys.argv[1], 'w') as bundle:\n"
                                            "    for name in sys.argv[2:]:\n"
                                            "        bundle.write(name, arcname=name)\n");
        zip.start(QStringLiteral("python3"), QStringList{"-c", pack, dir.file("release.zip")} + names);
        EXPECT_TRUE(zip.waitForFinished(20000) && zip.exitCode() == 0) << zip.readAllStandardError().toStdString();
        const QByteArray archive = dir.read("release.zip");
        release = Json::object();
        release["version"] = "0.25.0";
        release["build"] = 134;
        release["sha256"] = toStd(resourceHash(archive));
        release["size"] = archive.size();
        release["files"] = listed;
        return archive;
    }

    // Starts the updater of the attempt as "systemd-run" would.
    void startUpdate(const Json &release, const QString &attempt = kAttempt, double grace = 1.0)
    {
        Json request = Json::object();
        request["release"] = release;
        request["archive"] = toStd(dir.file("release.zip"));
        request["target"] = toStd(dir.file("install"));
        request["profile"] = toStd(dir.file("profile"));
        request["pid"] = programPid;
        request["old_version"] = "0.24.2+133";
        dir.write(attempt + "/request.json", compactJsonBytes(request));
        updater.start(QStringLiteral("/usr/bin/python3"),
                      {dir.file(attempt + "/apply_linux.py"), "--request", dir.file(attempt + "/request.json"), "--unit",
                       "tessary-update-1", "--grace-seconds", QString::number(grace), "--verify-seconds", "0"});
        EXPECT_TRUE(updater.waitForStarted(5000));
    }
    // Waits for the updater's end; gives its exit code and the attempt's result.
    int finishUpdate(Json &result, const QString &attempt = kAttempt)
    {
        // The test's own event loop reaps the stopped program meanwhile.
        EXPECT_TRUE(spinUntil([&] { return updater.state() == QProcess::NotRunning; }, 90000))
            << updater.readAllStandardError().toStdString();
        result = readResult(attempt);
        if (result.contains("started_pid"))
            started.push_back(result["started_pid"].get<qint64>());
        return updater.exitCode();
    }
    // Runs the updater to its end; gives its exit code and result.
    int update(const Json &release, Json &result, double grace = 1.0)
    {
        startUpdate(release, kAttempt, grace);
        return finishUpdate(result);
    }

    Json readResult(const QString &attempt = kAttempt) const
    {
        return tryParseJson(dir.read(attempt + "/result.json"));
    }
    Json journal(const QString &attempt = kAttempt) const
    {
        return tryParseJson(dir.read(attempt + "/transaction.json"));
    }

    // A package of the program and 300 libraries, of which the installation holds the first
    // 100 in an older form.
    static constexpr int kParts = 300;
    static QString part(int index) { return QStringLiteral("lib/libpart%1.so").arg(index, 3, 10, QLatin1Char('0')); }
    static QByteArray newPart(int index) { return QByteArray(32 * 1024, char('a' + index % 26)) + QByteArray::number(index); }
    Json largePackage()
    {
        std::map<QString, QByteArray> files{{QStringLiteral("tessary"), kStaysUp}};
        for (int index = 0; index < kParts; ++index) {
            files[part(index)] = newPart(index);
            if (index < 100)
                dir.write("install/" + part(index), "old part " + QByteArray::number(index));
        }
        Json release;
        package(files, release);
        return release;
    }
    // The updater killed while it replaces the installation's files: some are new, the rest
    // and the program old.
    void killWhileReplacing(const Json &release)
    {
        startUpdate(release);
        ASSERT_TRUE(spinUntil([&] { return jsonList(journal(), "steps").size() >= 30; }, 60000))
            << "the updater never began to replace files: " << readResult().dump();
        ::kill(pid_t(updater.processId()), SIGKILL);
        ASSERT_TRUE(updater.waitForFinished(10000));
        ASSERT_EQ(journal()["state"], "applying");
        ASSERT_LT(journal()["steps"].size(), size_t(kParts + 1));
        ASSERT_EQ(dir.read("install/" + part(0)), newPart(0)) << "some files are new";
        ASSERT_EQ(dir.read("install/tessary"), oldProgram) << "the program is not yet";
        ASSERT_EQ(running.state(), QProcess::NotRunning) << "the program was stopped";
    }
    // The installation exactly as it was before the update.
    void expectTheOldInstallation()
    {
        EXPECT_EQ(dir.read("install/tessary"), oldProgram);
        EXPECT_EQ(dir.read("install/lib/libshared.so"), "shared v1");
        for (int index = 0; index < kParts; ++index) {
            if (index < 100) {
                EXPECT_EQ(dir.read("install/" + part(index)), "old part " + QByteArray::number(index)) << index;
            } else {
                EXPECT_FALSE(dir.exists("install/" + part(index))) << index;
            }
        }
        EXPECT_TRUE(QDir(dir.file("install/lib")).entryList({QStringLiteral("*.tessary-new")}, QDir::Files).isEmpty());
    }

    TempDir dir;
    QProcess running;
    QProcess updater;
    QByteArray oldProgram;
    qint64 programPid = 0;
    std::vector<qint64> started;
};

} // namespace

TEST_F(DesktopUpdaterTest, AVerifiedPackageReplacesTheProgramAndStartsItsSuccessor)
{
    Json release;
    package({{"tessary", kStaysUp}, {"lib/libshared.so", "shared v2"}, {"lib/libnew.so", "new"}}, release);
    Json result;
    EXPECT_EQ(update(release, result), 0) << result.dump();
    EXPECT_EQ(result["state"], "installed_window_alive") << result.dump();
    EXPECT_EQ(running.state(), QProcess::NotRunning) << "the old program was stopped";
    EXPECT_EQ(dir.read("install/tessary"), kStaysUp);
    EXPECT_TRUE(QFileInfo(dir.file("install/tessary")).isExecutable());
    EXPECT_EQ(dir.read("install/lib/libshared.so"), "shared v2");
    EXPECT_EQ(dir.read("install/lib/libnew.so"), "new");
    EXPECT_EQ(dir.read("install/lib/libold.so"), "old library") << "files outside the package stay";
    ASSERT_TRUE(result.contains("started_pid"));
    EXPECT_TRUE(alive(result["started_pid"].get<qint64>()));
    EXPECT_EQ(result["old_version"], "0.24.2+133");
    EXPECT_EQ(result["new_version"], "0.25.0+134");
}

TEST_F(DesktopUpdaterTest, APackageThatIsNotItsReleaseIsRefusedBeforeAnythingStops)
{
    struct Case
    {
        const char *name;
        std::function<void(Json &)> change;
    };
    const std::vector<Case> cases = {
        {"another archive digest", [](Json &r) { r["sha256"] = std::string(64, 'a'); }},
        {"a file digest that differs", [](Json &r) { r["files"]["lib/libnew.so"]["sha256"] = std::string(64, 'b'); }},
        {"a file the release does not list", [](Json &r) { r["files"].erase("lib/libnew.so"); }},
        {"a listed file the archive lacks", [](Json &r) {
             r["files"]["lib/missing.so"] = Json::object({{"size", 1}, {"sha256", std::string(64, 'c')}});
         }},
        {"an unsafe path", [](Json &r) {
             r["files"]["lib/../../escape"] = Json::object({{"size", 1}, {"sha256", std::string(64, 'c')}});
         }},
    };
    for (const Case &c : cases) {
        Json release;
        package({{"tessary", kStaysUp}, {"lib/libnew.so", "new"}}, release);
        c.change(release);
        QDir(dir.file(kAttempt + "/staging")).removeRecursively();
        Json result;
        EXPECT_EQ(update(release, result), 1) << c.name;
        EXPECT_EQ(result["state"], "failed_before_stop") << c.name << ": " << result.dump();
        EXPECT_EQ(running.state(), QProcess::Running) << c.name;
        EXPECT_EQ(dir.read("install/tessary"), oldProgram) << c.name;
        EXPECT_FALSE(dir.exists("install/lib/libnew.so")) << c.name;
    }
}

TEST_F(DesktopUpdaterTest, ASuccessorThatDoesNotStayUpIsRolledBack)
{
    Json release;
    package({{"tessary", "#!/bin/sh\nexit 3\n"}, {"lib/libshared.so", "shared v2"}, {"lib/libnew.so", "new"}},
            release);
    Json result;
    EXPECT_EQ(update(release, result), 1);
    EXPECT_EQ(result["state"], "rolled_back") << result.dump();
    EXPECT_EQ(dir.read("install/tessary"), oldProgram);
    EXPECT_EQ(dir.read("install/lib/libshared.so"), "shared v1");
    EXPECT_FALSE(dir.exists("install/lib/libnew.so"));
    ASSERT_TRUE(result.contains("started_pid")) << "the previous program runs again";
    EXPECT_TRUE(alive(result["started_pid"].get<qint64>()));
}

TEST_F(DesktopUpdaterTest, TheUpdaterWaitsForTheCurrentTask)
{
    dir.write("profile/node-turn.json", R"({"schema":1,"pending":true,"thread_id":"t1"})");
    Json release;
    package({{"tessary", kStaysUp}}, release);
    startUpdate(release);
    // The updater checks and unpacks the package first; only then does it find the task.
    ASSERT_TRUE(spinUntil([&] { return jsonText(readResult(), "state") == "waiting_for_current_turn"; }, 60000))
        << readResult().dump() << updater.readAllStandardError().toStdString();
    EXPECT_EQ(running.state(), QProcess::Running);
    EXPECT_EQ(dir.read("install/tessary"), oldProgram) << "nothing is replaced while the task runs";
    dir.write("profile/node-turn.json", R"({"schema":1,"pending":false})");
    Json result;
    EXPECT_EQ(finishUpdate(result), 0);
    EXPECT_EQ(result["state"], "installed_window_alive") << result.dump();
    EXPECT_EQ(dir.read("install/tessary"), kStaysUp);
}

// The updater killed halfway through replacing the files leaves its journal behind. Run
// again, it first puts back every file it had replaced, then installs the package whole.
TEST_F(DesktopUpdaterTest, AnUpdaterKilledWhileReplacingFilesIsUndoneAndFinishedByItsNextRun)
{
    const Json release = largePackage();
    killWhileReplacing(release);

    Json result;
    EXPECT_EQ(update(release, result), 0) << result.dump();
    EXPECT_EQ(result["state"], "installed_window_alive") << result.dump();
    EXPECT_EQ(dir.read("install/tessary"), kStaysUp);
    for (int index = 0; index < kParts; ++index)
        EXPECT_EQ(dir.read("install/" + part(index)), newPart(index)) << index;
    EXPECT_EQ(dir.read("install/lib/libold.so"), "old library");
    EXPECT_EQ(journal()["state"], "committed");
}

// Another attempt after a killed one puts the installation back before anything else, so
// that what it then reports holds: refused before the program was stopped, the previous
// program is kept. The killed attempt's own result says what became of it.
TEST_F(DesktopUpdaterTest, ANewAttemptFirstPutsBackWhatAKilledOneLeftHalfReplaced)
{
    const Json release = largePackage();
    killWhileReplacing(release);

    prepareAttempt(kLaterAttempt);
    Json mismatched = release;
    mismatched["sha256"] = std::string(64, 'a');
    startUpdate(mismatched, kLaterAttempt);
    Json result;
    EXPECT_EQ(finishUpdate(result, kLaterAttempt), 1);
    EXPECT_EQ(result["state"], "failed_before_stop") << result.dump();
    expectTheOldInstallation();
    EXPECT_EQ(readResult(kAttempt)["state"], "failed_original_retained") << readResult(kAttempt).dump();
    EXPECT_EQ(journal(kAttempt)["state"], "rolled_back");
}

// The person starts the program again after the updater was killed: before anything else
// it has the interrupted attempt put back, and the updates card then reads the truth.
TEST_F(DesktopUpdaterTest, TheProgramAtItsStartPutsBackWhatAKilledUpdaterLeftHalfReplaced)
{
    const Json release = largePackage();
    killWhileReplacing(release);
    dir.write("data/desktop-updates/active.json",
              compactJsonBytes(Json::object({{"result", toStd(dir.file(kAttempt + "/result.json"))}})));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TESSARY_DATA_DIR"), dir.file("data"));
    environment.insert(QStringLiteral("HOME"), dir.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TESSARY_AUTOCONNECT"), QStringLiteral("0"));
    // Nothing may reach past this computer: an unused loopback port as the relay.
    environment.insert(QStringLiteral("TESSARY_RELAY_URL"), QStringLiteral("http://127.0.0.1:9/"));
    ProgramProcess program(environment);
    ASSERT_TRUE(program.start({QStringLiteral("--background-node")}));
    ASSERT_TRUE(spinUntil([&] { return jsonText(readResult(), "state") == "failed_original_retained"; }, 90000))
        << readResult().dump();
    expectTheOldInstallation();
    EXPECT_EQ(journal()["state"], "rolled_back");
    EXPECT_TRUE(program.running()) << "the program goes on starting";
}

// While the updater waits for the program's task, the program's process may turn into
// another program (here by starting one in its place, as a process id reused by another
// program would look). The updater then stops nothing and changes nothing.
TEST_F(DesktopUpdaterTest, AProcessThatIsNoLongerTheProgramIsNeverStopped)
{
    running.kill();
    running.waitForFinished(5000);
    ASSERT_TRUE(QFile::remove(dir.file("install/tessary")));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sh"), dir.file("install/tessary")));
    oldProgram = dir.read("install/tessary");
    dir.write("profile/node-turn.json", R"({"schema":1,"pending":true,"thread_id":"t1"})");
    startProgram({"-c", "sleep 4; exec sleep 300"});
    Json release;
    package({{"tessary", kStaysUp}}, release);

    Json result;
    EXPECT_EQ(update(release, result), 1);
    EXPECT_EQ(result["state"], "failed_before_stop") << result.dump();
    EXPECT_EQ(running.state(), QProcess::Running) << "the other program was stopped";
    EXPECT_EQ(dir.read("install/tessary"), oldProgram);
}
