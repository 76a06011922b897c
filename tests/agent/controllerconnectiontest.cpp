// The controller's connection to the agent, driven through the scripted fake agent as a
// real child process (and once through the pinned real agent, offline): connecting to
// ready or to sign-in, back-off, loss of the process mid-turn, writer conflicts, the
// account gate holding reconnects, stale attempts and the connection-health file.

#include "agent/codexbridge.h"
#include "agent/rpcfailure.h"
#include "agent/tessarycontroller.h"
#include "agent/tessaryproject.h"
#include "common/failure.h"

#include "fakeagentscript.h"
#include "offlinecodexhome.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <chrono>

using namespace tessary;
using namespace std::chrono_literals;
using tessary::test::FakeAgentScript;
using tessary::test::kFakeAgentPath;
using tessary::test::runSync;
using tessary::test::ScopedEnv;
using tessary::test::spin;
using tessary::test::spinUntil;
using tessary::test::TempDir;
using tessary::test::answerWith;
using tessary::test::refuseWith;
using tessary::test::rule;

namespace {

const QString kReady = QStringLiteral("Codex подключён. Можно разговаривать");
const QString kSignIn = QStringLiteral("Осталось войти в аккаунт");
const QString kConnecting = QStringLiteral("Подключаем Codex");
// Set when an attempt to connect fails. kLost below is for an established connection that breaks,
// and the tests tell the two cases apart by these texts.
const QString kRetrying = QStringLiteral("Связь с Codex прервалась. Повторяем подключение");
const QString kClosed = QStringLiteral("Связь закрыта. Проект остаётся на компьютере");
const QString kLost = QStringLiteral("Связь прервалась. Восстанавливаем подключение");
const QString kContinuing = QStringLiteral("Codex продолжает предыдущую задачу");
const QString kWriterConflict = QStringLiteral("Чат занят в другом окне. Историю можно открыть отдельно");
const QString kLostDetail = QStringLiteral("Связь закрылась. Изменённые файлы остаются в проекте. Подключитесь и "
                                           "проверьте состояние, прежде чем повторять задачу.");
const QString kMissingEngine = QStringLiteral("Движок Codex отсутствует в установке. Переустановите настольный клиент.");

Json signedInAnswer()
{
    return Json::parse(R"({"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"},
                           "requiresOpenaiAuth":true,"userId":"user-1"})");
}

Json signedOutAnswer()
{
    return Json::parse(R"({"account":null,"requiresOpenaiAuth":true})");
}

// The default model is the second entry, so a controller that simply took the first one would end
// up with gpt-a and fail the tests expecting gpt-b.
Json modelsAnswer()
{
    return Json::parse(R"({"data":[{"model":"gpt-a","isDefault":false},{"model":"gpt-b","isDefault":true}],
                           "nextCursor":null})");
}

Json limitsAnswer()
{
    return Json::parse(R"({"rateLimits":{"limitId":"codex","limitName":"Codex",
                           "primary":{"usedPercent":12.5,"windowDurationMins":300,"resetsAt":1797253564},
                           "secondary":null}})");
}

// The status decides what a resume does: "inProgress" leaves the controller busy with turn-1, and
// "completed" lets it settle a turn it had lost sight of.
Json threadAnswer(const char *turnStatus)
{
    Json turn = Json::object();
    turn["id"] = "turn-1";
    turn["status"] = turnStatus;
    turn["items"] = Json::array();
    Json thread = Json::object();
    thread["id"] = "thr-1";
    thread["turns"] = Json::array({turn});
    Json answer = Json::object();
    answer["thread"] = thread;
    return answer;
}

// Ends the agent process with the given code when "test/exit" arrives, which the controller sees
// as a lost connection.
Json exitRule(int code)
{
    Json exit = Json::object();
    exit["exit"] = code;
    return rule("test/exit", Json::array({exit}));
}

// An agent that is signed in and answers everything the connect asks.
Json readyRules(const Json &account = signedInAnswer())
{
    Json rules = Json::array();
    // The account rule must stay first, because AnOvertakenAttemptChangesNothing replaces rules[0]
    // with a slower answer.
    rules.push_back(rule("account/read", Json::array({answerWith(account)})));
    rules.push_back(rule("model/list", Json::array({answerWith(modelsAnswer())})));
    rules.push_back(rule("account/rateLimits/read", Json::array({answerWith(limitsAnswer())})));
    rules.push_back(exitRule(3));
    return rules;
}

// The message has no id and the exit happens later in another process, so callers wait for the
// controller's state to change.
void askAgentToExit(TessaryController &controller)
{
    Json message = Json::object();
    message["method"] = "test/exit";
    message["params"] = Json::object();
    controller.bridge->send(message);
}

Json health(const FakeAgentScript &script)
{
    const QByteArray bytes = script.read(QStringLiteral("connection-health.json"));
    // Parsing without exceptions turns an empty or half-written file into a discarded value, which
    // is_object() rejects, instead of throwing inside a signal handler.
    return Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
}

// What the controller looked like at each notification.
struct Seen
{
    QString phase;
    std::optional<QString> detail;
    bool wanted = false;
    bool connecting = false;
    bool connected = false;
    bool busy = false;
    bool uncertain = false;
    std::optional<QString> turnId;
    // Empty means that no reconnect is scheduled at the moment of the notification.
    std::optional<std::chrono::milliseconds> delay;
    Json health;
};

