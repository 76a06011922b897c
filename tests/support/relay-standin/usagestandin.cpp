/*
 * Plays the relay's usage accounting: it takes uploaded request records, returns single records as
 * receipts and computes a report over a period. The constructor registers routes whose handlers
 * hold this object, so it has to live as long as the relay serves them. seed() and ingest() fill
 * two shared containers, "records" by request id and "order" with the ids as they first arrived,
 * and report() walks the second to read the first. Each id must stand in "order" once and exist in
 * "records", or a report would count it twice or throw.
 */
#include "relay-standin/usagestandin.h"

#include "relay-standin/authstandin.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <algorithm>
#include <set>

namespace tessary::test {
namespace {

// report() accepts no other page size than this, and ingest() takes batches up to and including
// the second limit: 40 records pass, 41 get a 413.
constexpr int pageLimit = 50;
constexpr std::size_t batchLimit = 40;

const char *const countKeys[] = {"input_tokens", "cached_input_tokens", "cache_write_input_tokens",
                                 "output_tokens", "reasoning_output_tokens", "total_tokens"};

Json member(const Json &map, const char *key)
{
    return jsonMember(map, key);
}

// Anything but a string is replaced by null first, so a number or an object is not spelled out as
// if it were a name or an id.
QString text(const Json &value)
{
    return jsonValueText(value.is_string() ? value : Json(nullptr));
}

double number(const Json &value)
{
    return value.is_number() ? value.get<double>() : 0.0;
}

// The relay's price of a request at an API's standard rates, in US dollars.
double price(const Json &counts)
{
    if (!counts.is_object())
        return 0.0;
    const double input = number(counts["input_tokens"]);
    const double cached = number(counts["cached_input_tokens"]);
    const double output = number(counts["output_tokens"]);
    // Cached tokens are part of the input, so they are taken out before the full input rate
    // applies. Input 1000, cached 250 and output 200 give (937.5 + 31.25 + 2000) / 1000000 =
    // 0.00296875 dollars.
    return ((input - cached) * 1.25 + cached * 0.125 + output * 10.0) / 1000000.0;
}

// Decides which records enter the token and cost statistics. One that is partial or interrupted
// still counts as a request, but its figures would distort the averages.
bool measured(const Json &record)
{
    return member(record, "quality") == Json("reported") && member(record, "status") == Json("completed")
           && member(record, "counts").is_object();
}

bool observedAccount(const Json &record)
{
    return member(member(record, "ai_account"), "state") == Json("observed");
}

// Takes its own copy because it sorts. With no values the results are null, not zero, so "nothing
// measured" differs from "measured as 0". For 1, 4, 10, 20 the middle index is 2, the median (4 +
// 10) / 2 = 7, the mean 8.75 and the range 19.
Json statistics(std::vector<double> values)
{
    Json result = Json::object();
    if (values.empty()) {
        for (const char *key : {"sum", "min", "max", "mean", "median", "range"})
            result[key] = nullptr;
        return result;
    }
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double value : values)
        sum += value;
    const std::size_t middle = values.size() / 2;
    result["sum"] = sum;
    result["min"] = values.front();
    result["max"] = values.back();
    result["mean"] = sum / double(values.size());
    result["median"] = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    result["range"] = values.back() - values.front();
    return result;
}

StandinReply refused(int status, const char *detail)
{
    return StandinReply::error(status, QString::fromUtf8(detail));
}

} // namespace

UsageStandin::UsageStandin(RelayStandin &relay, const AuthStandin *auth)
    : _relay(relay)
    , _auth(auth)
{
    addRoutes();
}

bool UsageStandin::validRequestId(const QString &id)
{
    // "\z" matches only at the very end, whereas "$" would also let a trailing newline through.
    // The ids seed() makes fit: a SHA-256 digest in lowercase hex is 64 characters.
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{64}\\z"));
    return pattern.match(id).hasMatch();
}

Json *UsageStandin::record(const QString &requestId)
{
    const auto found = records.find(requestId);
    return found == records.end() ? nullptr : &found->second;
}

