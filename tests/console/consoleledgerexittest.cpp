// The remote console closed by the person while its usage ledger is being written: the
// real program on a private display, its window closed as a window manager closes it, and
// a "chmod" that takes its time (a busy disk) holding the ledger's save when the window
// closes. What the ledger held is on disk after the program has ended, and no empty
// temporary file is left beside it.
#include "consoleprogram.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

Json runningRow()
{
    Json row = Json::object();
    row["request_id"] = std::string(64, 'a');
    row["revision"] = 3;
    row["started_at"] = 1700000000.125;
    row["ended_at"] = nullptr;
    row["status"] = "running";
    row["operation"] = "coding";
    row["_category_version"] = 2;
    row["model"] = "gpt-5-codex";
    row["quality"] = "reported";
    row["counts"] = nullptr;
    row["_scope"] = "https://relay.example/tessary/|net-1";
    row["_thread"] = "thread-1";
    row["_turn"] = "turn-1";
    row["_parts"] = Json::object();
    row["_ack"] = 0;
    return row;
}

} // namespace

TEST(ConsoleLedgerExit, ClosingTheWindowDuringTheLedgersSaveLeavesItWrittenWhole)
{
    TempDir certificates;
    RelayProcess relay;
    ASSERT_TRUE(relay.start(certificates.path()));
    qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
    ConsoleProgram console{relay, certificates.path()};
    ASSERT_TRUE(console.startBroker());
    ASSERT_EQ(relay.command("user anna " + kConsolePassword.toUtf8()), "ok");
    ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("phone-1", "Пульт на компьютере", "phone", true))), "ok");
    ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("host-1", "Рабочий ПК", "host", true, true))), "ok");
    ASSERT_EQ(relay.command(R"(view {"host_id":"host-1","online":true,"codex_connected":true,"busy":false,"requests":[],)"
                            R"("projects":[],"selected_id":null,"messages":[]})"),
              "ok");
    console.signIn("phone-1", true);

    // A request left running by an earlier run: the ledger marks it unknown and saves.
    const QString ledger = console.profile() + QStringLiteral("/token-usage-v1.json");
    Json file = Json::object();
    file["schema"] = 1;
    file["scope"] = "https://relay.example/tessary/|net-1";
    file["device"] = "phone-1";
    file["rows"] = Json::object();
    file["rows"]["https://relay.example/tessary/|net-1:" + std::string(64, 'a')] = runningRow();
    console.home.write(QStringLiteral("ledger.json"), compactJsonBytes(file));
    ASSERT_TRUE(QFile::copy(console.home.file(QStringLiteral("ledger.json")), ledger));
    // The "chmod" of the ledger's save takes long; every other one is the system's.
    console.home.write(QStringLiteral("bin/chmod"),
                       "#!/bin/sh\ncase \"$2\" in *token-usage*) sleep 60;; esac\nexec /bin/chmod \"$@\"\n");
    QFile::setPermissions(console.home.file(QStringLiteral("bin/chmod")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    console.extraEnvironment.insert(QStringLiteral("PATH"), console.home.file(QStringLiteral("bin")) + QLatin1Char(':')
                                                                + qEnvironmentVariable("PATH"));
    ASSERT_TRUE(console.start());
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(ledger + QStringLiteral(".tmp")); }, 60000))
        << "the ledger never began its save";

    ASSERT_TRUE(console.screen.display().close(console.window));
    QProcess &program = console.screen.program();
    ASSERT_TRUE(spinUntil([&] { return program.state() == QProcess::NotRunning; }, 30000)) << "the console did not end";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);

    EXPECT_FALSE(QFile::exists(ledger + QStringLiteral(".tmp"))) << "an empty temporary file was left";
    QFile saved(ledger);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const Json written = tryParseJson(saved.readAll());
    ASSERT_TRUE(written.is_object());
    const Json row = written["rows"].begin().value();
    EXPECT_EQ(row["status"], "unknown") << written.dump();
    EXPECT_EQ(row["revision"], 4);
    EXPECT_EQ(QFileInfo(ledger).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    qunsetenv("SSL_CERT_FILE");
}