// Keeps a history because states such as "connecting" or a 2 ms retry pass too quickly to be
// caught by polling. The lambda holds `this` and refers to the controller and script, so the
// recorder must stay in place while notifications can arrive.
class Recorder
{
public:
    Recorder(TessaryController &controller, const FakeAgentScript &script)
    {
        // Sender and receiver are the same object, so the slot runs directly inside the signal.
        // Each entry is therefore the state at that instant, and the health file must already be
        // written when the signal is sent.
        QObject::connect(&controller, &TessaryController::changed, &controller, [this, &controller, &script] {
            seen.push_back(Seen{controller.phase, controller.detail, controller.wanted, controller.connecting,
                                controller.connected, controller.busy, controller.uncertain, controller.turnId,
                                controller.reconnectDelay(), health(script)});
        });
    }
    std::vector<Seen> seen;
};

} // namespace

// Covers the whole good path: the state after the connect, the health record, the limits that
// arrive later and their repeated refresh, and a second connect that must do nothing.
TEST(ControllerConnection, ConnectsToReadyWithModelsLimitsAndHealth)
{
    FakeAgentScript script;
    script.setRules(readyRules());
    TessaryController controller(script.profile);
    // The controller's waits are counted in this unit, so 1 ms makes back-off and refresh quick
    // enough to observe.
    controller.connectionTimeUnit = 1ms;
    runSync(controller.connectAgent(kFakeAgentPath), 15000);

    EXPECT_TRUE(controller.connected);
    EXPECT_TRUE(controller.authenticated);
    EXPECT_FALSE(controller.connecting);
    EXPECT_EQ(controller.phase, kReady);
    EXPECT_EQ(controller.detail, std::nullopt);
    EXPECT_EQ(controller.enginePath, kFakeAgentPath);
    // The controller keeps the plain list from "data", without the paging wrapper around it.
    EXPECT_EQ(controller.models, modelsAnswer()["data"]);
    EXPECT_EQ(controller.model, QStringLiteral("gpt-b")); // no default yet: the agent's default
    EXPECT_EQ(controller.reconnectDelay(), std::nullopt);

    const Json record = health(script);
    ASSERT_TRUE(record.is_object());
    // The keys are collected in the order they were written, and the expected list is not
    // alphabetical, so the order of the fields in the file is part of what is checked.
    std::vector<std::string> keys;
    for (const auto &item : record.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "state", "time", "connected", "authenticated", "connecting",
                                              "wanted", "retry_attempt"}));
    EXPECT_EQ(record["schema"], 1);
    EXPECT_EQ(record["state"], "ready");
    // The time must be UTC with exactly three decimals and a final Z, for example
    // 2026-12-14T10:00:00.000Z.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"))
                    .match(QString::fromStdString(record["time"].get<std::string>()))
                    .hasMatch());
    EXPECT_EQ(record["connected"], true);
    EXPECT_EQ(record["authenticated"], true);
    EXPECT_EQ(record["connecting"], false);
    EXPECT_EQ(record["wanted"], true);
    EXPECT_EQ(record["retry_attempt"], 0);

    // The limits arrive without being waited for, then every "minute" (1 ms here).
    ASSERT_TRUE(spinUntil([&] { return controller.quota.contains("buckets"); }, 5000));
    EXPECT_EQ(controller.quota["buckets"][0]["id"], "codex");
    EXPECT_TRUE(controller.quotaTimerRunning());
    // One read can come from the connect itself, so three prove that the timer fires more than
    // once.
    EXPECT_TRUE(spinUntil([&] { return script.count(QStringLiteral("account/rateLimits/read")) >= 3; }, 5000));

    // A second connect while connected changes nothing and starts no agent.
    controller.phase = QStringLiteral("unchanged");
    runSync(controller.connectAgent(kFakeAgentPath), 5000);
    EXPECT_EQ(controller.phase, QStringLiteral("unchanged"));
    // The log covers all agent processes of this script, so one "initialize" shows that no second
    // agent was started.
    EXPECT_EQ(script.count(QStringLiteral("initialize")), 1);
    // Just the first four messages have a fixed order. The limits reads come after them at times
    // that depend on the timer.
    EXPECT_EQ(script.received().mid(0, 4),
              (QStringList{"initialize", "initialized", "account/read", "model/list"}));
}

// A project whose folder was deleted: the agent still connects (in the profile folder), the
// person is told what happened and what to do, and nothing retries for ever.
TEST(ControllerConnection, ASelectedProjectWhoseFolderWasDeletedStillConnectsAndSaysSo)
{
    FakeAgentScript script;
    script.setRules(readyRules());
    TessaryController controller(script.profile);
    controller.connectionTimeUnit = 1ms;
    const QString folder = script.profile + QStringLiteral("/../Рецепты");
    QDir().mkpath(folder);
    // Resolved while the folder still exists, because canonicalFilePath() returns an empty string
    // for a missing path.
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    // The folder's parent is made a project root, so the path lies within the roots and its
    // absence is the one thing wrong with it.
    controller.projectRoots = {QFileInfo(resolved).path()};
    controller.projects.append(std::make_shared<TessaryProject>(
        TessaryProject{.id = QStringLiteral("project-1"), .name = QStringLiteral("Рецепты"), .directory = resolved}));
    controller.selectedId = QStringLiteral("project-1");
    ASSERT_TRUE(QDir(resolved).removeRecursively());

    runSync(controller.connectAgent(kFakeAgentPath), 15000);
    EXPECT_TRUE(controller.connected);
    EXPECT_EQ(controller.phase, kReady);
    ASSERT_TRUE(controller.detail.has_value());
    EXPECT_TRUE(controller.detail->startsWith(QStringLiteral("Папка проекта «Рецепты» не найдена")))
        << controller.detail->toStdString();
    EXPECT_TRUE(controller.projectFolderMissing) << "the hub offers to attach a folder again";
    // The folder would still be missing at the next attempt, so the connect must count as
    // successful, with the problem told in detail, and leave no retry pending.
    EXPECT_EQ(controller.reconnectDelay(), std::nullopt) << "no retry that would fail the same way";
    // No thread is started for the project, since there is no folder for it to work in.
    EXPECT_EQ(script.count(QStringLiteral("thread/start")), 0);
    EXPECT_EQ(script.count(QStringLiteral("initialize")), 1);
}

