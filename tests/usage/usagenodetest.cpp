// The headless node keeps no usage ledger: the real program with "--background-node" on a
// profile that holds one neither reads nor rewrites it, from its start to its end.
#include "common/json.h"
#include "endwithtest.h"
#include "runsync.h"
#include "tempdir.h"
#include "usage/usageaccounting.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");

// A ledger whose one request was still running when it was written: a ledger that read it
// would mark the request unknown and write the file again.
QByteArray ledgerWithARunningRequest()
{
    Json row = Json::object();
    row["request_id"] = std::string(64, 'a');
    row["revision"] = 3;
    row["status"] = "running";
    row["counts"] = nullptr;
    row["_scope"] = "http://127.0.0.1:9/|net-1";
    row["_thread"] = "thread-1";
    row["_turn"] = "turn-1";
    row["_ack"] = 0;
    Json file = Json::object();
    file["schema"] = 1;
    file["scope"] = "http://127.0.0.1:9/|net-1";
    file["device"] = "host-1";
    file["rows"] = Json::object({{"http://127.0.0.1:9/|net-1:" + std::string(64, 'a'), row}});
    return compactJsonBytes(file);
}

} // namespace

TEST(UsageNode, TheHeadlessNodeNeitherReadsNorWritesTheLedger)
{
    TempDir dir;
    const QString profile = dir.path() + QStringLiteral("/data/studio");
    ASSERT_TRUE(QDir().mkpath(profile));
    const QByteArray ledger = ledgerWithARunningRequest();
    dir.write(QStringLiteral("data/studio/") + UsageAccounting::fileName(), ledger);

    QProcess node;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TESSARY_DATA_DIR"), dir.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("HOME"), dir.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TESSARY_AUTOCONNECT"), QStringLiteral("0"));
    environment.insert(QStringLiteral("TESSARY_RELAY_URL"), QStringLiteral("http://127.0.0.1:9/"));
    node.setProcessEnvironment(environment);
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.setChildProcessModifier(endWithTest);
    node.start(kProgram, {QStringLiteral("--background-node")});
    ASSERT_TRUE(node.waitForStarted(10000));
    // Up when it has written its status; a ledger would have been read by then.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(profile + QStringLiteral("/node-runtime.json")); }, 30000));
    node.terminate();   // a ledger's last holder would write it now
    ASSERT_TRUE(spinUntil([&] { return node.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(node.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(node.exitCode(), 0);

    EXPECT_EQ(dir.read(QStringLiteral("data/studio/") + UsageAccounting::fileName()).toStdString(), ledger.toStdString());
    EXPECT_FALSE(QFile::exists(profile + QLatin1Char('/') + UsageAccounting::damagedName()));
    EXPECT_FALSE(QFile::exists(profile + QLatin1Char('/') + UsageAccounting::fileName() + QStringLiteral(".tmp")));
}