qint64 UsageStandin::userId(const QString &name)
{
    const auto found = _users.find(name);
    if (found != _users.end())
        return found->second;
    // Ids run from 1 in the order names are first seen. That leaves 0 free for report(), which
    // files records without a whole-number "user_id" under it. The scheme relies on users not
    // being removed, or an id could be given out twice.
    const qint64 id = qint64(_users.size()) + 1;
    _users[name] = id;
    return id;
}

std::optional<Json> UsageStandin::caller(const StandinRequest &request) const
{
    if (!_auth)
        return Json::object({{"username", "anna"}, {"device_id", toStd(_relay.deviceId())}});
    const Json *found = _auth->session(request.bearer());
    if (!found)
        return std::nullopt;
    return *found;
}

// The records depend only on the position, the user's name and the given time, so tests can
// predict them. Seeding again with the same count and users replaces the same ids with new times
// and adds none.
void UsageStandin::seed(int count, const QDateTime &last, const QStringList &users)
{
    for (int n = 0; n < count; ++n) {
        const QString name = users.isEmpty() ? QStringLiteral("anna") : users[n % users.size()];
        const QString id = QString::fromLatin1(
            QCryptographicHash::hash("seed-" + QByteArray::number(n) + '-' + name.toUtf8(), QCryptographicHash::Sha256)
                .toHex());
        // Integer division rounds down: for n = 3 the input is 1411, cached 352, output 233,
        // reasoning 77 and the total 1644.
        const qint64 input = 1000 + 137 * n;
        const qint64 cached = input / 4;
        const qint64 output = 200 + 11 * n;
        Json counts = Json::object({{"input_tokens", input}, {"cached_input_tokens", cached},
                                    {"cache_write_input_tokens", 0}, {"output_tokens", output},
                                    {"reasoning_output_tokens", output / 3}, {"total_tokens", input + output}});
        const double started = double(last.toMSecsSinceEpoch() - qint64(n) * 600000) / 1000.0;
        // The remainders by 2, 3, 4, 5 and 7 mix the special cases. Of the first eight records, 2
        // and 5 have an unknown account, 4 has no model, 3 and 7 are partial and 6 is interrupted,
        // which leaves five that count as measured.
        Json account = n % 3 == 2 ? Json::object({{"state", "unknown"}, {"kind", "apiKey"}})
                                  : Json::object({{"state", "observed"}, {"kind", "chatgpt"},
                                                  {"id", n % 2 ? "5d41402abc4b2a76b9719d911017c592" : "7215ee9c7d9dc229d2921a40e899ec5f"},
                                                  {"label", n % 2 ? "an***@example.com" : "bo***@example.org"}});
        Json record = Json::object();
        record["request_id"] = toStd(id);
        record["revision"] = 1;
        record["started_at"] = started;
        record["ended_at"] = started + 42.5;
        record["status"] = n % 7 == 6 ? "interrupted" : "completed";
        record["operation"] = n % 2 ? "household" : "coding";
        record["model"] = n % 5 == 4 ? "" : "gpt-5.5";
        record["provider"] = "openai";
        record["quality"] = n % 4 == 3 ? "partial" : "reported";
        record["counts"] = counts;
        record["max_step_input_tokens"] = input / 2;
        record["mixed_models"] = false;
        record["segments"] = 1;
        record["ai_account"] = account;
        record["user_id"] = userId(name);
        record["username"] = toStd(name);
        record["device_id"] = "host-" + std::to_string(n % 2 + 1);
        // This must be asked before the assignment below, after which the id is always found.
        if (!records.count(id))
            order.push_back(id);
        records[id] = record;
    }
}

// Each handler looks for the caller before anything else, so a request without a session gets 401
// whatever else is wrong with it. "access" is read when a request arrives, so a test can change it
// at any time.
void UsageStandin::addRoutes()
{
    _relay.route("GET", QStringLiteral("/api/usage/access"), [this](const StandinRequest &request) {
        return caller(request) ? StandinReply::json(access) : refused(401, "Войдите снова");
    });
    _relay.route("POST", QStringLiteral("/api/usage/ingest"),
                 [this](const StandinRequest &request) { return ingest(request); });
    _relay.route("GET", QStringLiteral("/api/usage/receipt/([^/]+)"), [this](const StandinRequest &request) {
        if (!caller(request))
            return refused(401, "Войдите снова");
        const Json *found = record(request.capture(1));
        if (!found)
            return refused(404, "Запись не найдена");
        return StandinReply::json(Json::object({{"record", *found}}));
    });
    _relay.route("GET", QStringLiteral("/api/usage/report"),
                 [this](const StandinRequest &request) { return report(request); });
}

