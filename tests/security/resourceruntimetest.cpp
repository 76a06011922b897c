#include "brokerharness.h"
#include "common/childprocess.h"
#include "common/crypto.h"
#include "common/failure.h"
#include "common/json.h"
#include "security/brokerdigest.h"
#include "security/brokerunit.h"
#include "security/linuxsecurityingress.h"
#include "security/resourceruntime.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString standinBin = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/systemd-standin");
const QString shippedBroker = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/data/resource_runtime/security-broker");
// This script never opens a socket, so it cannot answer a status request. Because of exec, the
// running process is sleep and not the installed file, which one of the cases below relies on.
const QByteArray oldBroker = "#!/bin/sh\n# the broker of an earlier release\nexec sleep 60\n";

// Creates missing parent directories and replaces old content. The assertion only leaves this
// helper, so a caller goes on after a failed open.
void writeFile(const QString &path, const QByteArray &bytes, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    if (executable)
        ::chmod(QFile::encodeName(path).constData(), 0700);
}

// A missing file reads the same as an empty one, so two missing files compare equal; a test that
// depends on a file being absent asks QFile::exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The temporary directory lives as long as the test object. A test that calls TearDown and SetUp
// by hand therefore finds the earlier backup, phase file and call log still there, while settings,
// unit and installed program are written anew.
class BrokerUpdate : public testing::Test
{
protected:
    void SetUp() override
    {
        home = temp.path() + QStringLiteral("/home");
        profile = temp.path() + QStringLiteral("/data/studio");
        security = temp.path() + QStringLiteral("/data/security-v1");
        standin = temp.path() + QStringLiteral("/standin");
        installed = home + QStringLiteral("/.local/lib/tessary-security/v1/security-broker");
        unit = home + QStringLiteral("/.config/systemd/user/velmiran-security.service");
        updates = profile + QStringLiteral("/runtime-updates/resource73");
        QDir().mkpath(standin);
        QDir().mkpath(profile);
        QStringList provision;
        // The real broker program sets up the security directory, so the policy and keys the
        // update must preserve are ones it can load.
        provision << QStringLiteral("--directory") << security << QStringLiteral("--set-device") << QStringLiteral("host-1")
                  << QStringLiteral("--add-network") << QStringLiteral("net-1");
        ASSERT_EQ(QProcess::execute(BrokerHarness::program(), provision), 0);
        writeFile(installed, oldBroker, true);
        // Unit file, reported properties and installed path have to agree with each other. A
        // difference in one of them makes the update leave the installation alone, as the cases
        // further down show.
        writeFile(unit, brokerUnitText(installed, security).toUtf8());
        setProperty("LoadState", "loaded");
        setProperty("FragmentPath", unit.toUtf8());
        setProperty("ExecStart", ("{ path=" + installed + " ; argv[]=" + installed + " --directory " + security
                                  + " ; ignore_errors=no }").toUtf8());
        // This is what makes the installation idle: the update goes ahead only if the file exists
        // and says pending is false.
        writeFile(profile + QStringLiteral("/node-turn.json"), "{\"pending\":false}");

        savedPath = qgetenv("PATH");
        savedHome = qgetenv("HOME");
        qputenv("PATH", standinBin.toUtf8() + ":" + savedPath);
        qputenv("HOME", home.toUtf8());
        qputenv("TESSARY_SYSTEMD_STANDIN", standin.toUtf8());

        settings.home = home;
        settings.assetPath = shippedBroker;
        settings.expectedDigest = QString::fromLatin1(builtInBrokerDigest());
        settings.healthPauseMs = 10;
        settings.programTimeoutMs = 15000;
    }

    // The stop made here also goes into the call log, so tests count their calls before they tear
    // down.
    void TearDown() override
    {
        // Whatever the stand-in service manager started goes down with the test.
        QStringList stop;
        stop << QStringLiteral("--user") << QStringLiteral("stop") << QStringLiteral("velmiran-security.service");
        QProcess::execute(standinBin + QStringLiteral("/systemctl"), stop);
        qputenv("PATH", savedPath);
        qputenv("HOME", savedHome);
    }

