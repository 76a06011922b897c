// This computer's relay as the program "tessary-relay" serves the roads a host and a
// console take through it, spoken to as they speak: a host's channel answered and fed what
// waited for it, a job whose end the relay did not hear ended by the host's own account,
// the studio's conversation archive paged, a VS Code chat loaded on a console's request,
// the network's name, a regained trust, restored grants and when devices were last seen,
// all of it kept across a kill of the relay; and what the database refused to keep is
// paged nowhere and never reaches a host.
#include "localrelayclient.h"
#include "localrelayprogram.h"
#include "relayrows.h"
#include "runsync.h"
#include "security/signing.h"
#include "tempdir.h"

#include <QDateTime>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");
const std::string kNotDelivered = "Компьютер был не в сети, и поручение не дошло до него вовремя. "
                                  "Отправьте его снова, когда компьютер подключится.";
const std::string kNotRunning = "Компьютер больше не выполняет эту задачу. Проверьте результат на компьютере.";

Json messages(int from, int count, const std::string &prefix = "item-")
{
    Json list = Json::array();
    for (int number = from; number < from + count; ++number)
        list.push_back(Json{{"item_id", prefix + std::to_string(number)}, {"role", number % 2 ? "user" : "assistant"},
                            {"text", "Сообщение " + std::to_string(number)}});
    return list;
}

// A signed envelope as a console makes it, reduced to what the relay reads of it: when it
// stops being admitted.
std::string envelopeExpiring(qint64 expires)
{
    const std::string body = compactJson(Json{{"version", 1}, {"kind", "command"}, {"expires", expires}});
    return compactJson(Json{{"request", Json{{"command", Json{{"body", signing::base64Encode(body)}, {"signature", "x"}}}}}});
}

class LocalRelayRoutesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(relay.start()) << relay.errors().constData();
        const LocalRelayClient client = relay.client();
        computer = client.account(QStringLiteral("mila"), kPassword, computerKey);
        console = client.signIn(QStringLiteral("mila"), kPassword, consoleKey).value_or(Json::object());
        ASSERT_FALSE(host().isEmpty());
        ASSERT_FALSE(consoleToken().isEmpty());
    }

    QString host() const { return sessionDevice(computer); }
    QString hostToken() const { return sessionToken(computer); }
    QString consoleToken() const { return sessionToken(console); }
    RelayAnswer call(const QByteArray &method, const QString &path, const std::optional<Json> &body, const QString &token) const
    {
        return relay.client().call(method, path, body, token);
    }

    // The host's channel, with a first snapshot of its folder "p1" on thread "t1".
    std::unique_ptr<LocalRelayClient::Channel> openChannel(const Json &extra = Json::object())
    {
        std::unique_ptr<LocalRelayClient::Channel> channel = relay.client().channel(hostToken());
        EXPECT_TRUE(channel->ready());
        Json snapshot{{"type", "snapshot"}, {"selected_id", "p1"}, {"thread_id", "t1"},
                      {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}, {"thread_id", "t1"}}})}};
        for (const auto &[key, value] : extra.items())
            snapshot[key] = value;
        channel->send(snapshot);
        return channel;
    }
    static std::vector<Json> framesOf(const LocalRelayClient::Channel &channel, const char *type)
    {
        std::vector<Json> found;
        for (const Json &frame : channel.frames) {
            if (frame.value("type", Json()) == type)
                found.push_back(frame);
        }
        return found;
    }
    RelayAnswer command(const std::string &commandId, const std::optional<std::string> &security = std::nullopt)
    {
        Json body{{"host_id", toStd(host())}, {"project_id", "p1"}, {"text", "Проверь"}, {"command_id", commandId}};
        if (security)
            body["security"] = *security;
        return call("POST", "/api/commands", body, hostToken());
    }
    std::string post(const std::string &commandId, const std::optional<std::string> &security = std::nullopt)
    {
        const RelayAnswer posted = command(commandId, security);
        EXPECT_EQ(posted.status, 200) << posted.raw.toStdString();
        EXPECT_EQ(posted.body["state"], "queued");
        return posted.body.value("job_id", std::string());
    }
    Json job(const std::string &id) const
    {
        const Json jobs = call("GET", "/api/jobs", std::nullopt, hostToken()).body;
        for (const Json &each : jobs) {
            if (each.value("id", std::string()) == id)
                return each;
        }
        return Json();
    }
    // The studio's archive of its folder "p1"'s thread, one batch of it.
    RelayAnswer archive(const Json &batch, const char *thread = "t1") const
    {
        return call("POST", "/api/conversations/archive",
                    Json{{"project_id", "p1"}, {"thread_id", thread}, {"title", "Сайт"}, {"model", ""}, {"effort", ""}, {"messages", batch}},
                    hostToken());
    }
    // The computer's VS Code catalogue: one chat "chat-1", at the revision.
    RelayAnswer catalogue(const char *revision = "r1") const
    {
        const Json item{{"thread_id", "chat-1"}, {"project_id", nullptr}, {"title", "Отчёт"}, {"archived", false},
                        {"native_revision", revision}};
        return call("POST", "/api/vscode-history/catalog", Json{{"items", Json::array({item})}}, hostToken());
    }
    QString resolvePath() const { return "/api/conversations/resolve?host_id=" + host() + "&project_id=p1"; }
    // Another program of the relay's owner holds the database's write lock: every change
    // the relay makes meanwhile is refused, until the holder is let go.
    std::unique_ptr<RelayDatabaseBeside> holdDatabase()
    {
        auto holder = std::make_unique<RelayDatabaseBeside>(folder.path());
        EXPECT_TRUE(holder->run(QStringLiteral("BEGIN IMMEDIATE")));
        return holder;
    }
    void restart()
    {
        relay.kill();
        ASSERT_TRUE(relay.start()) << relay.errors().constData();
    }

    TempDir folder;
    LocalRelayProgram relay{folder.path()};
    RelayDeviceKey computerKey;
    RelayDeviceKey consoleKey;
    Json computer;
    Json console;
};

} // namespace

