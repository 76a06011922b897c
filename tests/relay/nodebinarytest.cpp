// The headless node as a supervisor meets it: the real program with "--background-node"
// on a temporary data directory, its status file, SIGTERM and the stop request file.
#include "common/isotime.h"
#include "common/json.h"
#include "endwithtest.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");

class NodeProcess
{
public:
    NodeProcess()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TESSARY_DATA_DIR", dir.path() + "/data");
        environment.insert("HOME", dir.path());
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("TESSARY_AUTOCONNECT", "0");
        // Nothing may reach past this computer: an unused loopback port as the relay.
        environment.insert("TESSARY_RELAY_URL", "http://127.0.0.1:9/");
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setChildProcessModifier(endWithTest);
    }
    ~NodeProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QString file(const char *name) const { return dir.path() + "/data/studio/" + name; }

    // The node rewrites its status file in place, so a read can meet it half written;
    // a supervisor reads again, and so does this.
    Json status() const
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            QFile status(file("node-runtime.json"));
            if (status.open(QIODevice::ReadOnly)) {
                Json parsed = Json::parse(status.readAll().toStdString(), nullptr, false);
                if (parsed.is_object())
                    return parsed;
            }
            spin(10);
        }
        return nullptr;
    }

    bool startAndWaitForStatus()
    {
        process.start(kProgram, {QStringLiteral("--background-node")});
        return process.waitForStarted(10000) && spinUntil([this] { return status().is_object(); }, 30000);
    }

    // The exit code of a normal end, -1 when it did not end, -2 after a crash.
    int waitForEnd()
    {
        if (!spinUntil([this] { return process.state() == QProcess::NotRunning; }, 30000))
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    TempDir dir;
    QProcess process;
};

} // namespace

TEST(NodeBinary, SigtermEndsAnIdleNodeWithCodeZero)
{
    NodeProcess node;
    ASSERT_TRUE(node.startAndWaitForStatus());
    const Json status = node.status();
    EXPECT_EQ(status["mode"], "background");
    EXPECT_EQ(status["pid"], node.process.processId());
    EXPECT_EQ(status["stop_requested"], false);
    node.process.terminate();
    EXPECT_EQ(node.waitForEnd(), 0);
    EXPECT_EQ(node.status()["stop_requested"], true) << "the status file stays with its last content";
}

TEST(NodeBinary, StopRequestFileEndsTheNodeWithCodeZero)
{
    NodeProcess node;
    ASSERT_TRUE(node.startAndWaitForStatus());
    Json request = Json::object();
    request["schema"] = 1;
    request["command"] = "stop";
    request["instance_id"] = node.status()["instance_id"];
    request["issued_at"] = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    QFile stop(node.file("node-stop.json"));
    ASSERT_TRUE(stop.open(QIODevice::WriteOnly));
    stop.write(compactJsonBytes(request));
    stop.close();
    EXPECT_EQ(node.waitForEnd(), 0);
    EXPECT_FALSE(QFile::exists(node.file("node-stop.json")));
}

namespace {

void makeFifo(const QString &path)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0) << path.toStdString();
}

} // namespace

TEST(NodeBinary, UnreadableProjectsFileIsToldOnStandardErrorAndInTheStatus)
{
    const QByteArray valid = R"({"schema":2,"projectRoots":[],"selectedId":null,"model":null,"projects":[]})";
    struct Case
    {
        const char *name;
        std::function<void(NodeProcess &)> plant;
        QString reason;   // %1: the projects file
    };
    const std::vector<Case> cases = {
        {"truncated", [&](NodeProcess &node) { node.dir.write("data/studio/environment.json", valid.left(30)); },
         QStringLiteral("Неверный JSON в файле %1")},
        {"empty", [&](NodeProcess &node) { node.dir.write("data/studio/environment.json", ""); },
         QStringLiteral("Неверный JSON в файле %1")},
        {"another schema",
         [&](NodeProcess &node) {
             node.dir.write("data/studio/environment.json", QByteArray(valid).replace("\"schema\":2", "\"schema\":3"));
         },
         QStringLiteral("Файл %1: Неизвестная версия файла")},
        {"symbolic link",
         [&](NodeProcess &node) {
             node.dir.write("elsewhere.json", valid);
             QDir().mkpath(node.dir.file("data/studio"));
             ASSERT_TRUE(QFile::link(node.dir.file("elsewhere.json"), node.file("environment.json")));
         },
         QStringLiteral("Файл %1: Файл истории среды не должен быть ссылкой")},
        {"fifo",
         [&](NodeProcess &node) {
             QDir().mkpath(node.dir.file("data/studio"));
             makeFifo(node.file("environment.json"));
         },
         QStringLiteral("Не удалось прочитать файл %1: это не обычный файл")},
    };
    for (const Case &c : cases) {
        NodeProcess node;
        c.plant(node);
        node.process.setProcessChannelMode(QProcess::SeparateChannels);
        ASSERT_TRUE(node.startAndWaitForStatus()) << c.name;
        const QString expected = QStringLiteral("Не удалось прочитать историю среды. Исходный файл оставлен; доступна "
                                                "копия environment.backup.json. ")
            + c.reason.arg(node.file("environment.json"));
        EXPECT_EQ(node.status()["workspace_error"], expected.toStdString()) << c.name;
        QByteArray said;
        EXPECT_TRUE(spinUntil([&] { return said += node.process.readAllStandardError(), said.contains('\n'); }, 10000));
        EXPECT_TRUE(said.contains(("VELMIRAN node: " + expected).toUtf8())) << c.name << ": " << said.toStdString();
        node.process.terminate();
        EXPECT_EQ(node.waitForEnd(), 0) << c.name;
    }

    NodeProcess healthy;
    healthy.dir.write("data/studio/environment.json", valid);
    ASSERT_TRUE(healthy.startAndWaitForStatus());
    EXPECT_TRUE(healthy.status()["workspace_error"].is_null());
}

