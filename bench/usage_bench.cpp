// The usage ledger's costs: auditing one turn in a 16 MiB session journal of realistic lines
// beside `grep -c token_count` on the same file (goal: within 3 times of it), recounting
// 1,000 rows from their parts, uploading 1,000 changed rows in batches of 40 to the
// stand-in relay over real HTTP, and reading and writing its file: a ledger of 15,000 rows
// and damaged files of 200,000 keys, each beside a plain parse of the same text, and how
// long the window's event loop stood still while a ledger loaded and saved them (goal: a
// few milliseconds, whatever the file).

#include "agent/tessarycontroller.h"
#include "common/json.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/usagestandin.h"
#include "relay/networklink.h"
#include "usage/usageaccounting.h"
#include "usage/usagejournal.h"
#include "usage/usageledgerstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <time.h>

using namespace tessary;

namespace {

constexpr int kRuns = 7;

// Builds one usage record with integer division: input 4000 and output 300 give 2000 cached, 75
// reasoning and a total of 4300.
Json counts(qint64 input, qint64 output)
{
    return Json::object({{"input_tokens", input}, {"cached_input_tokens", input / 2}, {"cache_write_input_tokens", 0},
                         {"output_tokens", output}, {"reasoning_output_tokens", output / 4},
                         {"total_tokens", input + output}});
}

// Wraps a payload as one journal entry. Line breaks inside strings are escaped by JSON, so the
// newline added here is the only one and each entry stays on one line, which is what grep counts.
QByteArray line(const char *type, Json payload)
{
    Json entry = Json::object();
    entry["timestamp"] = "2026-01-15T10:00:00.123Z";
    entry["type"] = type;
    entry["payload"] = std::move(payload);
    return compactJsonBytes(entry) + '\n';
}

// Command output as the agent records it: shell text with quotes, paths and line breaks.
std::string commandOutput(int turn, int call)
{
    std::string text;
    // The remainder keeps the minute to one digit, so the times cycle from 10:00 to 10:09 over the
    // 40 rows.
    for (int row = 0; row < 40; ++row)
        text += "drwxr-xr-x  2 user user 4096 Jan 15 10:0" + std::to_string(row % 10) + " \"src/module_" +
                std::to_string(turn) + "_" + std::to_string(call) + "_" + std::to_string(row) +
                "\" — готово, файл обновлён\n";
    return text;
}

// One turn as the agent writes it: start, context, the person's words, a few tool calls
// with their output, usage after each model step, the answer and the end.
QByteArray turnLines(int turn, Json &total)
{
    // A turn comes to 21 lines: three to open it, four for each of the four calls and two to close
    // it. Four of them carry token_count, so grep's count should be four times the number of
    // turns.
    const std::string id = "turn-" + std::to_string(turn);
    QByteArray text;
    text += line("event_msg", Json::object({{"type", "task_started"}, {"turn_id", id}, {"root_turn_id", id},
                                            {"model_context_window", 258400}}));
    text += line("turn_context", Json::object({{"turn_id", id}, {"cwd", "/home/user/projects/bakery"},
                                               {"approval_policy", "on-request"}, {"model", "gpt-5.5"},
                                               {"sandbox_policy", Json::object({{"type", "workspace-write"}})},
                                               {"user_instructions", std::string(1500, 'i')}}));
    text += line("response_item", Json::object({{"type", "message"}, {"role", "user"},
                                                {"content", Json::array({Json::object({{"type", "input_text"},
                                                                                       {"text", "Сделай страницу с меню пекарни, шаг " + std::to_string(turn)}})})}}));
    for (int call = 0; call < 4; ++call) {
        const std::string callId = "call_" + std::to_string(turn) + "_" + std::to_string(call);
        text += line("response_item", Json::object({{"type", "function_call"}, {"name", "exec_command"}, {"call_id", callId},
                                                    {"arguments", "{\"cmd\":\"ls -la src\",\"yield_time_ms\":10000}"}}));
        text += line("response_item", Json::object({{"type", "function_call_output"}, {"call_id", callId},
                                                    {"output", commandOutput(turn, call)}}));
        // The command output is written a second time here, after the function_call_output entry,
        // so these two entries make up the bulk of a turn's size.
        text += line("event_msg", Json::object({{"type", "item_completed"}, {"turn_id", id},
                                                {"item", Json::object({{"type", "CommandExecution"}, {"id", callId},
                                                                       {"aggregated_output", commandOutput(turn, call)}})}}));
        // Input grows by 100 with each call: 4000, 4100, 4200 and 4300, with 300 output each. One
        // turn therefore adds 16,600 input and 1,200 output tokens to the running total.
        const Json step = counts(4000 + 100 * call, 300);
        // The sum goes into a new object because total is being iterated. Since total belongs to
        // the caller, it keeps rising from turn to turn, and each token_count entry holds both the
        // session's sum and the last step alone.
        Json next = Json::object();
        for (const auto &[key, value] : total.items())
            next[key] = value.get<qint64>() + step[key].get<qint64>();
        total = next;
        text += line("event_msg", Json::object({{"type", "token_count"},
                                                {"info", Json::object({{"total_token_usage", total}, {"last_token_usage", step},
                                                                       {"model_context_window", 258400}})},
                                                {"rate_limits", Json::object({{"limit_id", "codex"}, {"primary", nullptr}})}}));
    }
    text += line("response_item", Json::object({{"type", "message"}, {"role", "assistant"},
                                                {"content", Json::array({Json::object({{"type", "output_text"},
                                                                                       {"text", "Готово: страница лежит в menu.html."}})})}}));
    text += line("event_msg", Json::object({{"type", "task_complete"}, {"turn_id", id}, {"last_agent_message", "Готово"}}));
    return text;
}

// Returns the shortest of kRuns runs in milliseconds, the one least disturbed by other programs.
// The work runs every time, so it must be repeatable, and whatever it stores in captured variables
// is the last run's result.
double best(const std::function<void()> &work)
{
    double fastest = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer clock;
        clock.start();
        work();
        fastest = std::min(fastest, double(clock.nsecsElapsed()) / 1e6);
    }
    return fastest;
}