// A host's "ping" is answered on its channel. What is posted while the channel is closed
// goes to the host, in order, once its next channel is settled; what the host answered is
// not sent again, what it never answered is, and a kill of the relay loses none of it.
TEST_F(LocalRelayRoutesTest, PingsAreAnsweredAndWhatWaitsReachesTheHostInOrder)
{
    std::unique_ptr<LocalRelayClient::Channel> channel = openChannel();
    channel->send(Json{{"type", "ping"}});
    ASSERT_TRUE(spinUntil([&] { return !framesOf(*channel, "pong").empty(); }, 10000)) << "no pong";
    ASSERT_TRUE(spinUntil([&] { return call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).status == 200; }));
    channel->socket->close();
    ASSERT_TRUE(spinUntil([&] { return channel->closed; }));

    const std::string first = post("cmd-1");
    const std::string second = post("cmd-2");
    const std::string stop = "stop-1";
    EXPECT_EQ(call("POST", QStringLiteral("/api/jobs/%1/stop").arg(QString::fromStdString(first)), Json{{"command_id", stop}},
                   hostToken()).status, 200);
    spin(500);

    channel = openChannel();
    ASSERT_TRUE(spinUntil([&] { return framesOf(*channel, "command").size() == 2 && framesOf(*channel, "stop").size() == 1; }, 10000));
    const std::vector<Json> commands = framesOf(*channel, "command");
    EXPECT_EQ(commands[0]["job_id"], first);
    EXPECT_EQ(commands[0]["command_id"], "cmd-1");
    EXPECT_EQ(commands[1]["job_id"], second);
    const auto position = [&](const char *type, const std::string &job) {
        for (std::size_t at = 0; at < channel->frames.size(); ++at) {
            if (channel->frames[at].value("type", Json()) == type && channel->frames[at].value("job_id", std::string()) == job)
                return at;
        }
        return channel->frames.size();
    };
    EXPECT_LT(position("command", first), position("command", second));
    EXPECT_LT(position("command", second), position("stop", first)) << "in the order they were posted";

    // The host takes the first; the second reached it, but no answer came back.
    channel->send(Json{{"type", "job_state"}, {"job_id", first}, {"state", "accepted"}});
    ASSERT_TRUE(spinUntil([&] { return job(first).value("state", std::string()) == "accepted"; }));
    channel->socket->close();
    ASSERT_TRUE(spinUntil([&] { return channel->closed; }));
    // More wait behind it; the relay's database lists them by their random ids.
    std::vector<std::string> waiting{second};
    for (int number = 3; number <= 7; ++number)
        waiting.push_back(post("cmd-" + std::to_string(number)));
    restart();

    channel = openChannel(Json{{"active_job", first}, {"finished_jobs", Json::array()}});
    ASSERT_TRUE(spinUntil([&] { return framesOf(*channel, "command").size() >= waiting.size(); }, 10000));
    spin(500);
    const std::vector<Json> again = framesOf(*channel, "command");
    ASSERT_EQ(again.size(), waiting.size()) << "only what was never answered goes again";
    for (std::size_t at = 0; at < waiting.size(); ++at)
        EXPECT_EQ(again[at]["job_id"], waiting[at]) << "in the order they were posted, also after a restart: " << at;
    EXPECT_TRUE(framesOf(*channel, "stop").empty()) << "a stop goes once";
    EXPECT_EQ(job(first)["state"], "accepted");
    EXPECT_EQ(job(second)["state"], "queued");
}

// A command that cannot reach its host while its envelope is admitted ends as a failed job
// that says so; the host that comes back later is not given it.
TEST_F(LocalRelayRoutesTest, ACommandThatCannotReachItsHostInTimeFails)
{
    std::unique_ptr<LocalRelayClient::Channel> channel = openChannel();
    ASSERT_TRUE(spinUntil([&] { return call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).status == 200; }));
    channel->socket->close();
    ASSERT_TRUE(spinUntil([&] { return channel->closed; }));
    // The relay must have seen the close too: a command posted before it did goes out on
    // the closing channel and waits its grace for the host's answer.
    ASSERT_TRUE(spinUntil([&] {
        const Json view = call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).body;
        return view.is_object() && view.value("online", true) == false;
    }));
    const std::string late = post("cmd-late", envelopeExpiring(QDateTime::currentSecsSinceEpoch() + 2));
    ASSERT_TRUE(spinUntil([&] { return job(late).value("state", std::string()) == "failed"; }, 15000)) << job(late).dump();
    EXPECT_EQ(job(late)["detail"], kNotDelivered);

    channel = openChannel();
    spin(4000);
    EXPECT_TRUE(framesOf(*channel, "command").empty());
}