TEST(NodeBinary, FifoAtAStateFileNeverStopsTheNode)
{
    // Each of these is read or written while the node starts; none of them may hold its
    // one event loop, so the node gets to its status and SIGTERM still ends it.
    for (const char *name : {"network-session.json", "installation-profile.json", "automations.json",
                             "node-runtime.json"}) {
        NodeProcess node;
        QDir().mkpath(node.dir.file("data/studio"));
        makeFifo(node.file(name));
        const bool statusIsTheFifo = QLatin1String(name) == QLatin1String("node-runtime.json");
        if (statusIsTheFifo)
            node.process.setProcessChannelMode(QProcess::SeparateChannels);
        node.process.start(kProgram, {QStringLiteral("--background-node")});
        ASSERT_TRUE(node.process.waitForStarted(10000));
        if (statusIsTheFifo) {
            // No status to wait for: it is the FIFO. The node's first status pass says it
            // could not write it, and by then the node takes SIGTERM as its own; a loaded
            // machine may take seconds to get there.
            const QByteArray line = (QStringLiteral("VELMIRAN node: не удалось записать ") + node.file(name)).toUtf8();
            QByteArray said;
            EXPECT_TRUE(spinUntil([&] { return said += node.process.readAllStandardError(), said.contains(line); }, 20000))
                << said.toStdString();
        } else {
            EXPECT_TRUE(spinUntil([&] { return node.status().is_object(); }, 20000)) << name;
        }
        node.process.terminate();
        EXPECT_EQ(node.waitForEnd(), 0) << name;
    }
}

// A status file that cannot be written (a folder stands in its place) never stops the node;
// it is told on standard error, once and not at every status pass.
TEST(NodeBinary, AStatusFileThatCannotBeWrittenIsToldOnStandardErrorOnce)
{
    NodeProcess node;
    QDir().mkpath(node.file("node-runtime.json"));
    node.process.setProcessChannelMode(QProcess::SeparateChannels);
    node.process.start(kProgram, {QStringLiteral("--background-node")});
    ASSERT_TRUE(node.process.waitForStarted(10000));
    const QByteArray line = (QStringLiteral("VELMIRAN node: не удалось записать ") + node.file("node-runtime.json")
                             + QStringLiteral(": "))
                                .toUtf8();
    QByteArray said;
    EXPECT_TRUE(spinUntil([&] { return said += node.process.readAllStandardError(), said.contains(line); }, 20000))
        << said.toStdString();
    spin(1500);
    said += node.process.readAllStandardError();
    EXPECT_EQ(said.count(line), 1) << said.toStdString();
    node.process.terminate();
    EXPECT_EQ(node.waitForEnd(), 0);
}

TEST(NodeBinary, FifoAtTheLockOrTheJournalStopsTheStartWithItsName)
{
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"host-owner.lock", "Не удалось открыть файл %1: это не обычный файл"},
        {"node-turn.json", "Не удалось прочитать файл %1: это не обычный файл"},
    };
    for (const auto &[name, text] : cases) {
        NodeProcess node;
        QDir().mkpath(node.dir.file("data/studio"));
        makeFifo(node.file(name));
        node.process.setProcessChannelMode(QProcess::SeparateChannels);
        node.process.start(kProgram, {QStringLiteral("--background-node")});
        EXPECT_EQ(node.waitForEnd(), 78) << name;
        const QByteArray said = node.process.readAllStandardError();
        EXPECT_TRUE(said.contains("VELMIRAN node startup blocked: " + QString::fromUtf8(text).arg(node.file(name)).toUtf8()))
            << name << ": " << said.toStdString();
    }
}

// A crash leaves behind the private copy a claim of the history's owner writes before it
// links it into place, and a voice message that was playing. The next start removes them
// before anything of the profile is used; what merely looks alike stays.
TEST(NodeBinary, WhatACrashLeftInTheProfileIsRemovedAtTheNextStart)
{
    NodeProcess node;
    const QString owner = QStringLiteral("data/studio/conversation-source-owner.json.0123456789abcdef.tmp");
    const QString actions = QStringLiteral("data/studio/device-resources/") + QString(64, QLatin1Char('c'))
                            + QStringLiteral("/actions/");
    const QString played = actions + QStringLiteral("resource-AAAAAAAAAAAAAAAAAAAAAAAA.wav");
    const QString written = actions + QStringLiteral("resource-BBBBBBBBBBBBBBBBBBBBBBBB.wav.tmp");
    const QString journal = actions + QStringLiteral("resource-AAAAAAAAAAAAAAAAAAAAAAAA.json");
    const QString notes = QStringLiteral("data/studio/conversation-source-owner.json.notes");
    node.dir.write(owner, R"({"schema":1,"scope":"https://relay.example/tessary/|net-1"})");
    node.dir.write(played, "RIFF");
    node.dir.write(written, "RIFF");
    node.dir.write(journal, R"({"digest":"d","state":"attempted"})");
    node.dir.write(notes, "kept");
    ASSERT_TRUE(node.startAndWaitForStatus());
    EXPECT_FALSE(node.dir.exists(owner));
    EXPECT_FALSE(node.dir.exists(played));
    EXPECT_FALSE(node.dir.exists(written)) << "a recording cut short while it was written";
    EXPECT_TRUE(node.dir.exists(journal)) << "the journal answers a repeated delivery";
    EXPECT_TRUE(node.dir.exists(notes));
    node.process.terminate();
    EXPECT_EQ(node.waitForEnd(), 0);
}