// A tool whose installation was cut short or spoilt (its binding is no JSON object) must not
// keep the person from their chats: the thread starts without the tool, the hub says once,
// in Russian, what is wrong and what to do, and nothing retries.
TEST(ControllerConnection, ADamagedToolIsLeftOutOfTheThreadAndSaidOnce)
{
    struct Case
    {
        const char *binding;
        QByteArray content;
        QString said;
    };
    const QString documents = QStringLiteral(
        "Установка обработки документов повреждена: её описание испорчено. Установите обработку документов заново. "
        "Чаты работают без обработки документов.");
    const QString browser = QStringLiteral(
        "Установка браузерных инструментов повреждена: её описание испорчено. Установите браузерные инструменты "
        "заново. Чаты работают без браузерных инструментов.");
    // The first two texts are cut short. The third is well formed, but 1e400 does not fit a
    // double, which the parser reports with a different exception type than a syntax error, so
    // handling syntax errors alone would miss it.
    const Case cases[] = {
        {"documents/binding.json", R"({"schema":1,"digest":"0123)", documents},
        {"browser/mcp-binding.json", "{", browser},
        {"browser/mcp-binding.json", R"({"schema":1e400})", browser},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.content.toStdString());
        FakeAgentScript script;
        Json rules = readyRules();
        // The thread/start answer holds a thread without turns, so opening it leaves nothing
        // running and the phase can become ready.
        Json opened = Json::object();
        opened["thread"] = Json{{"id", "thr-1"}, {"turns", Json::array()}};
        rules.push_back(rule("thread/start", Json::array({answerWith(opened)}), true));
        script.setRules(rules);
        // The bindings belong to the data folder, which is the parent of the profile, not to the
        // profile itself.
        const QString data = QFileInfo(script.profile).path();
        const QString path = data + QLatin1Char('/') + QString::fromLatin1(each.binding);
        QDir().mkpath(QFileInfo(path).path());
        QFile binding(path);
        ASSERT_TRUE(binding.open(QIODevice::WriteOnly));
        binding.write(each.content);
        // Closed before the controller is created so that the content is flushed to disk when the
        // binding is read.
        binding.close();

        TessaryController controller(script.profile);
        controller.connectionTimeUnit = 1ms;
        // Two projects are needed: the first thread brings the warning, the second shows that it
        // is not repeated.
        for (const char *id : {"project-1", "project-2"})
            controller.projects.append(std::make_shared<TessaryProject>(
                TessaryProject{.id = QString::fromLatin1(id), .name = QString::fromLatin1(id)}));
        controller.selectedId = QStringLiteral("project-1");
        QDir().mkpath(controller.projectDirectory());
        runSync(controller.connectAgent(kFakeAgentPath), 15000);

        EXPECT_TRUE(controller.connected);
        EXPECT_EQ(controller.phase, kReady);
        EXPECT_EQ(controller.detail, each.said);
        EXPECT_EQ(controller.reconnectDelay(), std::nullopt) << "nothing retries";
        std::vector<Json> starts;
        for (const Json &message : script.receivedMessages()) {
            if (jsonString(message, "method") == QLatin1String("thread/start"))
                starts.push_back(message);
        }
        ASSERT_EQ(starts.size(), 1u);
        // The key must be absent altogether, not present with an empty or partial tool entry.
        EXPECT_FALSE(starts[0]["params"].contains("config")) << "no tool to give the agent";

        // The person dismissed it; the next thread starts without it and without a word.
        controller.detail.reset();
        // Selecting a project without a thread starts one over the existing connection, as the
        // single "initialize" below confirms.
        runSync(controller.selectProject(QStringLiteral("project-2")), 15000);
        EXPECT_EQ(script.count(QStringLiteral("thread/start")), 2);
        EXPECT_EQ(controller.detail, std::nullopt);
        EXPECT_EQ(script.count(QStringLiteral("initialize")), 1);
    }
}

// gpt-a is in the agent's list, so it is kept although gpt-b is the agent's default. "gone" is not
// in the list and gives way to gpt-b.
TEST(ControllerConnection, KeepsAKnownDefaultModelAndReplacesAnUnknownOne)
{
    for (const auto &[before, after] : std::vector<std::pair<QString, QString>>{{"gpt-a", "gpt-a"}, {"gone", "gpt-b"}}) {
        FakeAgentScript script;
        script.setRules(readyRules());
        TessaryController controller(script.profile);
        controller.model = before;
        runSync(controller.connectAgent(kFakeAgentPath), 15000);
        EXPECT_EQ(controller.model, after) << before.toStdString();
    }
}