void auditBench(const QTemporaryDir &folder)
{
    const QString home = folder.filePath(QStringLiteral("codex"));
    const QString path = home + QStringLiteral("/sessions/2026/01/15/rollout-bench.jsonl");
    // Opening a file for writing does not create its folders, so they have to exist first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    Json total = counts(0, 0);
    int turns = 0;
    // Whole turns are added until the journal is at least 512 KiB longer than
    // UsageJournal::window, so its beginning lies further from the end than one window. Turn ids
    // count from 0, which is why the last one is turns - 1.
    while (file.size() < UsageJournal::window + (1 << 19))
        file.write(turnLines(turns++, total));
    // Closing flushes what is still buffered, so the audit and the separate grep process both see
    // the complete file.
    file.close();
    const QString last = QStringLiteral("turn-%1").arg(turns - 1);

    std::optional<Json> result;
    const double audit = best([&] { result = UsageJournal::audit(path, home, last); });
    QByteArray grepOut;
    // The time covers starting the process and collecting its answer as well as the scan, and grep
    // reads the whole file, including the part before the last window.
    const double grep = best([&] {
        QProcess process;
        process.start(QStringLiteral("grep"), {QStringLiteral("-c"), QStringLiteral("token_count"), path});
        process.waitForFinished(30000);
        grepOut = process.readAllStandardOutput().trimmed();
    });
    std::printf("journal: %.1f MiB, %d turns, %s lines with token_count\n", double(QFileInfo(path).size()) / 1048576.0,
                turns, grepOut.constData());
    // The string returned by get() lives until the whole printf statement ends, so its c_str()
    // pointer stays valid for the call.
    std::printf("audit of the last turn (last 16 MiB): %.2f ms (%s)\n", audit,
                result ? (*result)["quality"].get<std::string>().c_str() : "no result");
    std::printf("grep -c token_count:                  %.2f ms\n", grep);
    std::printf("ratio audit / grep: %.2f (goal: at most 3)\n", audit / grep);
}

// Builds one ledger row from three parts. Row 7 gets the parts t7:u0, t7:u1 and t7:u2, each
// counting 1007 input and 100 output, on bases of 0, 1000 and 2000 input. The row's own counts
// stay null, so the usage is found only in its parts.
Json ledgerRow(int n, const QString &scope)
{
    Json parts = Json::object();
    for (int part = 0; part < 3; ++part) {
        const std::string key = "t" + std::to_string(n) + ":u" + std::to_string(part);
        parts[key] = Json::object({{"thread", "t" + std::to_string(n)}, {"turn", "u" + std::to_string(part)},
                                   {"base", counts(1000 * part, 100 * part)}, {"base_known", true},
                                   {"counts", counts(1000 + n, 100)}, {"quality", "reported"}, {"max_input", 700 + part}});
    }
    Json row = Json::object();
    // The id is derived from the same thread and first turn that are stored in _thread and _turn
    // below; change them together.
    row["request_id"] = toStd(UsageAccounting::requestId(QStringLiteral("t%1").arg(n), QStringLiteral("u0")));
    row["revision"] = 1;
    row["started_at"] = 1768471200.5 + n;
    row["ended_at"] = 1768471260.5 + n;
    row["status"] = "completed";
    row["operation"] = "coding";
    row["_category_version"] = 2;
    row["ai_account"] = nullptr;
    row["model"] = "gpt-5.5";
    row["provider"] = "openai";
    row["quality"] = "missing";
    row["counts"] = nullptr;
    row["max_step_input_tokens"] = 0;
    row["mixed_models"] = false;
    row["segments"] = 3;
    row["_scope"] = toStd(scope);
    row["_thread"] = "t" + std::to_string(n);
    row["_turn"] = "u0";
    row["_parts"] = parts;
    // With _ack at 0 nothing of the row is acknowledged yet, although its revision is already 1.
    row["_ack"] = 0;
    return row;
}