// The job list is the same text for every caller until a job of its network changes, and
// shows each change the host reports at the next asking, whole or by parts.
TEST_F(LocalRelayRoutesTest, TheJobListShowsEachChangeAtTheNextAsking)
{
    std::unique_ptr<LocalRelayClient::Channel> channel = openChannel();
    ASSERT_TRUE(spinUntil([&] { return call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).status == 200; }));
    const std::string first = post("cmd-first");
    const std::string second = post("cmd-second");
    ASSERT_TRUE(spinUntil([&] { return framesOf(*channel, "command").size() == 2; }, 10000));
    const auto states = [&](const QString &query) {
        std::vector<std::string> seen;
        for (const Json &each : call("GET", "/api/jobs" + query, std::nullopt, hostToken()).body)
            seen.push_back(each.value("state", std::string()));
        return seen;
    };
    EXPECT_EQ(states({}), (std::vector<std::string>{"queued", "queued"}));
    EXPECT_EQ(states(QStringLiteral("?offset=1&limit=1")), (std::vector<std::string>{"queued"}));
    EXPECT_EQ(call("GET", "/api/jobs", std::nullopt, consoleToken()).raw, call("GET", "/api/jobs", std::nullopt, hostToken()).raw);

    channel->send(Json{{"type", "job_state"}, {"job_id", second}, {"state", "accepted"}});
    ASSERT_TRUE(spinUntil([&] { return states(QStringLiteral("?offset=1&limit=1")) == std::vector<std::string>{"accepted"}; }));
    EXPECT_EQ(states({}), (std::vector<std::string>{"queued", "accepted"}));
    channel->send(Json{{"type", "job_state"}, {"job_id", second}, {"state", "running"}, {"detail", ""}});
    ASSERT_TRUE(spinUntil([&] { return states({}) == std::vector<std::string>{"queued", "running"}; }));
    channel->send(Json{{"type", "job_state"}, {"job_id", second}, {"state", "completed"}, {"detail", "Готово"}});
    ASSERT_TRUE(spinUntil([&] { return states({}) == std::vector<std::string>{"queued", "completed"}; }));
    EXPECT_EQ(states(QStringLiteral("?offset=1&limit=1")), (std::vector<std::string>{"completed"}));
    EXPECT_EQ(job(first)["state"], "queued");
}

// The host's snapshot says how its last jobs ended and which it runs: an end it sent while
// the relay was away ends the job, a job it no longer runs ends unconfirmed, and a job
// that has ended never runs again.
TEST_F(LocalRelayRoutesTest, AJobWhoseEndFellInAnOutageEndsWithTheHostsNextSnapshot)
{
    std::unique_ptr<LocalRelayClient::Channel> channel = openChannel();
    // The folder is known once the relay has read the snapshot.
    ASSERT_TRUE(spinUntil([&] { return call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).status == 200; }));
    const std::string done = post("cmd-done");
    const std::string lost = post("cmd-lost");
    ASSERT_TRUE(spinUntil([&] { return framesOf(*channel, "command").size() == 2; }, 10000));
    for (const std::string &id : {done, lost}) {
        channel->send(Json{{"type", "job_state"}, {"job_id", id}, {"state", "accepted"}});
        channel->send(Json{{"type", "job_state"}, {"job_id", id}, {"state", "running"}, {"detail", ""}});
    }
    ASSERT_TRUE(spinUntil([&] { return job(lost).value("state", std::string()) == "running"; }));
    restart();   // the task ends while the relay is away

    channel = openChannel(Json{{"active_job", nullptr},
                               {"finished_jobs", Json::array({Json{{"job_id", done}, {"state", "completed"}, {"detail", "Готово"}}})}});
    ASSERT_TRUE(spinUntil([&] { return job(done).value("state", std::string()) == "completed"; }, 10000)) << job(done).dump();
    EXPECT_EQ(job(done)["detail"], "Готово");
    EXPECT_EQ(job(lost)["state"], "unknown");
    EXPECT_EQ(job(lost)["detail"], kNotRunning);

    channel->send(Json{{"type", "job_state"}, {"job_id", done}, {"state", "running"}, {"detail", ""}});
    spin(500);
    EXPECT_EQ(job(done)["state"], "completed") << "an ended job stays ended";

    // The folder takes the next task.
    const std::string next = post("cmd-next");
    ASSERT_TRUE(spinUntil([&] { return framesOf(*channel, "command").size() == 1; }, 10000));
    EXPECT_EQ(framesOf(*channel, "command")[0]["job_id"], next);
}

