// This computer's relay at the caps it enforces: 256 accounts, each with 16 sessions and
// 16 renewals, 32 devices with their installation keys, 200 jobs, 256 conversations, 64
// transfers and its current conversation; 20,000 usage rows; 2,048 sign-ins and 2,048
// installation requests under way. The bench writes such a database, starts the real
// program "tessary-relay" on it and on a relay of one account, and prints for both the
// time from the start to listening and the time of one change (a device's name, as its
// settings page sends it) and of the last account's device list, and their ratios. A
// change at the caps costs the rows it touches and a list finds its devices by their
// indexes, so their ratios stay near 1; the start reads everything, so its time grows
// with what is kept. After the changes the relay is killed and started again: the last name
// must be there. A figure not measured (the relay did not start, a change was refused or
// lost) is said and fails the bench.
//
//   relaydatabase_bench [--changes <n>]

#include "common/crypto.h"
#include "common/json.h"
#include "localrelay/relaydatabase.h"
#include "localrelayprogram.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace tessary;
using namespace tessary::localrelay;

namespace {

constexpr int kAccounts = 256;
constexpr int kSessions = 16;
constexpr int kDevices = 32;
constexpr int kJobs = 200;
constexpr int kConversations = 256;
constexpr int kTransfers = 64;
constexpr int kUsageRows = 20000;
constexpr int kPending = 2048;
constexpr int kStarts = 3;

QString hashOf(const QString &token)
{
    return resourceHash(token.toUtf8());
}

QString tokenOf(int account, int session)
{
    return QStringLiteral("tok-bench-%1-%2").arg(account).arg(session);
}

QString network(int account)
{
    return QStringLiteral("net-bench-%1").arg(account);
}

QString deviceId(int account, int device)
{
    return QStringLiteral("device-%1-%2").arg(account).arg(device);
}

Json usageRecord(const QString &id, qint64 now)
{
    return Json{{"request_id", toStd(id)}, {"revision", 1}, {"started_at", double(now)}, {"ended_at", double(now + 30)},
                {"status", "completed"}, {"operation", "coding"}, {"model", "gpt-5"}, {"provider", "openai"},
                {"quality", "reported"},
                {"counts", Json{{"input_tokens", 1000}, {"cached_input_tokens", 400}, {"cache_write_input_tokens", 0},
                                {"output_tokens", 200}, {"reasoning_output_tokens", 50}, {"total_tokens", 1200}}},
                {"max_step_input_tokens", 1000}, {"mixed_models", false}, {"segments", 1}};
}

// The rows of one account at its caps.
void fillAccount(std::vector<RelayDatabase::Change> &rows, int account, qint64 now)
{
    const auto add = [&rows](const char *table, const QString &id, const Json &body) {
        rows.push_back(RelayDatabase::Change{QString::fromLatin1(table), id, compactJsonBytes(body)});
    };
    const QString net = network(account);
    const QString user = QStringLiteral("user-%1").arg(account);
    const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    add("accounts", user, Json{{"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}, {"hash", "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g="},
                               {"network", toStd(net)}});
    for (int device = 0; device < kDevices; ++device) {
        const QString id = deviceId(account, device);
        add("devices", id, Json{{"id", toStd(id)}, {"name", "Устройство"}, {"platform", "linux"}, {"kind", "host"},
                                {"trusted", device == 0}, {"_owner", device == 0}, {"access_state", "active"}, {"revoked", false},
                                {"lifecycle_generation", 0}, {"_network", toStd(net)}, {"_public_key", key}});
        add("installations", id, Json{{"key", key}});
    }
    for (int session = 0; session < kSessions; ++session) {
        const QString hash = hashOf(tokenOf(account, session));
        add("sessions", hash, Json{{"device_id", toStd(deviceId(account, session))}, {"network_id", toStd(net)},
                                   {"username", toStd(user)}, {"trusted", true}, {"created", now}, {"expires", now + 3600}});
        add("renewals", hashOf(QStringLiteral("refresh-") + tokenOf(account, session)),
            Json{{"session", toStd(hash)}, {"device_id", toStd(deviceId(account, session))}, {"username", toStd(user)},
                 {"public_key", key}, {"expires", now + 90 * 24 * 3600}});
    }
    const QString host = deviceId(account, 0);
    for (int job = 0; job < kJobs; ++job) {
        const QString id = QStringLiteral("job-%1").arg(account * kJobs + job + 1);
        add("jobs", id, Json{{"id", toStd(id)}, {"host_id", toStd(host)}, {"project_id", "project"},
                             {"command_id", toStd(QStringLiteral("cmd-%1-%2").arg(account).arg(job))}, {"state", "completed"},
                             {"detail", ""}});
    }
    for (int conversation = 0; conversation < kConversations; ++conversation) {
        const QString project = QStringLiteral("project-%1").arg(conversation);
        add("conversations", QStringLiteral("conv-") + host + QLatin1Char('-') + project,
            Json{{"host_id", toStd(host)}, {"project_id", toStd(project)}});
    }
    add("selections", net, Json{{"current", toStd(QStringLiteral("conv-") + host + QStringLiteral("-project-0"))},
                                {"revision", 7}, {"last", "sel"}});
    for (int transfer = 0; transfer < kTransfers; ++transfer) {
        const QString id = QString::fromLatin1(crypto::secureRandom(20).toHex());
        const Json item = Json{{"id", toStd(id)}, {"host_id", toStd(host)}, {"sender", toStd(deviceId(account, 1))},
                               {"direction", "to_host"}, {"name", "отчёт.pdf"}, {"size", 4096},
                               {"sha256", std::string(64, 'a')}, {"state", "uploading"}};
        add("transfers", id, Json{{"item", item}, {"network", toStd(net)}, {"created", now}});
    }
}

std::vector<RelayDatabase::Change> shared(qint64 now)
{
    std::vector<RelayDatabase::Change> rows;
    for (int row = 0; row < kUsageRows; ++row) {
        const int account = row % kAccounts;
        const QString id = hashOf(QStringLiteral("usage-%1").arg(row));
        const Json body = Json{{"network", toStd(network(account))}, {"username", toStd(QStringLiteral("user-%1").arg(account))},
                               {"device", toStd(deviceId(account, 0))}, {"record", usageRecord(id, now)}};
        rows.push_back(RelayDatabase::Change{QStringLiteral("usage_rows"), network(account) + QLatin1Char('/') + id,
                                             compactJsonBytes(body)});
    }
    for (int pending = 0; pending < kPending; ++pending) {
        const QString id = QStringLiteral("remember-%1").arg(pending);
        const Json context = Json{{"audience", "https://127.0.0.1/tessary/"}, {"kind", "remembered-session"},
                                  {"public_key", std::string(43, 'A') + "="}, {"version", 1}, {"purpose", "login"},
                                  {"request_id", toStd(id)}, {"result_key_hash", std::string(64, 'b')},
                                  {"device", "device-x"}, {"network", "net-bench-0"}, {"issued", now}, {"expires", now + 60}};
        const Json record = Json{{"request", Json{{"request_id", toStd(id)}, {"auth_secret", std::string(64, 'c')}}},
                                 {"context", context}, {"trusted", false}, {"username", "user-0"},
                                 {"bearer", std::string(64, 'd')}, {"renewal", nullptr}, {"_created", now}};
        rows.push_back(RelayDatabase::Change{QStringLiteral("sign_ins"), id, compactJsonBytes(record)});
        const QString installation = QStringLiteral("install-%1").arg(pending);
        rows.push_back(RelayDatabase::Change{QStringLiteral("installation_requests"), installation,
                                             compactJsonBytes(Json{{"context", context}, {"key", std::string(43, 'A') + "="},
                                                                   {"username", "user-0"}, {"_created", now}})});
    }
    return rows;
}

// A relay database of `accounts` accounts at their caps (and, with any, the shared rows).
void fill(const QString &folder, int accounts)
{
    RelayDatabase database(folder);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    std::vector<RelayDatabase::Change> rows;
    for (int account = 0; account < accounts; ++account)
        fillAccount(rows, account, now);
    if (accounts > 1) {
        std::vector<RelayDatabase::Change> more = shared(now);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    database.write(rows);
}

// This computer's relay program on a folder, as the tests run it, with each start and
// request timed.
class Relay
{
public:
    explicit Relay(QString folder)
        : _program(std::move(folder))
    {
    }

    // Milliseconds from the start to listening; none when it did not (what it said is
    // printed).
    std::optional<double> start()
    {
        QElapsedTimer clock;
        clock.start();
        if (!_program.start(60000)) {
            std::printf("  the relay did not start: %s\n", _program.errors().constData());
            return std::nullopt;
        }
        return clock.nsecsElapsed() / 1e6;
    }
    void stop() { _program.stop(); }
    void kill() { _program.kill(); }

    // The status and body of one request, and its milliseconds.
    struct Answer
    {
        int status = 0;
        Json body;
        double ms = 0;
    };
    Answer call(const QByteArray &method, const QString &path, const QByteArray &body, const QString &token)
    {
        QElapsedTimer clock;
        clock.start();
        const test::RelayAnswer answer = _program.client().raw(method, path, body, token);
        return Answer{answer.status, answer.body, clock.nsecsElapsed() / 1e6};
    }

private:
    test::LocalRelayProgram _program;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures
{
    std::optional<double> startMs;
    std::optional<double> changeMs;
    std::optional<double> listMs;
    bool kept = false;
};

// The median time of the last account's device list, asked `times` times: each of its
// devices is looked up by id among those of every account.
std::optional<double> listTime(Relay &relay, int accounts, int times)
{
    const QString token = tokenOf(accounts - 1, 0);
    std::vector<double> lists;
    for (int time = 0; time < times; ++time) {
        const Relay::Answer answer = relay.call("GET", QStringLiteral("/api/devices"), QByteArray(), token);
        if (answer.status != 200 || jsonList(answer.body, "items").size() != std::size_t(kDevices)) {
            std::printf("  the device list was refused or wrong: %d\n", answer.status);
            return std::nullopt;
        }
        if (time > 0)
            lists.push_back(answer.ms);
    }
    return median(lists);
}

// Starts the relay a few times, then changes account 0's computer's name `changes` times,
// times the last account's device list, kills the relay and looks for the last name after
// a start.
Figures measure(const QString &folder, int accounts, int changes)
{
    Figures figures;
    Relay relay(folder);
    std::vector<double> starts;
    for (int run = 0; run < kStarts; ++run) {
        const std::optional<double> started = relay.start();
        if (!started)
            return figures;
        starts.push_back(*started);
        if (run + 1 < kStarts)
            relay.stop();
    }
    figures.startMs = median(starts);
    const QString token = tokenOf(0, 0);
    const QString path = QStringLiteral("/api/devices/%1/settings").arg(deviceId(0, 0));
    std::vector<double> times;
    QString last;
    for (int change = 0; change < changes; ++change) {
        last = QStringLiteral("Компьютер %1").arg(change);
        const Relay::Answer answer = relay.call("POST", path, compactJsonBytes(Json{{"name", toStd(last)}}), token);
        if (answer.status != 200) {
            std::printf("  a change was refused: %d\n", answer.status);
            return figures;
        }
        // The first request opens the connection: it is not the change's cost.
        if (change > 0)
            times.push_back(answer.ms);
    }
    figures.changeMs = median(times);
    figures.listMs = listTime(relay, accounts, changes);
    relay.kill();
    if (!relay.start())
        return figures;
    const Relay::Answer listed = relay.call("GET", QStringLiteral("/api/devices"), QByteArray(), token);
    for (const Json &item : jsonList(listed.body, "items")) {
        if (jsonString(item, "id") == deviceId(0, 0))
            figures.kept = jsonString(item, "name") == last;
    }
    return figures;
}

void print(const char *name, const std::optional<double> &empty, const std::optional<double> &full)
{
    const auto figure = [](const std::optional<double> &value) {
        return value ? QString::number(*value, 'f', 2) : QStringLiteral("not measured");
    };
    std::printf("  %-18s empty %12s ms   at the caps %12s ms   ratio %s\n", name, qPrintable(figure(empty)),
                qPrintable(figure(full)),
                empty && full ? qPrintable(QString::number(*full / *empty, 'f', 2)) : "not measured");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int changes = 40;
    const QStringList args = app.arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--changes")); at >= 0 && at + 1 < args.size())
        changes = std::max(3, args[at + 1].toInt());
    QTemporaryDir root;
    const QString emptyFolder = root.filePath(QStringLiteral("empty"));
    const QString fullFolder = root.filePath(QStringLiteral("caps"));
    QElapsedTimer clock;
    clock.start();
    try {
        fill(emptyFolder, 1);
        fill(fullFolder, kAccounts);
    } catch (const std::exception &failure) {
        std::printf("the databases could not be written: %s\n", failure.what());
        return 1;
    }
    const qint64 bytes = QFileInfo(RelayDatabase::fileIn(fullFolder)).size()
        + QFileInfo(RelayDatabase::fileIn(fullFolder) + QStringLiteral("-wal")).size();
    std::printf("relay at the caps: %.1f MiB in its database, written in %.1f s\n", double(bytes) / (1024 * 1024),
                clock.nsecsElapsed() / 1e9);

    const Figures empty = measure(emptyFolder, 1, changes);
    const Figures full = measure(fullFolder, kAccounts, changes);
    std::printf("tessary-relay, median of %d starts and of %d changes:\n", kStarts, changes - 1);
    print("start to listening", empty.startMs, full.startMs);
    print("one change", empty.changeMs, full.changeMs);
    print("a device list", empty.listMs, full.listMs);
    std::printf("  the last change after a kill: empty %s, at the caps %s\n", empty.kept ? "kept" : "LOST",
                full.kept ? "kept" : "LOST");
    const bool measured = empty.startMs && full.startMs && empty.changeMs && full.changeMs && empty.listMs && full.listMs;
    if (!measured)
        std::printf("a figure was not measured\n");
    return measured && empty.kept && full.kept ? 0 : 1;
}