// Being signed out is not a failed connection: the agent stays connected, nothing is retried, and
// neither models nor limits are asked for.
TEST(ControllerConnection, SignedOutEndsConnectedWaitingForSignIn)
{
    FakeAgentScript script;
    script.setRules(readyRules(signedOutAnswer()));
    TessaryController controller(script.profile);
    controller.connectionTimeUnit = 1ms;
    // A model is set beforehand so that the check for nullopt proves it was cleared and not merely
    // left unset.
    controller.model = QStringLiteral("gpt-a");
    runSync(controller.connectAgent(kFakeAgentPath), 15000);

    EXPECT_TRUE(controller.connected);
    EXPECT_FALSE(controller.authenticated);
    EXPECT_EQ(controller.phase, kSignIn);
    EXPECT_EQ(controller.models, Json::array());
    EXPECT_EQ(controller.model, std::nullopt);
    EXPECT_FALSE(controller.quotaTimerRunning());
    EXPECT_EQ(controller.reconnectDelay(), std::nullopt);
    EXPECT_EQ(health(script)["state"], "login_required");
    // With a unit of 1 ms this spans many refresh periods, so a timer started by mistake would
    // show up as a limits read.
    spin(50);
    EXPECT_EQ(script.count(QStringLiteral("model/list")), 0);
    EXPECT_EQ(script.count(QStringLiteral("account/rateLimits/read")), 0);
}

TEST(ControllerConnection, AnAccountReadAfterSigningInSaysReady)
{
    FakeAgentScript script;
    // Three rules for one method form a sequence: the connect reads signed out, the next read
    // signed in, and all later reads signed out again.
    Json rules = Json::array();
    rules.push_back(rule("account/read", Json::array({answerWith(signedOutAnswer())}), false));
    rules.push_back(rule("account/read", Json::array({answerWith(signedInAnswer())}), false));
    rules.push_back(rule("account/read", Json::array({answerWith(signedOutAnswer())})));
    rules.push_back(rule("model/list", Json::array({answerWith(modelsAnswer())})));
    rules.push_back(rule("account/rateLimits/read", Json::array({answerWith(limitsAnswer())})));
    script.setRules(rules);
    TessaryController controller(script.profile);
    runSync(controller.connectAgent(kFakeAgentPath), 15000);
    ASSERT_EQ(controller.phase, kSignIn);

    // Reads the account over the existing connection; the phase must change from sign-in to ready
    // without a new connect.
    runSync(controller.account(), 5000);
    EXPECT_TRUE(controller.authenticated);
    EXPECT_EQ(controller.phase, kReady);

    // Signed out elsewhere: the next read says so again.
    runSync(controller.account(), 5000);
    EXPECT_FALSE(controller.authenticated);
    EXPECT_EQ(controller.phase, kSignIn);

    // Any other line (a sign-in in progress, say) is the account actions' own and stays.
    controller.phase = QStringLiteral("Завершите вход в браузере, затем подтвердите выбранный аккаунт");
    // This read also answers signed out, yet the phase stays. The account read may replace its own
    // sign-in and ready lines, but not a text put there by something else.
    runSync(controller.account(), 5000);
    EXPECT_EQ(controller.phase, QStringLiteral("Завершите вход в браузере, затем подтвердите выбранный аккаунт"));
}

// With a unit of 1 ms the whole back-off plays out in well under a second. The recorder collects
// delay, phase and health for each failed attempt, and the lists are compared afterwards.
TEST(ControllerConnection, MissingExecutableBacksOffAndRecordsEachAttempt)
{
    FakeAgentScript script;
    TempDir empty;
    // Nothing to find: no override, no package beside the test, no pin, nothing on PATH.
    ScopedEnv path("PATH", empty.path().toUtf8());
    ScopedEnv home("HOME", empty.path().toUtf8());
    ScopedEnv override("TESSARY_CODEX_BIN", "");
    ScopedEnv runtime("TESSARY_CODEX_RUNTIME_DIR", "");
    ScopedEnv data("TESSARY_DATA_DIR", "");

    TessaryController controller(script.profile);
    controller.connectionTimeUnit = 1ms;
    Recorder recorder(controller, script);
    runSync(controller.connectAgent(), 15000);
    // Waits for six failures because the sixth is the first to show that the delay and the attempt
    // number have stopped growing.
    ASSERT_TRUE(spinUntil(
        [&] {
            return std::count_if(recorder.seen.begin(), recorder.seen.end(),
                                 [](const Seen &seen) { return seen.health["state"] == "failed"; })
                >= 6;
        },
        10000));
    controller.disconnectAgent();

    std::vector<long> delays;
    std::vector<int> failedAttempts;
    std::vector<int> connectingAttempts;
    for (const Seen &seen : recorder.seen) {
        if (seen.health["state"] == "failed") {
            EXPECT_EQ(seen.phase, kRetrying);
            EXPECT_EQ(seen.detail, kMissingEngine);
            EXPECT_EQ(seen.health["error_category"], "RpcFailure");
            EXPECT_FALSE(seen.connecting);
            // An assertion and not an expectation, since the next line dereferences the delay.
            ASSERT_TRUE(seen.delay);
            delays.push_back(long(seen.delay->count()));
            failedAttempts.push_back(seen.health["retry_attempt"].get<int>());
        } else if (seen.health["state"] == "connecting") {
            EXPECT_EQ(seen.phase, kConnecting);
            EXPECT_EQ(seen.detail, std::nullopt);
            connectingAttempts.push_back(seen.health["retry_attempt"].get<int>());
        }
    }
    // More attempts may have run before the disconnect, so the lists are cut to the six that are
    // compared. The wait above guarantees that at least six failures were recorded.
    delays.resize(6);
    failedAttempts.resize(6);
    connectingAttempts.resize(6);
    // The delay doubles from 2 units and is capped at 30: attempt 0 gives 2, attempt 3 gives 16,
    // and attempt 4 gives 30 where doubling would give 32. The attempt number stops at 4, so the
    // delay stays at 30.
    EXPECT_EQ(delays, (std::vector<long>{2, 4, 8, 16, 30, 30}));
    // The file shows the step before the increment of the failure it reports.
    EXPECT_EQ(failedAttempts, (std::vector<int>{0, 1, 2, 3, 4, 4}));
    EXPECT_EQ(connectingAttempts, (std::vector<int>{0, 1, 2, 3, 4, 4}));
    EXPECT_EQ(controller.enginePath, std::nullopt);
    // A disconnect writes its own state to the file, so the last failure does not remain there as
    // the current condition.
    EXPECT_EQ(health(script)["state"], "disabled");
    EXPECT_EQ(controller.phase, kClosed);
    // The pending retry went with the disconnect.
    const size_t notified = recorder.seen.size();
    EXPECT_EQ(controller.reconnectDelay(), std::nullopt);
    // Longer than the largest delay of 30 ms, so a retry that had survived the disconnect would
    // have sent another notification by now.
    spin(80);
    EXPECT_EQ(recorder.seen.size(), notified);

    // A named executable is remembered for later connects that name none; a process that
    // cannot be started is its own kind of failure.
    const QString absent = empty.file(QStringLiteral("no-such-codex"));
    runSync(controller.connectAgent(absent), 15000);
    EXPECT_EQ(controller.enginePath, absent);
    EXPECT_EQ(health(script)["state"], "failed");
    // A path that names a missing program is reported as "ProcessFailure", while finding no
    // program at all was "RpcFailure" above.
    EXPECT_EQ(health(script)["error_category"], "ProcessFailure");
    controller.disconnectAgent();
    // Clearing the visible field does not make the controller forget. The named path is remembered
    // separately, and the next connect without a name puts it back.
    controller.enginePath = std::nullopt;
    runSync(controller.connectAgent(), 15000);
    EXPECT_EQ(controller.enginePath, absent);
    controller.disconnectAgent();
}