// A folder's network keeps a bounded number of tasks: past it a task is refused while all
// are unfinished, and an ended one gives way to the next, the oldest first and only as
// many as needed.
TEST_F(LocalRelayRoutesTest, TasksPastTheNetworksShareTakeTheOldestEndedOnesPlace)
{
    std::unique_ptr<LocalRelayClient::Channel> channel = openChannel();
    ASSERT_TRUE(spinUntil([&] { return call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).status == 200; }));
    constexpr int kShare = 200;
    std::vector<std::string> posted;
    for (int n = 0; n < kShare; ++n)
        posted.push_back(post("cmd-" + std::to_string(n)));
    const auto refused = [&](const std::string &commandId) {
        const RelayAnswer answer = command(commandId);
        EXPECT_EQ(answer.status, 429) << answer.raw.toStdString();
        EXPECT_EQ(answer.body.value("detail", std::string()), "Слишком много незавершённых задач. Дождитесь их окончания и повторите");
    };
    refused("cmd-over");

    ASSERT_TRUE(spinUntil([&] { return framesOf(*channel, "command").size() == std::size_t(kShare); }, 20000));
    for (const std::string &id : {posted[0], posted[1]})
        channel->send(Json{{"type", "job_state"}, {"job_id", id}, {"state", "completed"}});
    ASSERT_TRUE(spinUntil([&] { return job(posted[1]).value("state", std::string()) == "completed"; }, 10000));

    const std::string first = post("cmd-over");
    EXPECT_TRUE(job(posted[0]).is_null()) << "the oldest ended task gave way";
    EXPECT_EQ(job(posted[1])["state"], "completed") << "only as many as needed go";
    EXPECT_EQ(job(first)["state"], "queued");
    post("cmd-over-2");
    EXPECT_TRUE(job(posted[1]).is_null());
    for (const std::string &id : {posted[2], posted[kShare - 1]})
        EXPECT_EQ(job(id)["state"], "queued") << "an unfinished task never gives way";
    refused("cmd-over-3");
    const Json listed = call("GET", "/api/jobs", std::nullopt, hostToken()).body;
    ASSERT_EQ(listed.size(), std::size_t(kShare));
    EXPECT_EQ(listed[0]["id"], posted[2]) << "the rest keep their order";
    EXPECT_EQ(listed[kShare - 1]["id"], jsonText(command("cmd-over-2").body, "job_id"));

    // The tasks that stayed are still found by their command and by their own id.
    EXPECT_EQ(jsonText(command("cmd-over").body, "job_id"), first) << "a repeated command gets its task";
    EXPECT_EQ(jsonText(command("cmd-" + std::to_string(kShare - 1)).body, "job_id"), posted[kShare - 1]);
    channel->send(Json{{"type", "job_state"}, {"job_id", posted[kShare - 1]}, {"state", "completed"}});
    ASSERT_TRUE(spinUntil([&] { return job(posted[kShare - 1]).value("state", std::string()) == "completed"; }, 10000));
    EXPECT_EQ(job(posted[kShare - 2])["state"], "queued") << "only the task named changed";
    EXPECT_EQ(job(first)["state"], "queued");
}

// The studio's archive of a folder's thread: each pass sends it again from the first
// message, the console reads it page by page under the conversation, a restart keeps it,
// and another thread of the folder pages nothing of the old one.
TEST_F(LocalRelayRoutesTest, TheStudiosConversationArchiveIsPagedToTheConsole)
{
    std::unique_ptr<LocalRelayClient::Channel> channel = openChannel();
    ASSERT_TRUE(spinUntil([&] { return call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).status == 200; }));
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(archive(messages(1, 40)).status, 200);
        ASSERT_EQ(archive(messages(41, 15 + 2 * pass)).status, 200);
    }
    EXPECT_EQ(archive(Json::array({Json{{"role", "user"}, {"text", "без id"}}})).status, 422);
    EXPECT_EQ(call("POST", "/api/conversations/archive", Json{{"project_id", "p1"}, {"thread_id", "t1"}, {"messages", messages(1, 1)}},
                   QString()).status, 401);

    const QString resolve = resolvePath();
    const RelayAnswer resolved = call("GET", resolve, std::nullopt, consoleToken());
    ASSERT_EQ(resolved.status, 200) << resolved.raw.constData();
    const QString conversation = jsonString(resolved.body, "conversation_id");
    EXPECT_EQ(resolved.body["history_paging"], "before-v1");
    EXPECT_EQ(resolved.body["archive_total"], 57);

    const auto page = [&](const QString &query) {
        return call("GET", "/api/conversations/" + QString::fromUtf8(QUrl::toPercentEncoding(conversation)) + "/messages?" + query,
                    std::nullopt, consoleToken()).body;
    };
    for (int life = 0; life < 2; ++life) {
        SCOPED_TRACE(life);
        const Json newest = page(QStringLiteral("before=0&limit=40"));
        ASSERT_EQ(newest["items"].size(), 40u) << newest.dump();
        EXPECT_EQ(newest["items"][0]["sequence"], 18);
        EXPECT_EQ(newest["items"][39]["item_id"], "item-57");
        EXPECT_EQ(newest["next_before"], 18);
        EXPECT_EQ(newest["has_more"], true);
        const Json oldest = page(QStringLiteral("before=18&limit=40"));
        ASSERT_EQ(oldest["items"].size(), 17u);
        EXPECT_EQ(oldest["items"][0]["text"], "Сообщение 1");
        EXPECT_EQ(oldest["has_more"], false);
        restart();
        channel = openChannel();
    }

    // A new thread in the folder: nothing of the old one, until it is archived in its turn.
    channel->send(Json{{"type", "snapshot"}, {"selected_id", "p1"}, {"thread_id", "t2"},
                       {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}, {"thread_id", "t2"}}})}});
    ASSERT_TRUE(spinUntil([&] { return call("GET", resolve, std::nullopt, consoleToken()).body.value("archive_total", -1) == 0; }));
    EXPECT_TRUE(page(QStringLiteral("before=0&limit=40"))["items"].empty());
    ASSERT_EQ(archive(messages(1, 3, "new-"), "t2").status, 200);
    EXPECT_EQ(call("GET", resolve, std::nullopt, consoleToken()).body["archive_total"], 3);
    EXPECT_EQ(page(QStringLiteral("before=0&limit=40"))["items"][0]["item_id"], "new-1");
}