void ledgerBench(const QTemporaryDir &folder)
{
    test::RelayStandin relay;
    test::UsageStandin usage(relay);
    relay.setToken(QStringLiteral("token"));
    if (!relay.start())
        return;
    // The scope joins the relay's base address and the network id. Both have to match what the
    // link is given below, and the same text goes into the rows, their keys and the file.
    const QString scope = relay.base().toString() + QStringLiteral("|net-1");
    std::vector<Json> rows;
    for (int n = 0; n < 1000; ++n)
        rows.push_back(ledgerRow(n, scope));
    const double recount = best([&] {
        for (Json &row : rows) {
            // Clearing the counts makes each run start from the same empty field instead of the
            // previous run's sums. The rows saved to the file further down are these recounted
            // ones.
            row["counts"] = nullptr;
            UsageAccounting::_recount(row);
        }
    });
    std::printf("_recount of 1000 rows of 3 parts: %.2f ms\n", recount);

    const QString profile = folder.filePath(QStringLiteral("studio"));
    QDir().mkpath(profile);
    Json file = Json::object({{"schema", 1}, {"scope", toStd(scope)}, {"device", "host-1"}, {"rows", Json::object()}});
    for (const Json &row : rows)
        file["rows"][toStd(scope + QLatin1Char(':') + fromStd(row["request_id"].get<std::string>()))] = row;
    // The file has to be complete in the profile folder before the ledger is acquired, because the
    // ledger loads its rows from there.
    QFile out(profile + QStringLiteral("/token-usage-v1.json"));
    if (!out.open(QIODevice::WriteOnly))
        return;
    out.write(compactJsonBytes(file));
    out.close();

    TessaryController controller(profile);
    NetworkLink link(&controller, relay.base(), false);
    link.setSession(QStringLiteral("token"), QStringLiteral("host-1"), QStringLiteral("net-1"), QStringLiteral("anna"), true);
    QElapsedTimer clock;
    // The clock starts before the ledger is acquired, so the upload figure includes reading the
    // file.
    clock.start();
    UsageAccounting *ledger = UsageAccounting::acquire(&link);
    // The first step goes at load; each further one is forced, as a completion forces it.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // A tick does nothing while the file is loading or a sync step is under way, so steps
        // never overlap. Polling each millisecond adds up to about that much waiting between two
        // uploads.
        if (ledger->syncing() || !ledger->loaded())
            return;
        if (usage.records.size() >= rows.size()) {
            QCoreApplication::quit();
            return;
        }
        ledger->sync();
    });
    poll.start(1);
    QTimer::singleShot(120000, &QCoreApplication::quit);
    QCoreApplication::exec();
    const double uploaded = double(clock.nsecsElapsed()) / 1e6;
    // The lower bound of 1 avoids a division by zero when no upload arrived.
    std::printf("upload of 1000 changed rows: %zu uploads of at most 40, %.1f ms in all, %.2f ms an upload\n",
                usage.ingests.size(), uploaded, uploaded / double(std::max<std::size_t>(1, usage.ingests.size())));
    // Balances the acquire above while the link and the controller it was made from still exist.
    ledger->release();
}

// The event loop's longest pause while `done` is false, with `start` run once it turns.
struct LoopWatch
{
    // Wall-clock time between two turns, so it includes any time the thread was waiting for a
    // processor.
    double longestMs = 0;
    // The most the window's thread itself worked between two turns of its loop: on a busy
    // machine a pause is also the time others had the processor.
    double longestWorkMs = 0;
    // Runs from just before `start` until the loop has ended, so the wait for the tick that
    // notices `done` is included.
    double totalMs = 0;
};