// The counterpart to the remembered name above: a path that came from the search is not kept, so a
// program that has since gone away is not tried again.
TEST(ControllerConnection, AFoundExecutableIsSearchedForAgainNextTime)
{
    FakeAgentScript script;
    script.setRules(readyRules());
    TempDir empty;
    ScopedEnv path("PATH", empty.path().toUtf8());
    ScopedEnv home("HOME", empty.path().toUtf8());
    ScopedEnv runtime("TESSARY_CODEX_RUNTIME_DIR", "");
    ScopedEnv data("TESSARY_DATA_DIR", "");
    TessaryController controller(script.profile);
    // The second connect fails, and with a unit of one hour its retry cannot run during the test.
    controller.connectionTimeUnit = 1h;
    {
        // The inner scope limits the override to the first connect. The search then has nothing to
        // find, because the surrounding variables hide the other places.
        ScopedEnv override("TESSARY_CODEX_BIN", kFakeAgentPath.toUtf8());
        runSync(controller.connectAgent(), 15000);
        EXPECT_TRUE(controller.connected);
        EXPECT_EQ(controller.enginePath, kFakeAgentPath);
        controller.disconnectAgent();
    }
    ScopedEnv override("TESSARY_CODEX_BIN", "");
    runSync(controller.connectAgent(), 15000);
    EXPECT_FALSE(controller.connected);
    EXPECT_EQ(controller.enginePath, std::nullopt);
    EXPECT_EQ(controller.detail, kMissingEngine);
    controller.disconnectAgent();
}

// A conflict differs from other failures in that it clears `wanted`: retrying would go on
// competing for a chat that another window holds. An explicit connect is needed to go on.
TEST(ControllerConnection, WriterConflictStopsReconnectingUntilAskedAgain)
{
    FakeAgentScript script;
    Json rules = readyRules();
    rules.push_back(
        rule("thread/resume", Json::array({refuseWith("thread thr-1 already has an active writer")})));
    script.setRules(rules);
    // The project has no directory of its own, so it uses projects/p1 in the profile. The folder
    // must exist, or the missing-folder case would be met before the resume.
    QDir().mkpath(script.profile + QStringLiteral("/projects/p1"));

    TessaryController controller(script.profile);
    controller.connectionTimeUnit = 1ms;
    controller.projects.append(std::make_shared<TessaryProject>(
        TessaryProject{.id = QStringLiteral("p1"), .name = QStringLiteral("P"), .threadId = QStringLiteral("thr-1")}));
    controller.selectedId = QStringLiteral("p1");
    runSync(controller.connectAgent(kFakeAgentPath), 15000);

    EXPECT_FALSE(controller.wanted);
    EXPECT_FALSE(controller.connected);
    EXPECT_FALSE(controller.connecting);
    EXPECT_FALSE(controller.authenticated);
    EXPECT_EQ(controller.phase, kWriterConflict);
    // The person sees the fixed text of the conflict type and not the agent's own message.
    EXPECT_EQ(controller.detail, ThreadWriterConflict::text());
    EXPECT_EQ(health(script)["state"], "writer_conflict");
    // The state name already says what happened, so no error category is written, unlike for
    // "failed".
    EXPECT_FALSE(health(script).contains("error_category"));
    EXPECT_EQ(controller.reconnectDelay(), std::nullopt);
    // Twice the longest back-off of 30 units, enough for a wrongly scheduled retry to start
    // another agent and raise the count.
    spin(60);
    EXPECT_EQ(script.count(QStringLiteral("initialize")), 1);

    // Once the other window lets go, an explicit connect starts afresh.
    Json freed = readyRules();
    freed.push_back(rule("thread/resume", Json::array({answerWith(threadAnswer("completed"))})));
    // The new rules take effect with the next agent process. The connect below names no program
    // and relies on the path remembered from the first one.
    script.setRules(freed);
    runSync(controller.connectAgent(), 15000);
    EXPECT_TRUE(controller.connected);
    EXPECT_EQ(controller.phase, kReady);
    EXPECT_EQ(controller.activeThreadId, QStringLiteral("thr-1"));
}