// A console asks for a VS Code chat of the computer: the chat goes on the computer's work
// list, the computer uploads it, and the console reads its state and pages, also after a
// restart; a changed chat reads stale until it is loaded again.
TEST_F(LocalRelayRoutesTest, AConsolesLoadRequestBringsAVscodeChatFromTheComputer)
{
    const RelayAnswer catalogued = catalogue();
    ASSERT_EQ(catalogued.status, 200) << catalogued.raw.constData();
    const QString conversation = jsonString(catalogued.body["items"][0], "conversation_id");
    const QString base = "/api/vscode-history/" + conversation;
    const Json listed = call("GET", "/api/vscode-history/catalog?host_id=" + host(), std::nullopt, consoleToken()).body;
    ASSERT_EQ(listed["items"].size(), 1u);
    EXPECT_EQ(listed["items"][0]["name"], "Отчёт");
    const auto view = [&] { return call("GET", "/api/conversations/" + conversation, std::nullopt, consoleToken()).body; };
    EXPECT_EQ(view()["history_state"], "not_loaded");
    EXPECT_EQ(view()["history_paging"], "before-v1");
    EXPECT_TRUE(call("GET", "/api/vscode-history/work", std::nullopt, hostToken()).body["items"].empty());

    const RelayAnswer asked = call("POST", base + "/load", Json{{"force", false}}, consoleToken());
    ASSERT_EQ(asked.status, 200) << asked.raw.constData();
    EXPECT_EQ(view()["history_state"], "queued");
    const Json work = call("GET", "/api/vscode-history/work", std::nullopt, hostToken()).body;
    ASSERT_EQ(work["items"].size(), 1u) << work.dump();
    EXPECT_EQ(work["protocol"], 1);
    EXPECT_EQ(work["items"][0], (Json{{"conversation_id", toStd(conversation)}, {"generation", 1}, {"thread_id", "chat-1"}}));
    EXPECT_TRUE(call("GET", "/api/vscode-history/work", std::nullopt, consoleToken()).body["items"].empty())
        << "only the chat's own computer uploads it";

    const RelayAnswer begun = call("POST", base + "/begin", Json{{"generation", 1}}, hostToken());
    ASSERT_EQ(begun.status, 200);
    EXPECT_EQ(view()["history_state"], "loading");
    Json batch = begun.body;
    batch["pending"] = false;
    batch["offset"] = 0;
    batch["messages"] = messages(1, 2);
    ASSERT_EQ(call("POST", base + "/batch", batch, hostToken()).status, 200);
    batch["offset"] = 5;
    EXPECT_EQ(call("POST", base + "/batch", batch, hostToken()).status, 422) << "a batch continues where the last ended";
    batch["pending"] = true;
    batch["offset"] = 0;
    batch["messages"] = messages(3, 1, "pending-");
    ASSERT_EQ(call("POST", base + "/batch", batch, hostToken()).status, 200);
    Json finish = begun.body;
    finish["expected"] = 3;
    ASSERT_EQ(call("POST", base + "/finish", finish, hostToken()).status, 200);

    for (int life = 0; life < 2; ++life) {
        SCOPED_TRACE(life);
        const Json summary = view();
        EXPECT_EQ(summary["history_state"], "ready") << summary.dump();
        EXPECT_EQ(summary["history_total"], 3);
        EXPECT_EQ(summary["history_has_pending"], true);
        const Json pages = call("GET", "/api/conversations/" + conversation + "/messages?before=0&limit=40&include_pending=1",
                                std::nullopt, consoleToken()).body;
        ASSERT_EQ(pages["items"].size(), 3u) << pages.dump();
        EXPECT_FALSE(pages["items"][0].contains("pending"));
        EXPECT_EQ(pages["items"][2]["pending"], true);
        EXPECT_TRUE(call("GET", "/api/vscode-history/work", std::nullopt, hostToken()).body["items"].empty());
        restart();
    }

    ASSERT_EQ(catalogue("r2").status, 200);
    EXPECT_EQ(view()["history_state"], "stale");
    ASSERT_EQ(call("POST", base + "/load", Json{{"force", true}}, consoleToken()).status, 200);
    EXPECT_EQ(call("GET", "/api/vscode-history/work", std::nullopt, hostToken()).body["items"][0]["generation"], 2);

    // Another account reaches nothing of it.
    const QString eve = sessionToken(relay.client().account(QStringLiteral("eve"), kPassword, RelayDeviceKey()));
    EXPECT_EQ(call("POST", base + "/load", Json::object(), eve).status, 404);
    EXPECT_EQ(call("GET", "/api/conversations/" + conversation, std::nullopt, eve).status, 404);
    EXPECT_EQ(call("GET", "/api/conversations/" + conversation + "/messages?before=0", std::nullopt, eve).status, 404);
}

// A change the database refused (another program held its write lock) is answered as a
// failure and is paged nowhere: neither the new messages of a thread's archive nor another
// thread's archive in its place. Once the lock is let go the same batch is kept.
TEST_F(LocalRelayRoutesTest, AnArchiveTheDatabaseRefusedIsPagedNowhere)
{
    std::unique_ptr<LocalRelayClient::Channel> channel = openChannel();
    ASSERT_TRUE(spinUntil([&] { return call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).status == 200; }));
    ASSERT_EQ(archive(messages(1, 3)).status, 200);
    const QString conversation = jsonString(call("GET", resolvePath(), std::nullopt, consoleToken()).body, "conversation_id");
    {
        const std::unique_ptr<RelayDatabaseBeside> holder = holdDatabase();
        const RelayAnswer more = archive(messages(1, 5));
        EXPECT_EQ(more.status, 503) << more.raw.toStdString();
        EXPECT_EQ(jsonString(more.body, "detail"), QStringLiteral("Сервер не смог сохранить изменение. Повторите позже"));
        EXPECT_EQ(archive(messages(1, 2, "other-"), "t2").status, 503);
    }
    EXPECT_EQ(call("GET", resolvePath(), std::nullopt, consoleToken()).body["archive_total"], 3);
    const auto itemsOf = [&] {
        std::vector<std::string> ids;
        const Json page = call("GET", "/api/conversations/" + QString::fromUtf8(QUrl::toPercentEncoding(conversation))
                                          + "/messages?before=0&limit=40",
                               std::nullopt, consoleToken()).body;
        for (const Json &item : jsonList(page, "items"))
            ids.push_back(item.value("item_id", std::string()));
        return ids;
    };
    EXPECT_EQ(itemsOf(), (std::vector<std::string>{"item-1", "item-2", "item-3"}));

    ASSERT_EQ(archive(messages(1, 5)).status, 200);
    EXPECT_EQ(itemsOf(), (std::vector<std::string>{"item-1", "item-2", "item-3", "item-4", "item-5"}));
}