    void setProperty(const char *name, const QByteArray &value)
    {
        writeFile(standin + QStringLiteral("/property-") + QLatin1String(name), value);
    }

    // Returns the message of a Failure, or an empty string if none came. A rollback and a skipped
    // update also give an empty string, so a test has to read phase() to tell them from a
    // completed update.
    QString run()
    {
        try {
            runSync(ensureResourceRuntime(profile, settings), 60000);
        } catch (const Failure &failure) {
            return failure.message();
        }
        return {};
    }

    QString phase() { return QString::fromUtf8(readFile(updates + QStringLiteral("/phase.json"))); }
    // Counts occurrences of the text in the whole log, including entries from before a repeated
    // SetUp.
    int calls(const QString &what) { return QString::fromUtf8(readFile(standin + QStringLiteral("/calls"))).count(what); }

    // Sets the expected digest to that of the script, so the script passes the hash check and the
    // update goes on to install and start it. SetUp resets both settings, so this must be called
    // again after it.
    QString scriptAsset(const QByteArray &script)
    {
        const QString path = temp.path() + QStringLiteral("/asset/security-broker");
        writeFile(path, script, true);
        settings.assetPath = path;
        settings.expectedDigest = resourceHash(script);
        return path;
    }

    TempDir temp;
    QString home, profile, security, standin, installed, unit, updates;
    QByteArray savedPath, savedHome;
    ResourceRuntimeSettings settings;
};

} // namespace

TEST_F(BrokerUpdate, ReplacesAnIdleOriginalInstallationAndKeepsItsKeys)
{
    // Read before the update, to be compared with the file afterwards.
    const QByteArray policy = readFile(security + QStringLiteral("/policy.json"));
    EXPECT_EQ(run(), QString());
    EXPECT_EQ(phase(), QStringLiteral("{\"phase\":\"verified_same_policy_keys\"}"));
    EXPECT_EQ(readFile(installed), readFile(shippedBroker));
    EXPECT_EQ(readFile(updates + QStringLiteral("/security-broker.before")), oldBroker);
    EXPECT_EQ(readFile(security + QStringLiteral("/policy.json")), policy);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(installed).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Asks the broker that the update started, through its own socket, so the check covers the
    // running service and not just the file on disk.
    LinuxSecurityIngress ingress(security);
    Json status = Json::object();
    status["op"] = "status";
    EXPECT_EQ(runSync(ingress.sessionCall(status))["resource_protocol"], 1);

    // The broker now answers resource protocol 1, so a second start changes nothing.
    const int stops = calls(QStringLiteral("stop"));
    EXPECT_EQ(run(), QString());
    EXPECT_EQ(calls(QStringLiteral("stop")), stops);
}

// The shipped copy is changed while the service is down, between the digest check and
// the copy: what is installed must be the bytes that were checked, not the new ones.
TEST_F(BrokerUpdate, InstallsExactlyTheBytesItHashed)
{
    const QByteArray shipped = readFile(shippedBroker);
    const QString asset = temp.path() + QStringLiteral("/asset/security-broker");
    writeFile(asset, shipped, true);
    settings.assetPath = asset;
    // A broker that works (it answers resource protocol 1) but is not the checked file.
    const QString swapped = temp.path() + QStringLiteral("/swapped-broker");
    writeFile(swapped, "#!/bin/sh\nexec '" + BrokerHarness::program().toUtf8() + "' \"$@\"\n", true);
    writeFile(standin + QStringLiteral("/swap-on-stop"), (swapped + QLatin1Char(' ') + asset).toUtf8());

    EXPECT_EQ(run(), QString());
    // Without a swap the checks below would pass and prove nothing, so the test ends here if it
    // did not happen.
    ASSERT_EQ(readFile(asset), readFile(swapped)) << "the stand-in swapped the shipped copy on stop";
    EXPECT_EQ(phase(), QStringLiteral("{\"phase\":\"verified_same_policy_keys\"}"));
    EXPECT_EQ(resourceHash(readFile(installed)), QString::fromLatin1(builtInBrokerDigest()));
    EXPECT_EQ(readFile(installed), shipped);
}