// The agent dies while a turn is running. The controller must keep the turn id and mark the
// outcome uncertain, and then let the resumed thread tell how the turn ended instead of sending
// the task again.
TEST(ControllerConnection, LosingTheAgentMidTurnKeepsTheTurnAndTheReconnectSettlesIt)
{
    FakeAgentScript script;
    Json rules = readyRules();
    rules.push_back(rule("thread/resume", Json::array({answerWith(threadAnswer("inProgress"))})));
    script.setRules(rules);
    QDir().mkpath(script.profile + QStringLiteral("/projects/p1"));

    TessaryController controller(script.profile);
    controller.connectionTimeUnit = 1ms;
    // Plays the part of a turn journal: it reports an unconfirmed turn until onTurnCompleted is
    // called for it.
    bool journalPending = true;
    std::vector<QString> settled;
    controller.hasUnconfirmedTurn = [&] { return journalPending; };
    controller.onTurnCompleted = [&](QString threadId, QString turn) {
        settled.push_back(threadId + QLatin1Char('/') + turn);
        journalPending = false;
    };
    controller.projects.append(std::make_shared<TessaryProject>(
        TessaryProject{.id = QStringLiteral("p1"), .name = QStringLiteral("P"), .threadId = QStringLiteral("thr-1")}));
    controller.selectedId = QStringLiteral("p1");
    runSync(controller.connectAgent(kFakeAgentPath), 15000);
    ASSERT_TRUE(controller.connected);
    // The resumed thread has turn-1 "inProgress", so the controller takes it over as its running
    // turn although it was not started here.
    ASSERT_TRUE(controller.busy);
    ASSERT_EQ(controller.turnId, QStringLiteral("turn-1"));
    EXPECT_EQ(controller.phase, kContinuing);

    // A half-received answer and an open request are planted, so that their handling on loss can
    // be seen: the message stops streaming and the request is dropped.
    Json streaming = Json::object();
    streaming["role"] = "assistant";
    streaming["text"] = "half an answer";
    streaming["streaming"] = true;
    controller.project()->messages.push_back(streaming);
    Json pendingRequest = Json::object();
    pendingRequest["id"] = 7;
    controller.requests.push_back(pendingRequest);

    // The next agent reports the turn finished.
    Json finished = readyRules();
    finished.push_back(rule("thread/resume", Json::array({answerWith(threadAnswer("completed"))})));
    // Must be set before the exit below. With a 2 ms delay the next agent may start almost at
    // once, and it has to find the "completed" answer.
    script.setRules(finished);

    Recorder recorder(controller, script);
    askAgentToExit(controller);
    // Searches the recorded history, because the reconnect begins after 2 ms and the live phase
    // may no longer be kLost when the test looks.
    const auto lostSeen = [&] {
        return std::find_if(recorder.seen.begin(), recorder.seen.end(), [](const Seen &seen) { return seen.phase == kLost; });
    };
    ASSERT_TRUE(spinUntil([&] { return lostSeen() != recorder.seen.end(); }, 10000));
    // Copied, because further notifications append to the vector and would invalidate an iterator
    // into it.
    const Seen lost = *lostSeen();
    // Uncertain takes the place of busy: the turn is no longer observed, but it is not known to
    // have ended either, so its id is kept.
    EXPECT_TRUE(lost.uncertain);
    EXPECT_FALSE(lost.busy);
    EXPECT_FALSE(lost.connected);
    EXPECT_TRUE(lost.wanted);
    EXPECT_EQ(lost.turnId, QStringLiteral("turn-1"));
    EXPECT_EQ(lost.detail, kLostDetail);
    // The first back-off step of 2 units at 1 ms each.
    EXPECT_EQ(lost.delay, std::chrono::milliseconds(2));
    EXPECT_EQ(lost.health["state"], "disconnected");
    EXPECT_EQ(controller.project()->messages.back()["streaming"], false);

    ASSERT_TRUE(spinUntil([&] { return controller.connected && !controller.connecting; }, 10000));
    // The comparison with a one-element list also proves that the turn was settled exactly once,
    // not by both the resume and a later notification.
    EXPECT_EQ(settled, std::vector<QString>{QStringLiteral("thr-1/turn-1")});
    EXPECT_EQ(controller.turnId, std::nullopt);
    EXPECT_FALSE(controller.uncertain);
    EXPECT_FALSE(controller.busy);
    // A request of the dead process cannot be answered any more, so it must not be offered after
    // the reconnect.
    EXPECT_EQ(controller.requests, Json::array());
    EXPECT_EQ(controller.phase, kReady);
    EXPECT_EQ(health(script)["state"], "ready");
    // The task itself was never sent again.
    EXPECT_EQ(script.count(QStringLiteral("turn/start")), 0);
}

TEST(ControllerConnection, AnAgentDyingDuringTheAttemptGivesOneRetry)
{
    FakeAgentScript script;
    // The agent exits instead of answering "account/read", so the controller meets two signs of
    // one failure: the broken request and the end of the process.
    Json exit = Json::object();
    exit["exit"] = 5;
    Json rules = Json::array();
    rules.push_back(rule("account/read", Json::array({exit})));
    script.setRules(rules);
    TessaryController controller(script.profile);
    controller.connectionTimeUnit = 1h;
    runSync(controller.connectAgent(kFakeAgentPath), 15000);
    // Both the failed request and the process's exit are handled, in whichever order.
    spin(100);
    EXPECT_FALSE(controller.connected);
    EXPECT_FALSE(controller.connecting);
    EXPECT_TRUE(controller.wanted);
    EXPECT_TRUE(controller.phase == kRetrying || controller.phase == kLost) << controller.phase.toStdString();
    // One scheduled retry has the first delay of 2 units, here 2 hours. Had both signs advanced
    // the back-off, the delay would be the second step, 4 hours.
    EXPECT_EQ(controller.reconnectDelay(), std::chrono::milliseconds(2h));
    // Either handler may write the file last, so both states are accepted. What must not differ is
    // the single retry.
    const Json record = health(script);
    EXPECT_TRUE(record["state"] == "failed" || record["state"] == "disconnected") << record.dump();
    controller.disconnectAgent();
}