// A VS Code chat's upload whose end the database refused pages nothing: the chat is on its
// computer's work list again, and the upload that follows is kept.
TEST_F(LocalRelayRoutesTest, AVscodeChatUploadTheDatabaseRefusedIsPagedNowhere)
{
    const RelayAnswer catalogued = catalogue();
    ASSERT_EQ(catalogued.status, 200) << catalogued.raw.constData();
    const QString conversation = jsonString(catalogued.body["items"][0], "conversation_id");
    const QString base = "/api/vscode-history/" + conversation;
    ASSERT_EQ(call("POST", base + "/load", Json{{"force", false}}, consoleToken()).status, 200);
    // The computer uploads the chat as its work list says; false when its end is refused.
    const auto upload = [&] {
        const Json work = jsonList(call("GET", "/api/vscode-history/work", std::nullopt, hostToken()).body, "items");
        EXPECT_EQ(work.size(), 1u) << work.dump();
        const Json generation = work.empty() ? Json(0) : work[0].value("generation", Json(0));
        const RelayAnswer begun = call("POST", base + "/begin", Json{{"generation", generation}}, hostToken());
        EXPECT_EQ(begun.status, 200) << begun.raw.toStdString();
        Json batch = begun.body;
        batch["pending"] = false;
        batch["offset"] = 0;
        batch["messages"] = messages(1, 3);
        EXPECT_EQ(call("POST", base + "/batch", batch, hostToken()).status, 200);
        Json finish = begun.body;
        finish["expected"] = 3;
        return finish;
    };
    const auto view = [&] { return call("GET", "/api/conversations/" + conversation, std::nullopt, consoleToken()).body; };
    const auto paged = [&] {
        return jsonList(call("GET", "/api/conversations/" + conversation + "/messages?before=0&limit=40", std::nullopt,
                             consoleToken()).body, "items").size();
    };

    const Json finish = upload();
    {
        const std::unique_ptr<RelayDatabaseBeside> holder = holdDatabase();
        const RelayAnswer finished = call("POST", base + "/finish", finish, hostToken());
        EXPECT_EQ(finished.status, 503) << finished.raw.toStdString();
    }
    EXPECT_EQ(view()["history_total"], 0) << view().dump();
    EXPECT_NE(view()["history_state"], "ready");
    EXPECT_EQ(paged(), 0u) << "an upload that was not kept is paged nowhere";

    ASSERT_EQ(call("POST", base + "/finish", upload(), hostToken()).status, 200);
    EXPECT_EQ(view()["history_state"], "ready");
    EXPECT_EQ(view()["history_total"], 3);
    EXPECT_EQ(paged(), 3u);
}

// A command or a stop whose change the database refused is answered as a failure and never
// reaches its host: not on the channel open as it was posted, and not on the host's next
// channel, where everything that still waits for it goes again in order.
TEST_F(LocalRelayRoutesTest, WhatTheDatabaseRefusedNeverReachesTheHost)
{
    std::unique_ptr<LocalRelayClient::Channel> channel = openChannel();
    ASSERT_TRUE(spinUntil([&] { return call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).status == 200; }));
    const std::string first = post("cmd-kept");
    ASSERT_TRUE(spinUntil([&] { return framesOf(*channel, "command").size() == 1; }, 10000));
    const QString stop = QStringLiteral("/api/jobs/%1/stop").arg(QString::fromStdString(first));
    {
        const std::unique_ptr<RelayDatabaseBeside> holder = holdDatabase();
        EXPECT_EQ(command("cmd-refused-open").status, 503);
    }
    channel->socket->close();
    ASSERT_TRUE(spinUntil([&] { return channel->closed; }));
    ASSERT_TRUE(spinUntil([&] {
        const Json view = call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).body;
        return view.is_object() && view.value("online", true) == false;
    }));
    {
        const std::unique_ptr<RelayDatabaseBeside> holder = holdDatabase();
        EXPECT_EQ(command("cmd-refused-closed").status, 503);
        EXPECT_EQ(call("POST", stop, Json{{"command_id", "stop-refused"}}, hostToken()).status, 503);
    }
    const std::string last = post("cmd-last");

    channel = openChannel();
    // Frames go in the order they were posted: once the last one is there, so is all before it.
    ASSERT_TRUE(spinUntil([&] {
        const std::vector<Json> commands = framesOf(*channel, "command");
        return !commands.empty() && commands.back().value("job_id", std::string()) == last;
    }, 10000));
    std::vector<std::string> sent;
    for (const Json &frame : channel->frames) {
        if (frame.contains("command_id"))
            sent.push_back(frame.value("type", std::string()) + " " + frame.value("command_id", std::string()));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"command cmd-kept", "command cmd-last"}));
    const Json jobs = call("GET", "/api/jobs", std::nullopt, hostToken()).body;
    EXPECT_EQ(jobs.size(), 2u) << jobs.dump();
}