TEST_F(BrokerUpdate, RollsBackABrokerThatNeverAnswers)
{
    // The script matches its digest and starts, but it never answers, so only the check of the
    // running broker can reject it.
    scriptAsset("#!/bin/sh\nexec sleep 30\n");
    EXPECT_EQ(run(), QString());
    EXPECT_EQ(phase(), QStringLiteral("{\"phase\":\"rolled_back\"}"));
    EXPECT_EQ(readFile(installed), oldBroker);
    EXPECT_EQ(calls(QStringLiteral("--user start")), 2) << "the new broker, then the old one again";

    // The backup still belongs to the installed program, so the next start tries again
    // (once the old broker is stopped: the shell script it runs is not the unit's program).
    QFile::remove(updates + QStringLiteral("/phase.json"));
    // SetUp puts the old program back but leaves the backup of the first attempt in place. The two
    // are equal, so the backup is accepted; the phase file was removed so that the last check can
    // only see the second attempt.
    TearDown();
    SetUp();
    scriptAsset("#!/bin/sh\nexec sleep 30\n");
    EXPECT_EQ(run(), QString());
    EXPECT_EQ(phase(), QStringLiteral("{\"phase\":\"rolled_back\"}"));
}

TEST_F(BrokerUpdate, RollsBackWhenTheServiceWillNotStart)
{
    writeFile(standin + QStringLiteral("/fail-start"), "");
    EXPECT_EQ(run(), QString());
    EXPECT_EQ(phase(), QStringLiteral("{\"phase\":\"rolled_back\"}"));
    EXPECT_EQ(readFile(installed), oldBroker);
}

TEST_F(BrokerUpdate, RollsBackABrokerThatRewritesThePolicy)
{
    // The unit starts the program with "--directory" and the path, so $2 is the security
    // directory. After overwriting the policy the script hands over to the real broker.
    scriptAsset("#!/bin/sh\nprintf '{}' > \"$2/policy.json\"\nexec '" + BrokerHarness::program().toUtf8() + "' \"$@\"\n");
    EXPECT_EQ(run(), QString());
    EXPECT_EQ(phase(), QStringLiteral("{\"phase\":\"rolled_back\"}"));
    EXPECT_EQ(readFile(installed), oldBroker);
}

TEST_F(BrokerUpdate, LeavesBusyOrForeignInstallationsAlone)
{
    // Each case disturbs one condition of an installation that would otherwise be updated. The
    // expected outcome is the same for all: no failure, no stop, the old program in place and no
    // phase file.
    struct Case
    {
        const char *name;
        std::function<void()> arrange;
    };
    // The first three show that pending must be present and false: a missing file, true and an
    // empty object all hold the update back.
    const std::vector<Case> cases = {
        {"no journal", [&] { QFile::remove(profile + QStringLiteral("/node-turn.json")); }},
        {"pending turn", [&] { writeFile(profile + QStringLiteral("/node-turn.json"), "{\"pending\":true}"); }},
        {"pending absent", [&] { writeFile(profile + QStringLiteral("/node-turn.json"), "{}"); }},
        {"other directory", [&] { writeFile(unit, brokerUnitText(installed, security + QStringLiteral("-x")).toUtf8()); }},
        {"verify fails", [&] { writeFile(standin + QStringLiteral("/fail-verify"), ""); }},
        {"not loaded", [&] { setProperty("LoadState", "not-found"); }},
        {"other fragment", [&] { setProperty("FragmentPath", "/etc/hostname"); }},
        {"other exec", [&] { setProperty("ExecStart", "{ path=/usr/bin/true ; argv[]=/usr/bin/true }"); }},
        {"running another executable", [&] {
             // Starting the service runs the old script, which turns into sleep, so the service's
             // process is not the program named in the unit.
             QStringList start;
             start << QStringLiteral("--user") << QStringLiteral("start") << QStringLiteral("velmiran-security.service");
             QProcess::execute(standinBin + QStringLiteral("/systemctl"), start);
         }},
        {"backup of another program", [&] { writeFile(updates + QStringLiteral("/security-broker.before"), "other"); }},
    };
    for (const Case &c : cases) {
        SetUp();
        c.arrange();
        EXPECT_EQ(run(), QString()) << c.name;
        EXPECT_EQ(calls(QStringLiteral("--user stop")), 0) << c.name;
        EXPECT_EQ(readFile(installed), oldBroker) << c.name;
        EXPECT_FALSE(QFile::exists(updates + QStringLiteral("/phase.json"))) << c.name;
        TearDown();
        QDir(temp.path()).removeRecursively();
        QDir().mkpath(temp.path());
    }
}