// While an account waits for confirmation, automatic reconnects are held back, but the person can
// still connect by hand. The wish to be connected is kept meanwhile.
TEST(ControllerConnection, AccountToConfirmHoldsReconnectsButNotAnExplicitConnect)
{
    FakeAgentScript script;
    script.setRules(readyRules());
    script.write(QStringLiteral("account-switch.json"), R"({"confirmation_required":true})");
    TessaryController controller(script.profile);
    controller.connectionTimeUnit = 1ms;
    runSync(controller.connectAgent(kFakeAgentPath), 15000);
    ASSERT_TRUE(controller.connected);
    EXPECT_TRUE(controller.confirmationRequired);
    EXPECT_FALSE(controller.authenticated);
    // A set gate is reported like a missing sign-in, since in both cases the person has to act on
    // the account first.
    EXPECT_EQ(health(script)["state"], "login_required");

    askAgentToExit(controller);
    ASSERT_TRUE(spinUntil([&] { return controller.phase == kLost; }, 10000));
    // Longer than the whole back-off range, so a reconnect that was not held would already have
    // raised the "initialize" count.
    spin(60);
    // Held: wanted, not connected, and no timer.
    EXPECT_TRUE(controller.wanted);
    EXPECT_FALSE(controller.connected);
    EXPECT_FALSE(controller.connecting);
    EXPECT_EQ(controller.reconnectDelay(), std::nullopt);
    EXPECT_EQ(script.count(QStringLiteral("initialize")), 1);

    // A failed attempt while held schedules nothing either.
    TempDir empty;
    runSync(controller.connectAgent(empty.file(QStringLiteral("no-such-codex"))), 15000);
    EXPECT_EQ(health(script)["state"], "failed");
    EXPECT_EQ(controller.reconnectDelay(), std::nullopt);

    runSync(controller.connectAgent(kFakeAgentPath), 15000);
    EXPECT_TRUE(controller.connected);
    // The failed attempt in between launched no agent, so just the first and the last connect are
    // counted.
    EXPECT_EQ(script.count(QStringLiteral("initialize")), 2);
}

// An attempt that is waiting on the agent while something newer happens must end quietly. After a
// wait it may not write its result into the phase, the detail, the health file or the retry timer.
TEST(ControllerConnection, AnOvertakenAttemptChangesNothing)
{
    FakeAgentScript script;
    Json rules = readyRules();
    Json slowAccount = Json::array();
    Json pause = Json::object();
    // The pause holds the attempt inside its account read, which gives the test a known point at
    // which to overtake it.
    pause["sleep"] = 300;
    slowAccount.push_back(pause);
    slowAccount.push_back(answerWith(signedInAnswer()));
    rules[0] = rule("account/read", slowAccount);
    script.setRules(rules);
    TessaryController controller(script.profile);
    controller.connectionTimeUnit = 1ms;

    // Overtaken by disconnect: the closed state stays.
    QCoro::Task<> first = controller.connectAgent(kFakeAgentPath);
    // The request must have reached the agent before the disconnect, so that the attempt is really
    // interrupted in the middle of a wait.
    ASSERT_TRUE(spinUntil([&] { return script.count(QStringLiteral("account/read")) == 1; }, 10000));
    controller.disconnectAgent();
    EXPECT_EQ(health(script)["state"], "disabled");
    // The overtaken task still has to finish, and without an exception reaching its caller.
    runSync(std::move(first), 10000);
    spin(30);
    EXPECT_EQ(controller.phase, kClosed);
    EXPECT_EQ(controller.detail, std::nullopt);
    EXPECT_FALSE(controller.connecting);
    EXPECT_FALSE(controller.connected);
    EXPECT_EQ(controller.reconnectDelay(), std::nullopt);
    EXPECT_EQ(health(script)["state"], "disabled");

    // Overtaken by a newer attempt: the newer one alone decides.
    QCoro::Task<> second = controller.connectAgent(kFakeAgentPath);
    // The count is 2 because the log goes on across agent processes: one read from the first
    // attempt, one from the second.
    ASSERT_TRUE(spinUntil([&] { return script.count(QStringLiteral("account/read")) == 2; }, 10000));
    controller.disconnectAgent();
    QCoro::Task<> third = controller.connectAgent(kFakeAgentPath);
    // The second task ends because its agent was closed, while the third is still inside its own
    // pause. The state must therefore still read as connecting, with no failure text from the
    // second.
    runSync(std::move(second), 10000);
    EXPECT_TRUE(controller.connecting);
    EXPECT_EQ(controller.phase, kConnecting);
    EXPECT_EQ(controller.detail, std::nullopt);
    EXPECT_EQ(health(script)["state"], "connecting");
    runSync(std::move(third), 10000);
    EXPECT_TRUE(controller.connected);
    EXPECT_EQ(controller.phase, kReady);
    EXPECT_EQ(health(script)["state"], "ready");
    EXPECT_EQ(controller.reconnectDelay(), std::nullopt);
}