// The network's name, set by a trusted device, is the profile every device reads; a grant a
// computer restored for a device is that device's to adopt; when a device was last seen is
// known after a kill of the relay.
TEST_F(LocalRelayRoutesTest, TheNetworksNameRestoredGrantsAndLastSeenAreKept)
{
    const auto profile = [&](const QString &token) { return call("GET", "/api/network/profile", std::nullopt, token); };
    const RelayAnswer fresh = profile(consoleToken());
    ASSERT_EQ(fresh.status, 200);
    EXPECT_FALSE(fresh.body.contains("name"));
    EXPECT_EQ(fresh.body["owner_name"], "mila");
    EXPECT_EQ(fresh.body["directory_version"], 2);

    EXPECT_EQ(call("POST", "/api/network/profile", Json{{"name", "Дача"}}, consoleToken()).status, 403)
        << "the console is not trusted yet";
    for (const Json &bad : {Json(""), Json("   "), Json(std::string(65, 'a')), Json("a\u0001b"), Json(5)})
        EXPECT_EQ(call("POST", "/api/network/profile", Json{{"name", bad}}, hostToken()).status, 422) << bad.dump();
    const RelayAnswer renamed = call("POST", "/api/network/profile", Json{{"name", "  Дом и работа  "}}, hostToken());
    ASSERT_EQ(renamed.status, 200) << renamed.raw.constData();
    EXPECT_EQ(renamed.body["name"], "Дом и работа");

    const QString consoleId = jsonString(console["device"], "id");
    const Json grant{{"body", "Z3JhbnQ="}, {"mac", "bWFj"}};
    ASSERT_EQ(call("POST", "/api/devices/" + consoleId + "/lifecycle",
                   Json{{"action", "restore"}, {"expected_generation", 0}, {"grant", grant}}, hostToken()).status, 200);
    EXPECT_EQ(call("POST", "/api/devices/" + consoleId + "/lifecycle",
                   Json{{"action", "restore"}, {"expected_generation", 1}, {"grant", "text"}}, hostToken()).status, 422);
    EXPECT_TRUE(call("GET", "/api/security/restored-grants", std::nullopt, hostToken()).body["items"].empty());

    const double before = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 1;
    EXPECT_EQ(call("GET", "/api/jobs", std::nullopt, consoleToken()).status, 200);
    spin(300);
    restart();
    EXPECT_EQ(profile(consoleToken()).body["name"], "Дом и работа");
    const Json grants = call("GET", "/api/security/restored-grants", std::nullopt, consoleToken()).body;
    ASSERT_EQ(grants["items"].size(), 1u);
    EXPECT_EQ(grants["items"][0], grant);
    Json seen;
    const Json listed = call("GET", "/api/devices", std::nullopt, hostToken()).body["items"];
    for (const Json &item : listed) {
        if (item["id"] == toStd(consoleId))
            seen = item;
    }
    ASSERT_TRUE(seen["last_seen"].is_number()) << seen.dump();
    EXPECT_GE(seen["last_seen"].get<double>(), before);
    EXPECT_EQ(seen["online"], true) << "seen a moment ago";
}

// The owner's computer that lost its trust regains it through owner recovery, and keeps it
// after a kill of the relay: the device list and "/api/me" say the same.
TEST_F(LocalRelayRoutesTest, TrustRegainedThroughOwnerRecoveryIsKept)
{
    const QString consoleId = jsonString(console["device"], "id");
    ASSERT_EQ(call("POST", "/api/devices/" + consoleId + "/approve", Json::object(), hostToken()).status, 200);
    ASSERT_EQ(call("POST", "/api/devices/" + host() + "/lifecycle", Json{{"action", "forget"}}, consoleToken()).status, 200);
    const std::optional<Json> again = relay.client().signIn(QStringLiteral("mila"), kPassword, computerKey);
    ASSERT_TRUE(again);
    ASSERT_EQ(jsonString((*again)["device"], "id"), host()) << "the same key is the same computer";
    const QString token = jsonString(*again, "token");
    EXPECT_EQ(call("GET", "/api/me", std::nullopt, token).body["trusted"], false);

    const RelayAnswer begun = call("POST", "/api/auth/owner-recovery/begin", Json{{"request_id", "recover-1"}}, token);
    ASSERT_EQ(begun.status, 200) << begun.raw.constData();
    const Json proof = signing::signObject(computerKey.seed, begun.body["context"]);
    const RelayAnswer finished = call("POST", "/api/auth/owner-recovery/finish", Json{{"request_id", "recover-1"}, {"proof", proof}}, token);
    ASSERT_EQ(finished.status, 200) << finished.raw.constData();

    const auto listedTrust = [&] {
        const Json listed = call("GET", "/api/devices", std::nullopt, token).body["items"];
        for (const Json &item : listed) {
            if (item["id"] == toStd(host()))
                return item["trusted"];
        }
        return Json();
    };
    EXPECT_EQ(listedTrust(), true);
    restart();
    EXPECT_EQ(call("GET", "/api/me", std::nullopt, token).body["trusted"], true);
    EXPECT_EQ(listedTrust(), true) << "the device list says what /api/me says";
}