TEST_F(BrokerUpdate, FormatFailuresReachTheCaller)
{
    // A wrong digest is reported to the caller, unlike a rollback. Each fault is undone before the
    // next is set, or the earlier message would come back again.
    settings.expectedDigest = QString(64, QLatin1Char('0'));
    EXPECT_EQ(run(), QStringLiteral("resource_runtime_hash_mismatch"));
    settings.expectedDigest = QString::fromLatin1(builtInBrokerDigest());

    writeFile(standin + QStringLiteral("/fail-show"), "");
    EXPECT_EQ(run(), QStringLiteral("runtime_service_unavailable"));
    QFile::remove(standin + QStringLiteral("/fail-show"));

    // The link leads to the same bytes under the old name, so the refusal concerns the link itself
    // and not the content.
    QFile::rename(installed, installed + QStringLiteral(".real"));
    QFile::link(installed + QStringLiteral(".real"), installed);
    EXPECT_EQ(run(), QStringLiteral("resource_runtime_symlink_denied"));
    EXPECT_EQ(calls(QStringLiteral("--user stop")), 0);
}

// A FIFO put where the broker's policy, its keys or the kept program belong would hold the
// start for ever on its first read; it is refused at once, and no service is stopped.
TEST_F(BrokerUpdate, AFifoInPlaceOfAFileItReadsIsRefusedWithoutWaiting)
{
    const QString backup = updates + QStringLiteral("/security-broker.before");
    QDir().mkpath(updates);
    for (const QString &path : {security + QStringLiteral("/policy.json"), security + QStringLiteral("/credentials.json"), backup}) {
        SCOPED_TRACE(path.toStdString());
        // The backup does not exist yet, so this reads as empty for it. That is why it is only
        // removed afterwards: an empty file in its place would count as the backup of another
        // program.
        const QByteArray kept = readFile(path);
        QFile::remove(path);
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        // Waiting for a writer would never end: the test's own time limit shows that fault.
        const QString failure = run();
        // The message has to name the path, which shows that this FIFO, and not some other
        // condition, ended the run.
        EXPECT_TRUE(failure.contains(path)) << failure.toStdString();
        EXPECT_EQ(calls(QStringLiteral("--user stop")), 0);
        QFile::remove(path);
        if (path != backup)
            writeFile(path, kept);
    }
}

TEST_F(BrokerUpdate, CurrentBrokerIsLeftAloneEvenWithADamagedCopy)
{
    BrokerHarness running;
    running.process.start(BrokerHarness::program(), QStringList() << QStringLiteral("--directory") << security);
    // The update must find a broker that already answers; started before the socket exists, it
    // would see none and take the other course.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(security + QStringLiteral("/broker.sock")); }, 5000));
    // FormatFailuresReachTheCaller shows that this digest ends in a mismatch. An empty result here
    // means the running broker was asked first and the copy was never judged.
    settings.expectedDigest = QString(64, QLatin1Char('0'));
    EXPECT_EQ(run(), QString());
    EXPECT_EQ(calls(QStringLiteral("systemd-analyze")), 0);
}