// Checks the entire batch first and stores afterwards, so a refused upload leaves no trace. The
// reply holds one ack per row, in the order of the upload, telling the sender which revision is
// now held.
StandinReply UsageStandin::ingest(const StandinRequest &request)
{
    const std::optional<Json> who = caller(request);
    if (!who)
        return refused(401, "Войдите снова");
    const Json body = request.json();
    const Json requests = member(body, "requests");
    if (member(body, "protocol") != Json(1) || !member(body, "app_version").is_string() || !requests.is_array())
        return refused(400, "Неверный запрос учёта");
    if (requests.size() > batchLimit)
        return refused(413, "Слишком много записей");
    // A separate pass from the storing below: one bad row refuses the batch before earlier rows
    // have been kept.
    for (const Json &row : requests) {
        if (!row.is_object() || !validRequestId(text(row["request_id"])) || !row["revision"].is_number_integer())
            return refused(422, "Неверная запись учёта");
    }
    ingests.push_back(body);
    const QString device = text(member(*who, "device_id"));
    // Remembers the account last reported by each device, which report() uses to mark accounts as
    // current. An upload without the key leaves the earlier one in place.
    if (body.contains("ai_account"))
        currentAccounts[device] = body["ai_account"];
    const QString username = text(member(*who, "username"));
    Json acks = Json::array();
    for (const Json &row : requests) {
        const QString id = text(row["request_id"]);
        Json ack = Json::object({{"request_id", row["request_id"]}, {"revision", row["revision"]}});
        // Looked up anew for each row, so if an id comes twice in one batch the second row is
        // compared with the first.
        Json *held = record(id);
        // Only a strictly newer held revision wins. With 3 held and 2 uploaded, the ack says 3 and
        // carries the held record; with 3 uploaded again, the row is stored over the old one.
        if (held && (*held)["revision"].get<qint64>() > row["revision"].get<qint64>()) {
            ack["revision"] = (*held)["revision"];
            ack["record"] = *held;
        } else {
            Json stored = row;
            // The user and device come from the session and overwrite whatever the row says of
            // them.
            stored["user_id"] = userId(username);
            stored["username"] = toStd(username);
            stored["device_id"] = toStd(device);
            if (!held)
                order.push_back(id);
            records[id] = stored;
        }
        acks.push_back(ack);
    }
    // Called once the records are stored, so a listener that looks them up finds the new state.
    if (onIngest)
        onIngest(body);
    return StandinReply::json(Json::object({{"acks", acks}}));
}