// A second instance of the same computer (the same device of the same account) that opens
// a channel while the first holds one is closed with 4009 and never told it is ready; only
// the first is given commands. Another device of the account keeps its own channel, and
// once the first instance is gone the host is free again.
TEST_F(LocalRelayRoutesTest, ASecondInstanceOfAHostIsRefusedAndOnlyTheFirstGetsCommands)
{
    std::unique_ptr<LocalRelayClient::Channel> first = openChannel();
    ASSERT_TRUE(spinUntil([&] { return call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).status == 200; }));

    std::unique_ptr<LocalRelayClient::Channel> second = relay.client().channel(hostToken());
    ASSERT_TRUE(spinUntil([&] { return second->closed; }, 10000)) << "the second instance was let in";
    EXPECT_EQ(second->closeCode, 4009);
    EXPECT_FALSE(second->ready());
    std::unique_ptr<LocalRelayClient::Channel> other = relay.client().channel(consoleToken());
    EXPECT_TRUE(other->ready()) << "another device of the account is no second instance";

    const std::string job = post("cmd-once");
    ASSERT_TRUE(spinUntil([&] { return framesOf(*first, "command").size() == 1; }, 10000));
    spin(500);
    EXPECT_FALSE(first->closed) << "the instance that held the host keeps it";
    EXPECT_EQ(framesOf(*first, "command")[0]["job_id"], job);
    EXPECT_TRUE(framesOf(*second, "command").empty());
    EXPECT_TRUE(framesOf(*other, "command").empty());

    first->socket->close();
    ASSERT_TRUE(spinUntil([&] { return first->closed; }));
    ASSERT_TRUE(spinUntil([&] {
        const Json view = call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).body;
        return view.is_object() && view.value("online", true) == false;
    }));
    std::unique_ptr<LocalRelayClient::Channel> next = openChannel();
    EXPECT_TRUE(next->ready()) << "the host is free once its instance has gone";
    EXPECT_FALSE(next->closed);
}

// A host that gives up its channel and at once opens another (its watchdog found the relay
// slow) can be read again before the relay has read the old channel's close: the newcomer
// is let in once the old channel is gone, and is the one given commands, instead of being
// told that another instance holds the host (which would have its person sign in again).
TEST_F(LocalRelayRoutesTest, AHostThatOpensItsChannelAgainAsTheOldOneClosesIsLetIn)
{
    std::unique_ptr<LocalRelayClient::Channel> first = openChannel();
    ASSERT_TRUE(spinUntil([&] { return call("GET", "/api/hosts/" + host() + "/view", std::nullopt, hostToken()).status == 200; }));
    // The old channel closes while the new one's token is already with the relay.
    QWebSocket *old = first->socket.get();
    QTimer::singleShot(300, old, [old] { old->close(); });
    std::unique_ptr<LocalRelayClient::Channel> again = relay.client().channel(hostToken());
    EXPECT_TRUE(first->closed);
    ASSERT_TRUE(again->ready()) << "closed with " << again->closeCode;
    EXPECT_FALSE(again->closed);
    const std::string job = post("cmd-again");
    ASSERT_TRUE(spinUntil([&] { return framesOf(*again, "command").size() == 1; }, 10000));
    EXPECT_EQ(framesOf(*again, "command")[0]["job_id"], job);
}

// The resource protocol a host speaks is the one its own snapshot names: a computer whose
// security broker cannot run resource commands says 0, and a console then asks for the
// computer to be updated; an unknown host and another account's reach nothing.
TEST_F(LocalRelayRoutesTest, ResourceCapabilitiesFollowTheHostsOwnSnapshot)
{
    const QString path = "/api/resource-capabilities/" + host();
    const auto capabilities = [&] { return call("GET", path, std::nullopt, consoleToken()); };
    RelayAnswer answer = capabilities();
    ASSERT_EQ(answer.status, 200) << answer.raw.constData();
    EXPECT_EQ(answer.body, (Json{{"online", false}, {"protocol", 0}})) << "nothing heard of the host yet";

    std::unique_ptr<LocalRelayClient::Channel> channel = openChannel(Json{{"resource_protocol", 0}});
    ASSERT_TRUE(spinUntil([&] { return capabilities().body.value("online", false); }));
    EXPECT_EQ(capabilities().body["protocol"], 0);
    for (const Json &said : {Json(1), Json(0), Json("1"), Json(-3), Json(1.5), Json(1)}) {
        channel->send(Json{{"type", "snapshot"}, {"selected_id", "p1"}, {"thread_id", "t1"}, {"resource_protocol", said},
                           {"projects", Json::array()}});
        const int expected = said == Json(1) ? 1 : 0;
        EXPECT_TRUE(spinUntil([&] { return capabilities().body.value("protocol", -1) == expected; }, 5000)) << said.dump();
    }
    EXPECT_EQ(capabilities().body["online"], true);

    channel->socket->close();
    ASSERT_TRUE(spinUntil([&] { return capabilities().body.value("online", true) == false; }));
    EXPECT_EQ(capabilities().body["protocol"], 1) << "what the host last said";

    EXPECT_EQ(call("GET", "/api/resource-capabilities/no-such-device", std::nullopt, consoleToken()).status, 404);
    EXPECT_EQ(call("GET", path, std::nullopt, QString()).status, 401);
    const LocalRelayClient client = relay.client();
    ASSERT_EQ(client.call("POST", "/api/register", Json{{"username", "eve"}, {"password", toStd(kPassword)}}).status, 201);
    const QString eve = jsonString(client.signIn(QStringLiteral("eve"), kPassword, RelayDeviceKey()).value_or(Json::object()), "token");
    EXPECT_EQ(call("GET", path, std::nullopt, eve).status, 404);
}