// Two cases in which the health file must not be written: the path is a link, where writing would
// change the file it points to, and the profile folder does not exist, where writing must not
// create it. The connection itself works the same in the first.
TEST(ControllerConnection, HealthFileIsLeftAloneWhenALinkOrWithoutProfileFolder)
{
    FakeAgentScript script;
    script.setRules(readyRules());
    TempDir other;
    other.write(QStringLiteral("target.json"), "keep");
    ASSERT_TRUE(QFile::link(other.file(QStringLiteral("target.json")), script.file(QStringLiteral("connection-health.json"))));
    {
        // The scope destroys the controller before the target is read, so anything written while
        // it shuts down would be noticed as well.
        TessaryController controller(script.profile);
        runSync(controller.connectAgent(kFakeAgentPath), 15000);
        EXPECT_TRUE(controller.connected);
    }
    EXPECT_EQ(other.read(QStringLiteral("target.json")), QByteArray("keep"));

    const QString missing = other.file(QStringLiteral("no-profile"));
    TessaryController controller(missing);
    // The attempt fails and the disconnect follows, two moments at which a state would normally be
    // recorded.
    runSync(controller.connectAgent(other.file(QStringLiteral("no-such-codex"))), 15000);
    controller.disconnectAgent();
    EXPECT_EQ(controller.phase, kClosed);
    EXPECT_FALSE(QFileInfo::exists(missing + QStringLiteral("/connection-health.json")));
}

// The pinned real agent, offline: a model provider on a loopback port nobody listens on,
// found through "TESSARY_CODEX_BIN". Without an OpenAI provider it needs no account, so
// the controller counts it as signed in.
TEST(ControllerConnection, RealAgentConnectsReadyOffline)
{
    // The program comes from the project's own installed packages, and a missing one fails the
    // test with a hint instead of skipping it.
    const QString codex = QStringLiteral(TESSARY_CODEX_DIR "/node_modules/.bin/codex");
    ASSERT_TRUE(QFileInfo(codex).isExecutable()) << "the pinned Codex agent is missing; run `make deps`";
    TempDir home;
    home.write(QStringLiteral("config.toml"), tessary::test::OfflineCodexHome::config(0));
    // The agent unpacks read-only files into its home; make them removable at the end.
    struct Removable
    {
        QString path;
        ~Removable()
        {
            QDirIterator entries(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                 QDirIterator::Subdirectories);
            while (entries.hasNext()) {
                const QFileInfo info(entries.next());
                // Links are skipped because setting permissions follows them to the target, which
                // may lie outside this folder.
                if (!info.isSymLink())
                    QFile::setPermissions(info.filePath(), info.permissions() | QFile::WriteOwner | QFile::ExeOwner);
            }
        }
    } removable{home.path()};
    ScopedEnv codexHome("CODEX_HOME", home.path().toUtf8());
    ScopedEnv bin("TESSARY_CODEX_BIN", codex.toUtf8());
    // An empty value hides a key that may be set in the environment the test runs in, so the
    // result does not depend on the machine.
    ScopedEnv apiKey("OPENAI_API_KEY", "");
    TempDir profile;

    TessaryController controller(profile.path());
    runSync(controller.connectAgent(), 30000);
    EXPECT_EQ(controller.detail, std::nullopt);
    ASSERT_TRUE(controller.connected);
    EXPECT_TRUE(controller.authenticated);
    EXPECT_EQ(controller.phase, kReady);
    EXPECT_EQ(controller.enginePath, codex);
    // There is no account, yet the controller is authenticated. This is the "no account needed"
    // row of the account tests, here answered by the real agent.
    EXPECT_EQ(controller.agentAccount, Json::object());
    EXPECT_FALSE(controller.models.empty());
    EXPECT_TRUE(controller.model.has_value());
    // Read directly from the profile, since there is no FakeAgentScript here for the health()
    // helper.
    const QByteArray bytes = profile.read(QStringLiteral("connection-health.json"));
    EXPECT_EQ(Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false)["state"], "ready");
    // Without a ChatGPT account the agent refuses to read limits: the account has none,
    // which is checked and no failure.
    EXPECT_TRUE(spinUntil([&] { return controller.quota.contains("checked_at"); }, 10000));
    EXPECT_FALSE(controller.quota.contains("error")) << controller.quota.dump();
    controller.disconnectAgent();
}

// The pinned real agent, signed out: the provider asks for an OpenAI account, so the
// connection ends waiting for a sign-in, with no model list and no limits timer.
TEST(ControllerConnection, RealAgentSignedOutWaitsForSignIn)
{
    // Unlike the test before, this home is built with the second argument true, and the agent then
    // reports that an account is required.
    tessary::test::OfflineCodexHome home(0, true);
    ScopedEnv codexHome("CODEX_HOME", home.path().toUtf8());
    ScopedEnv bin("TESSARY_CODEX_BIN", tessary::test::OfflineCodexHome::codexExecutable().toUtf8());
    // As above, a key from the surrounding environment must not count as a sign-in here.
    ScopedEnv apiKey("OPENAI_API_KEY", "");
    TempDir profile;

    TessaryController controller(profile.path());
    runSync(controller.connectAgent(), 30000);
    // Waiting for a sign-in is still a live connection, so this is checked before the signed-out
    // state.
    ASSERT_TRUE(controller.connected);
    EXPECT_FALSE(controller.authenticated);
    EXPECT_EQ(controller.phase, kSignIn);
    EXPECT_TRUE(controller.models.empty());
    EXPECT_FALSE(controller.quotaTimerRunning());
    const QByteArray bytes = profile.read(QStringLiteral("connection-health.json"));
    EXPECT_EQ(Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false)["state"], "login_required");
    controller.disconnectAgent();
}