// Narrows the records in two steps: "period" holds those in the time span and operation, "chosen"
// those that also pass the user and account filters. The summary, groups and items come from
// "chosen", the lists of accounts from "period", so filtering by one user does not empty the list
// of users.
StandinReply UsageStandin::report(const StandinRequest &request) const
{
    if (!caller(request))
        return refused(401, "Войдите снова");
    if (!jsonIsTrue(access, "can_view"))
        return refused(403, "Нет доступа к отчёту");
    const QDateTime start = QDateTime::fromString(request.query.queryItemValue(QStringLiteral("start"), QUrl::FullyDecoded), Qt::ISODateWithMs);
    const QDateTime end = QDateTime::fromString(request.query.queryItemValue(QStringLiteral("end"), QUrl::FullyDecoded), Qt::ISODateWithMs);
    const QString operation = request.query.queryItemValue(QStringLiteral("operation"), QUrl::FullyDecoded);
    bool offsetOk = false;
    const qint64 offset = request.query.queryItemValue(QStringLiteral("offset"), QUrl::FullyDecoded).toLongLong(&offsetOk);
    const bool filterUser = request.query.hasQueryItem(QStringLiteral("user_id"));
    const qint64 user = request.query.queryItemValue(QStringLiteral("user_id"), QUrl::FullyDecoded).toLongLong();
    const bool filterAccount = request.query.hasQueryItem(QStringLiteral("ai_account_id"));
    const QString account = request.query.queryItemValue(QStringLiteral("ai_account_id"), QUrl::FullyDecoded);
    // "start", "end", "offset", "limit" and "operation" are all required: a missing one reads as
    // an empty string and fails its test here. The user and account filters are optional.
    if (!start.isValid() || !end.isValid() || !offsetOk || offset < 0
        || request.query.queryItemValue(QStringLiteral("limit"), QUrl::FullyDecoded) != QString::number(pageLimit)
        || (operation != QLatin1String("all") && operation != QLatin1String("coding")
            && operation != QLatin1String("household")))
        return refused(400, "Неверный запрос отчёта");

    const double from = double(start.toMSecsSinceEpoch()) / 1000.0;
    const double to = double(end.toMSecsSinceEpoch()) / 1000.0;
    std::vector<Json> period;   // every record of the period, before the user and account filters
    std::vector<Json> chosen;
    for (const QString &id : order) {
        const Json &held = records.at(id);
        const double started = number(member(held, "started_at"));
        // The start belongs to the period and the end does not, so a record on the border of two
        // adjoining periods is counted in just one. A record without a numeric start time counts
        // as time 0.
        if (started < from || started >= to)
            continue;
        if (operation != QLatin1String("all") && member(held, "operation") != toStd(operation))
            continue;
        period.push_back(held);
        if (filterUser && member(held, "user_id") != Json(user))
            continue;
        if (filterAccount) {
            const bool unknown = !observedAccount(held);
            // "unknown" selects the records whose account was not observed; any other value is
            // compared with the account's id.
            if (account == QLatin1String("unknown") ? !unknown : member(member(held, "ai_account"), "id") != Json(toStd(account)))
                continue;
        }
        chosen.push_back(held);
    }
    // Newest first. Records with equal start times keep their arrival order, so pages fetched one
    // after another do not shuffle them.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Json &a, const Json &b) { return number(a["started_at"]) > number(b["started_at"]); });

    std::vector<double> tokens;
    std::vector<double> costs;
    std::set<std::string> users;
    std::set<std::string> devices;
    Json totals = Json::object();
    for (const char *key : countKeys) {
        // The sum of "total_tokens" is already given as "sum" in the token statistics, so it is
        // left out of the totals.
        if (std::string(key) != "total_tokens")
            totals[key] = 0;
    }
    qint64 observed = 0;
    std::map<std::string, std::vector<double>> groupTokens;
    std::map<std::string, qint64> groupRequests;
    for (const Json &held : chosen) {
        users.insert(text(member(held, "username")).toStdString());
        devices.insert(text(member(held, "device_id")).toStdString());
        observed += observedAccount(held) ? 1 : 0;
        const std::string group = text(member(held, "operation")).toStdString();
        ++groupRequests[group];
        // Users, devices and group requests above count each chosen record; only what follows is
        // limited to measured ones. "requests" may therefore exceed "measured_requests".
        if (!measured(held))
            continue;
        tokens.push_back(number(member(member(held, "counts"), "total_tokens")));
        costs.push_back(price(member(held, "counts")));
        groupTokens[group].push_back(tokens.back());
        for (auto &[key, value] : totals.items())
            value = value.get<qint64>() + qint64(number(member(member(held, "counts"), key.c_str())));
    }
    Json tokenStatistics = statistics(tokens);
    tokenStatistics["totals"] = totals;
    const Json costStatistics = statistics(costs);
    Json summary = Json::object();
    summary["requests"] = chosen.size();
    summary["users"] = users.size();
    summary["measured_requests"] = tokens.size();
    summary["tokens"] = tokenStatistics;
    summary["api_equivalent"] = Json::object({{"sum_usd", costStatistics["sum"]},
                                              {"min_usd", costStatistics["min"]},
                                              {"max_usd", costStatistics["max"]},
                                              {"mean_usd", costStatistics["mean"]},
                                              {"priced_requests", costs.size()},
                                              {"rate_date", "2026-01-15"}});
    summary["ai_account_coverage"] = Json::object({{"observed_requests", observed},
                                                   {"unknown_requests", qint64(chosen.size()) - observed}});
    Json groups = Json::object();
    for (const char *group : {"coding", "household"}) {
        // Indexing creates an absent group with 0 requests and no tokens, so both groups appear in
        // each report, an empty one with a null mean.
        groups[group] = Json::object({{"requests", groupRequests[group]},
                                      {"tokens", Json::object({{"mean", statistics(groupTokens[group])["mean"]}})}});
    }

    Json items = Json::array();
    // With 120 chosen records and offset 50 this lists indexes 50 to 99. An offset past the end
    // gives an empty list, not an error.
    for (std::size_t index = std::size_t(offset); index < chosen.size() && index < std::size_t(offset) + pageLimit; ++index) {
        const Json &held = chosen[index];
        Json item = Json::object();
        for (const char *key : {"started_at", "username", "ai_account", "operation", "model", "counts"})
            item[key] = member(held, key);
        // Any record with counts gets a price here, even a partial or interrupted one, so the
        // items' prices need not add up to the summary's "sum_usd".
        item["api_equivalent_usd"] = member(held, "counts").is_object() ? Json(price(member(held, "counts"))) : Json(nullptr);
        item["quality"] = member(held, "quality");
        item["status"] = member(held, "status");
        items.push_back(item);
    }

    // Every user the relay knows, with what the period holds of theirs.
    std::map<qint64, Json> accounts;
    // Walks all records regardless of the period, so a user with none in it still appears, with 0
    // requests. The map sorts the list by user id.
    for (const QString &id : order) {
        const Json &held = records.at(id);
        const qint64 owner = member(held, "user_id").is_number_integer() ? member(held, "user_id").get<qint64>() : 0;
        if (!accounts.count(owner))
            accounts[owner] = Json::object({{"user_id", owner}, {"username", member(held, "username")},
                                            {"requests", 0}, {"coverage_state", "no_records_in_period"}});
    }
    for (const Json &held : period) {
        // The entry already exists, because the loop above has visited each record that "period"
        // was drawn from.
        Json &entry = accounts[member(held, "user_id").is_number_integer() ? member(held, "user_id").get<qint64>() : 0];
        entry["requests"] = entry["requests"].get<qint64>() + 1;
        entry["coverage_state"] = "has_records";
    }
    Json accountList = Json::array();
    for (const auto &[id, entry] : accounts)
        accountList.push_back(entry);

    std::map<std::string, Json> codex;
    std::vector<std::string> codexOrder;
    for (const Json &held : period) {
        if (!observedAccount(held))
            continue;
        const std::string id = text(member(member(held, "ai_account"), "id")).toStdString();
        // The first record of an account in arrival order supplies its label and username, and
        // "codexOrder" keeps that order, which the map would lose by sorting on ids.
        if (!codex.count(id)) {
            codexOrder.push_back(id);
            bool current = false;
            // An account is current if at least one device named it in its latest report, whether
            // or not that device has records in this period.
            for (const auto &[device, reported] : currentAccounts)
                current = current || member(reported, "id") == Json(id);
            codex[id] = Json::object({{"id", id}, {"label", member(member(held, "ai_account"), "label")}, {"username", member(held, "username")},
                                      {"current", current}, {"requests", 0}});
        }
        codex[id]["requests"] = codex[id]["requests"].get<qint64>() + 1;
    }
    Json codexList = Json::array();
    for (const std::string &id : codexOrder)
        codexList.push_back(codex[id]);

    Json answer = Json::object();
    answer["summary"] = summary;
    answer["groups"] = groups;
    answer["coverage"] = Json::object({{"reporting_sources", devices.size()}, {"recent_sources", devices.size()},
                                       {"unreported_ai_hosts", 0}});
    answer["items"] = items;
    // For 120 chosen records, offset 50 gives 100 < 120 and so another page; offset 100 gives 150
    // and none. "next_offset" is filled in either way, so "has_more" is what tells a client to
    // stop.
    answer["has_more"] = std::size_t(offset) + pageLimit < chosen.size();
    answer["next_offset"] = offset + pageLimit;
    answer["accounts"] = accountList;
    answer["codex_accounts"] = codexList;
    return StandinReply::json(answer);
}

} // namespace tessary::test