TEST_F(BrokerUpdate, StartupRecordsAFailureAndWhetherTheOldBrokerIsKept)
{
    const QString record = profile + QStringLiteral("/resource-runtime-startup.json");
    // There is no handler around this call: the startup variant puts a failure into the record
    // file, where ensureResourceRuntime lets it out as an exception.
    runSync(ensureResourceRuntimeAtStartup(profile, settings), 60000);
    EXPECT_FALSE(QFile::exists(record)) << "nothing is recorded after a good update";

    // Stops the new broker and puts the old program back. Otherwise the running one would answer
    // protocol 1 and the wrong digest below would never be reached.
    TearDown();
    SetUp();
    // The mismatch is found before the service is stopped, so the old program is still in place
    // and the record says preserved.
    settings.expectedDigest = QString(64, QLatin1Char('0'));
    runSync(ensureResourceRuntimeAtStartup(profile, settings), 60000);
    EXPECT_EQ(readFile(record), "{\"state\":\"resource_runtime_not_activated\",\"previous_runtime_preserved\":true}");

    // A rollback that cannot put the old program back must not claim it was kept.
    TearDown();
    SetUp();
    // Removes the record of the previous step, so that what is read at the end comes from the
    // failed rollback.
    QFile::remove(record);
    scriptAsset("#!/bin/sh\nexec sleep 30\n");
    // The dangling link takes the name beside the installed program that the rollback needs.
    // Without it this script would end in an ordinary rollback, as in
    // RollsBackABrokerThatNeverAnswers.
    QFile::link(QStringLiteral("/nonexistent"), installed + QStringLiteral(".restore"));
    runSync(ensureResourceRuntimeAtStartup(profile, settings), 60000);
    EXPECT_EQ(readFile(record), "{\"state\":\"resource_runtime_not_activated\",\"previous_runtime_preserved\":false}");
}

TEST(BrokerAsset, ShippedCopyMatchesTheBuiltInDigest)
{
    // Besides checking the digest, this line rules out a missing shipped copy, which the next
    // comparison alone could miss because two missing files read as equal.
    EXPECT_EQ(resourceHash(readFile(shippedBroker)), QString::fromLatin1(builtInBrokerDigest()));
    EXPECT_EQ(readFile(shippedBroker), readFile(BrokerHarness::program()));
    EXPECT_TRUE(ResourceRuntimeSettings::defaults().assetPath.endsWith(
        QStringLiteral("/data/resource_runtime/security-broker")));
}

TEST(BrokerAsset, RealSystemdAcceptsTheUnitFile)
{
    const QString analyze = QStringLiteral("/usr/bin/systemd-analyze");
    if (!QFile::exists(analyze))
        GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir dir;
    QDir().mkpath(dir.file(QStringLiteral("run")));
    ::chmod(QFile::encodeName(dir.file(QStringLiteral("run"))).constData(), 0700);
    const QString unitPath = dir.file(QStringLiteral("velmiran-security.service"));
    // The unit names the broker that was built, since verify also complains about a command that
    // does not exist.
    writeFile(unitPath, brokerUnitText(BrokerHarness::program(), dir.file(QStringLiteral("security-v1"))).toUtf8());
    ProcessOptions options;
    // A runtime directory is supplied only if the environment has none; an existing one is kept,
    // so the user's service manager settings stay in use.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (environment.value(QStringLiteral("XDG_RUNTIME_DIR")).isEmpty())
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.file(QStringLiteral("run")));
    options.environment = environment;
    QStringList arguments;
    arguments << QStringLiteral("--user") << QStringLiteral("verify") << unitPath;
    const ProcessResult result = runSync(ChildProcess::run(analyze, arguments, 30000, options));
    // Only this one message leads to a skip; every other nonzero exit goes on to fail the check
    // below.
    if (result.exitCode != 0 && result.standardError.contains("Failed to initialize manager"))
        GTEST_SKIP() << "no user service manager here: " << result.standardError.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    // The tool can print a warning and still exit with 0, so its error output has to be empty as
    // well.
    EXPECT_TRUE(result.standardError.trimmed().isEmpty()) << result.standardError.toStdString();
}