// Processor time of the calling thread alone, in milliseconds. Only the difference between two
// readings taken on the same thread means anything.
double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// A timer ticks every millisecond, and the longest distance between ticks is the longest pause. An
// idle loop therefore shows about 1 ms, while a callback that blocks for 30 ms delays the next
// tick and shows as about 30.
LoopWatch watchLoop(const std::function<void()> &start, const std::function<bool()> &done)
{
    // A loop of its own: the application's would announce the program's end when it stops.
    LoopWatch watch;
    QEventLoop loop;
    QElapsedTimer clock;
    QElapsedTimer gap;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    double cpu = 0;
    // Closes the current gap and opens the next. Both clocks are reset together, so the wall time
    // and the processor time describe the same stretches, though their two maxima may come from
    // different ones.
    const auto turned = [&] {
        watch.longestMs = std::max(watch.longestMs, double(gap.nsecsElapsed()) / 1e6);
        watch.longestWorkMs = std::max(watch.longestWorkMs, threadCpuMs() - cpu);
        gap.restart();
        cpu = threadCpuMs();
    };
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // The gap is recorded before `done` is asked, so the stretch in which the work finished
        // still counts.
        turned();
        if (done())
            loop.quit();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Ends the wait after ten minutes if `done` never turns true; the figures then cover the time
    // up to that point.
    watchdog.start(600000);
    // The zero timer holds `start` back until the loop is running. Both clocks are set right
    // before it, so setting up the timers is not measured.
    QTimer::singleShot(0, &loop, [&] {
        clock.start();
        gap.start();
        cpu = threadCpuMs();
        start();
        // Counts what `start` did synchronously as a pause of its own. Ticking begins only after
        // that, so `done` is not asked before `start` has returned.
        turned();
        tick.start();
    });
    loop.exec();
    watch.totalMs = double(clock.nsecsElapsed()) / 1e6;
    return watch;
}

QByteArray fifteenThousandRows(const QString &scope)
{
    // The snapshot keeps each key twice, in `order` for the sequence and in `rows` for lookup, and
    // the two must agree. Going through the store's own encoder gives the text the format a real
    // save would have.
    UsageLedgerSnapshot snapshot;
    snapshot.scope = scope;
    snapshot.device = QStringLiteral("host-1");
    for (int n = 0; n < 15000; ++n) {
        Json row = ledgerRow(n, scope);
        row["_ack"] = 0;   // nothing acknowledged: none of them may be pruned
        // The key is read from the row before the row is moved into the hash below; afterwards its
        // fields can no longer be relied on.
        const QString key = scope + QLatin1Char(':') + fromStd(row["request_id"].get<std::string>());
        snapshot.order.push_back(key);
        snapshot.rows.insert(key, std::move(row));
    }
    return UsageLedgerStore::encode(snapshot, UsageAccounting::fileLimit, UsageAccounting::fileLimit).bytes;
}

// Damaged files: 200,000 keys in "rows" that are no rows, and one row of 200,000 keys.
QByteArray manyKeys(bool inOneRow)
{
    std::string text = inOneRow ? R"({"schema":1,"rows":{"wide":{)" : R"({"schema":1,"rows":{)";
    // Number 0 becomes "0":{"n":0}, and each later one gets a comma in front. The wide form opens
    // one more object, so it closes with three braces instead of two, and both texts are valid
    // JSON.
    for (int n = 0; n < 200000; ++n)
        text += (n ? ",\"" : "\"") + std::to_string(n) + "\":{\"n\":" + std::to_string(n) + "}";
    text += inOneRow ? "}}}" : "}}";
    return QByteArray::fromStdString(text);
}

// Times the store's checked parse and a plain JSON parse of the same bytes, so the ratio shows
// what checking and building rows cost beyond reading the text. A ratio of 2 would mean twice the
// plain time.
void fileBench(const char *name, const QByteArray &bytes)
{
    UsageLedgerLoad load;
    const double parsed = best([&] { load = UsageLedgerStore::parse(bytes); });
    std::size_t plainKeys = 0;
    // The last argument turns exceptions off, so malformed text would give a discarded value
    // instead of a throw. The parsed tree is a temporary, so freeing it is part of the measured
    // time.
    const double plain = best([&] { plainKeys = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false).size(); });
    (void)plainKeys;
    std::printf("%s: %.1f MiB, %zu rows kept\n", name, double(bytes.size()) / 1048576.0, load.order.size());
    std::printf("  read (parse and check):             %.1f ms\n", parsed);
    std::printf("  plain parse into a sorted map:      %.1f ms (ratio %.2f)\n", plain, parsed / plain);
}

