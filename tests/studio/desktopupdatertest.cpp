// The updater scripts of the asset bundle, run as the transient service runs them, on a
// temporary installation whose running program is a real process started from it: a
// verified package replaces the program's files and its successor is started; a package
// that does not match its release is refused before anything is stopped; a successor that
// does not stay up is rolled back and the previous program started again; a running task
// is waited for.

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
using tessary::test::TempDir;

namespace {

const QString kAssets = QStringLiteral(TESSARY_ASSETS_DIR "/desktop_update/");
const QStringList kUpdaterFiles = {"apply_linux.py", "guarded_desktop_update.py", "update_idle.py",
                                   "update_transaction.py", "apply_windows.ps1"};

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
        QDir().mkpath(dir.file("attempt"));
        // The running program is a real executable inside the installation.
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), dir.file("install/velmiran_desktop")));
        oldProgram = dir.read("install/velmiran_desktop");
        dir.write("install/lib/libold.so", "old library");
        dir.write("install/lib/libshared.so", "shared v1");
        dir.write("profile/node-turn.json", R"({"schema":1,"pending":false})");
        for (const QString &name : kUpdaterFiles)
            ASSERT_TRUE(QFile::copy(kAssets + name, dir.file("attempt/" + name)));
        running.start(dir.file("install/velmiran_desktop"), {"300"});
        ASSERT_TRUE(running.waitForStarted(5000));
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
            if (name == QStringLiteral("velmiran_desktop"))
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

    // Runs the updater to its end as "systemd-run" would; gives its exit code and result.
    int update(const Json &release, Json &result, double grace = 1.0)
    {
        Json request = Json::object();
        request["release"] = release;
        request["archive"] = toStd(dir.file("release.zip"));
        request["target"] = toStd(dir.file("install"));
        request["profile"] = toStd(dir.file("profile"));
        request["pid"] = running.processId();
        request["old_version"] = "0.24.2+133";
        dir.write("attempt/request.json", compactJsonBytes(request));
        updater.start(QStringLiteral("/usr/bin/python3"),
                      {dir.file("attempt/apply_linux.py"), "--request", dir.file("attempt/request.json"), "--unit",
                       "tessary-update-1", "--grace-seconds", QString::number(grace), "--verify-seconds", "0"});
        EXPECT_TRUE(updater.waitForStarted(5000));
        // The test's own event loop reaps the stopped program meanwhile.
        EXPECT_TRUE(spinUntil([&] { return updater.state() == QProcess::NotRunning; }, 60000))
            << updater.readAllStandardError().toStdString();
        result = readResult();
        if (result.contains("started_pid"))
            started.push_back(result["started_pid"].get<qint64>());
        return updater.exitCode();
    }

    Json readResult() const
    {
        const QByteArray bytes = dir.read("attempt/result.json");
        return Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    }

    TempDir dir;
    QProcess running;
    QProcess updater;
    QByteArray oldProgram;
    std::vector<qint64> started;
};

const QByteArray kStaysUp = "#!/bin/sh\nexec sleep 300\n";

} // namespace

TEST_F(DesktopUpdaterTest, AVerifiedPackageReplacesTheProgramAndStartsItsSuccessor)
{
    Json release;
    package({{"velmiran_desktop", kStaysUp}, {"lib/libshared.so", "shared v2"}, {"lib/libnew.so", "new"}}, release);
    Json result;
    EXPECT_EQ(update(release, result), 0) << result.dump();
    EXPECT_EQ(result["state"], "installed_window_alive") << result.dump();
    EXPECT_EQ(running.state(), QProcess::NotRunning) << "the old program was stopped";
    EXPECT_EQ(dir.read("install/velmiran_desktop"), kStaysUp);
    EXPECT_TRUE(QFileInfo(dir.file("install/velmiran_desktop")).isExecutable());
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
        package({{"velmiran_desktop", kStaysUp}, {"lib/libnew.so", "new"}}, release);
        c.change(release);
        QDir(dir.file("attempt/staging")).removeRecursively();
        Json result;
        EXPECT_EQ(update(release, result), 1) << c.name;
        EXPECT_EQ(result["state"], "failed_before_stop") << c.name << ": " << result.dump();
        EXPECT_EQ(running.state(), QProcess::Running) << c.name;
        EXPECT_EQ(dir.read("install/velmiran_desktop"), oldProgram) << c.name;
        EXPECT_FALSE(dir.exists("install/lib/libnew.so")) << c.name;
    }
}

TEST_F(DesktopUpdaterTest, ASuccessorThatDoesNotStayUpIsRolledBack)
{
    Json release;
    package({{"velmiran_desktop", "#!/bin/sh\nexit 3\n"}, {"lib/libshared.so", "shared v2"}, {"lib/libnew.so", "new"}},
            release);
    Json result;
    EXPECT_EQ(update(release, result), 1);
    EXPECT_EQ(result["state"], "rolled_back") << result.dump();
    EXPECT_EQ(dir.read("install/velmiran_desktop"), oldProgram);
    EXPECT_EQ(dir.read("install/lib/libshared.so"), "shared v1");
    EXPECT_FALSE(dir.exists("install/lib/libnew.so"));
    ASSERT_TRUE(result.contains("started_pid")) << "the previous program runs again";
    EXPECT_TRUE(alive(result["started_pid"].get<qint64>()));
}

TEST_F(DesktopUpdaterTest, TheUpdaterWaitsForTheCurrentTask)
{
    dir.write("profile/node-turn.json", R"({"schema":1,"pending":true,"thread_id":"t1"})");
    Json release;
    package({{"velmiran_desktop", kStaysUp}}, release);
    Json result;
    QTimer finishTurn;
    finishTurn.setSingleShot(true);
    QObject::connect(&finishTurn, &QTimer::timeout, [&] {
        EXPECT_EQ(readResult().value("state", std::string()), "waiting_for_current_turn");
        EXPECT_EQ(running.state(), QProcess::Running);
        dir.write("profile/node-turn.json", R"({"schema":1,"pending":false})");
    });
    finishTurn.start(1500);
    EXPECT_EQ(update(release, result), 0);
    EXPECT_EQ(result["state"], "installed_window_alive") << result.dump();
    EXPECT_EQ(dir.read("install/velmiran_desktop"), kStaysUp);
}