void ledgerFileBench(const QTemporaryDir &folder)
{
    // Must name the same relay URL and network id as the links created below, since the rows carry
    // this scope.
    const QString scope = QStringLiteral("http://127.0.0.1:9/|net-1");
    const QByteArray rows = fifteenThousandRows(scope);
    fileBench("ledger of 15,000 rows", rows);
    UsageLedgerSnapshot snapshot;
    // The encoder is timed on rows that came out of the parser, the state they are in after a real
    // load.
    const UsageLedgerLoad load = UsageLedgerStore::parse(rows);
    snapshot.order = load.order;
    snapshot.rows = load.rows;
    QByteArray encoded;
    const double encoding = best([&] {
        encoded = UsageLedgerStore::encode(snapshot, UsageAccounting::fileLimit, UsageAccounting::fileLimit).bytes;
    });
    std::printf("  encode of the 15,000 rows:          %.1f ms\n", encoding);
    QHash<QString, UsageRow> copy;
    const double detach = best([&] {
        // QHash shares its data on assignment, so this line copies no entries. As snapshot.rows
        // still holds the same data, detach() has to copy the table, just as the first write does
        // while a save keeps its own reference. front() needs at least one kept row.
        copy = snapshot.rows;
        copy.detach();
        copy[snapshot.order.front()].edit()["revision"] = 3;
    });
    std::printf("  a change while a save holds the rows:  %.2f ms\n", detach);
    fileBench("200,000 keys in \"rows\"", manyKeys(false));
    fileBench("one row of 200,000 keys", manyKeys(true));

    struct Case
    {
        const char *name;
        QByteArray bytes;
    };
    const Case cases[] = {{"ledger of 15,000 rows", rows}, {"200,000 keys in \"rows\"", manyKeys(false)},
                          {"one row of 200,000 keys", manyKeys(true)}};
    int serial = 0;
    for (const Case &each : cases) {
        // Each case gets a folder of its own, ledger-1 to ledger-3, so no ledger loads another
        // case's file.
        const QString profile = folder.filePath(QStringLiteral("ledger-%1").arg(++serial));
        QDir().mkpath(profile);
        QFile out(profile + QLatin1Char('/') + UsageAccounting::fileName());
        if (!out.open(QIODevice::WriteOnly))
            return;
        out.write(each.bytes);
        out.close();
        TessaryController controller(profile);
        NetworkLink link(&controller, QUrl(QStringLiteral("http://127.0.0.1:9/")), false);
        // Not trusted: no sync step runs, only the file is read and written.
        link.setSession(QStringLiteral("token"), QStringLiteral("host-1"), QStringLiteral("net-1"), QStringLiteral("anna"), false);
        // Becomes null by itself once the ledger is destroyed, which the wait at the end of this
        // pass relies on.
        QPointer<UsageAccounting> ledger;
        const LoopWatch loading = watchLoop([&] { ledger = UsageAccounting::acquire(&link); },
                                            [&] { return ledger && ledger->loaded(); });
        std::printf("%s through the ledger: loaded in %.1f ms; the event loop stood still at most %.1f ms"
                    " (%.1f ms of work on its thread)\n",
                    each.name, loading.totalMs, loading.longestMs, loading.longestWorkMs);
        // A damaged file may leave no rows, and then there is no key to change, so the save
        // measurement is left out for that case.
        if (!ledger || ledger->rowKeys().empty()) {
            if (ledger)
                ledger->release();
            continue;
        }
        const QString first = ledger->rowKeys().front();
        bool saved = false;
        // Connected before the row is touched, so the end of the save cannot be missed.
        QObject::connect(ledger, &UsageAccounting::saveFinished, [&] { saved = true; });
        const LoopWatch saving = watchLoop([&] {
            ledger->touch(first);
        }, [&] { return saved; });
        std::printf("  one change saved in %.1f ms (400 ms of it the pause); the event loop stood still at most %.1f ms"
                    " (%.1f ms of work on its thread)\n",
                    saving.totalMs, saving.longestMs, saving.longestWorkMs);
        ledger->release();
        // The figures are ignored here; the loop only turns until the ledger is gone. The link and
        // the controller are destroyed at the end of this pass and should outlive it.
        watchLoop([] {}, [&] { return ledger.isNull(); });
    }
}

} // namespace

int main(int argc, char **argv)
{
    // The application object has to exist before the timers, event loops and processes used below.
    QCoreApplication app(argc, argv);
    // Removed with its contents when main returns. The benchmarks use separate subfolders of it,
    // so none of them reads files left by another.
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    auditBench(folder);
    ledgerBench(folder);
    ledgerFileBench(folder);
    return 0;
}
