/*
 * Takes usage rows from trusted devices, keeps them by network and request id, and answers reports
 * on them. An ingest checks each row, finds room for it and keeps it with keepRow, while load
 * brings saved rows in by the same checks and the same method. Rows enter and leave through
 * keepRow and eraseRow, which hold the counts and the order by age in step with the rows. A report
 * is built on a cached period that points into the rows, so each change to a network's rows has to
 * drop that cache before the next report.
 */
#include "localrelay/usageroutes.h"

#include "common/exactpattern.h"
#include "common/failure.h"
#include "common/isotime.h"
#include "common/statefile.h"
#include "localrelay/authchecks.h"
#include "localrelay/authroutes.h"
#include "localrelay/relayserver.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace tessary::localrelay {
namespace {

// The order matters: the same positions index Facts::counts, and periodOf takes the last one as a
// row's total.
constexpr std::array<const char *, 6> countKeys{"input_tokens", "cached_input_tokens", "cache_write_input_tokens",
                                                "output_tokens", "reasoning_output_tokens", "total_tokens"};
// With each count at most this large, a signed 64-bit sum has room for more than nine million of
// them.
constexpr qint64 countLimit = 1000000000000LL;
const QString linked = QStringLiteral("Файл учёта локального сервера не должен быть ссылкой");

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Made once: an ingest checks a few members of each of its rows with these.
const QRegularExpression &requestIdPattern()
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[a-f0-9]{64}"));
    return pattern;
}

const QRegularExpression &namePattern()
{
    // The lower bound of 0 lets an empty name pass.
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[A-Za-z0-9._:/ -]{0,128}"));
    return pattern;
}

// Comparing as Json needs no type check first: a number or null is simply unequal to each text.
bool oneOf(const Json &value, std::initializer_list<const char *> texts)
{
    return std::any_of(texts.begin(), texts.end(), [&value](const char *text) { return value == Json(text); });
}

bool count(const Json &value)
{
    // A fraction is refused even when it is whole in value, such as 5.0. An unsigned value beyond
    // the signed range turns negative in the conversion and fails the lower bound.
    return value.is_number_integer() && value.get<qint64>() >= 0 && value.get<qint64>() <= countLimit;
}

// Counts as the ledger sends them: six whole numbers that add up.
bool validCounts(const Json &counts)
{
    // No counts at all is a valid state: the row is kept, and Facts::of treats it as not measured.
    if (counts.is_null())
        return true;
    // Six members, and each of the six keys found below, leaves no place for an unknown one.
    if (!counts.is_object() || counts.size() != countKeys.size())
        return false;
    for (const char *key : countKeys) {
        if (!count(jsonMember(counts, key)))
            return false;
    }
    const auto at = [&counts](const char *key) { return counts[key].get<qint64>(); };
    // Cached and cache-write tokens are parts of the input, and reasoning tokens a part of the
    // output, so neither is added to the total again. Input 1000 with 600 cached and 100 written,
    // output 200 with 50 reasoning and total 1200 passes: 1000 >= 700, 200 >= 50 and 1200 == 1000
    // + 200.
    return at("input_tokens") >= at("cached_input_tokens") + at("cache_write_input_tokens")
        && at("output_tokens") >= at("reasoning_output_tokens")
        && at("total_tokens") == at("input_tokens") + at("output_tokens");
}

// An agent account record: a state, and a short kind, id and label when given.
bool validAccount(const Json &account)
{
    if (account.is_null())
        return true;
    // The state is required, while the other three members may be left out. The text "unknown" is
    // a state of its own, apart from sending no account.
    if (!account.is_object() || account.size() > 4 || !oneOf(jsonMember(account, "state"), {"observed", "unknown", "mixed"}))
        return false;
    for (const auto &[key, value] : account.items()) {
        if (key != "state" && key != "kind" && key != "id" && key != "label")
            return false;
        // The length is in bytes of UTF-8, so a label in Cyrillic has room for 64 letters.
        if (!value.is_string() || value.get<std::string>().size() > 128)
            return false;
    }
    return true;
}

double number(const Json &value)
{
    return value.is_number() ? value.get<double>() : 0.0;
}

// The values are taken by copy because they are sorted here. For 10, 70, 20 and 40 the order
// becomes 10, 20, 40, 70, which gives sum 140, mean 35, median (20 + 40) / 2 = 30 and range 60.
Json statistics(std::vector<qint64> values)
{
    Json tokens = Json::object();
    // Without values only the sum has a meaning, 0; the rest stay null so that a reader does not
    // take them for measured zeros.
    if (values.empty()) {
        for (const char *key : {"sum", "min", "max", "mean", "median", "range"})
            tokens[key] = nullptr;
        tokens["sum"] = 0;
        return tokens;
    }
    std::sort(values.begin(), values.end());
    qint64 sum = 0;
    for (const qint64 value : values)
        sum += value;
    // For an odd number of values this is the middle one (5 values, index 2); for an even number
    // it is the upper of the middle two (4 values, index 2, paired with index 1).
    const std::size_t middle = values.size() / 2;
    tokens["sum"] = sum;
    tokens["min"] = values.front();
    tokens["max"] = values.back();
    tokens["mean"] = double(sum) / double(values.size());
    tokens["median"] = values.size() % 2 ? double(values[middle]) : (double(values[middle - 1]) + double(values[middle])) / 2.0;
    tokens["range"] = values.back() - values.front();
    return tokens;
}

} // namespace

UsageRoutes::UsageRoutes(RelayServer &relay, AuthRoutes &auth, QString folder, QObject *parent)
    : QObject(parent)
    , _relay(relay)
    , _auth(auth)
    , _folder(std::move(folder))
{
    // The relay keeps these handlers with a bare `this`, so this object has to live as long as the
    // relay answers requests.
    relay.route("GET", QStringLiteral("/api/usage/access"), [this](const RelayRequest &request) { return access(request); });
    relay.route("POST", QStringLiteral("/api/usage/ingest"), [this](const RelayRequest &request) { return ingest(request); });
    relay.route("GET", QStringLiteral("/api/usage/receipt/([a-f0-9]{64})"),
                [this](const RelayRequest &request) { return receipt(request); });
    relay.route("GET", QStringLiteral("/api/usage/report"), [this](const RelayRequest &request) { return report(request); });
}

QString UsageRoutes::file() const
{
    return _folder + QStringLiteral("/usage-records.json");
}

// Network, name and trust come from the session and not from the request's body or query, so a
// device can act only for its own network. Without a session each route here answers 401.
std::optional<UsageRoutes::Caller> UsageRoutes::caller(const RelayRequest &request) const
{
    const Json *session = _auth.session(request.bearer());
    if (!session)
        return std::nullopt;
    return Caller{jsonString(*session, "device_id"), jsonString(*session, "network_id"), jsonString(*session, "username"),
                  jsonIsTrue(*session, "trusted")};
}

RelayReply UsageRoutes::access(const RelayRequest &request) const
{
    const std::optional<Caller> from = caller(request);
    if (!from)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    Json answer = Json::object();
    // The same condition guards the report, so a device can learn beforehand whether it would be
    // let in.
    answer["can_view"] = from->trusted;
    answer["ai_account_tracking"] = 1;
    return RelayReply::json(answer);
}

// A wire row as the ledger sends it, with nothing more; none when a member is not what
// the ledger would write.
std::optional<Json> UsageRoutes::validRow(const Json &row)
{
    // Up to 16 members are let through though 14 are known; the surplus is not refused but left
    // out of the copy below.
    if (!row.is_object() || row.size() > 16 || !authchecks::matches(jsonMember(row, "request_id"), requestIdPattern()))
        return std::nullopt;
    const Json revision = jsonMember(row, "revision");
    // The order within each pair matters: `row[...]` on a const Json may not be asked for a member
    // that is absent, so the jsonMember test before it has to settle that case first. Null and
    // absent are treated alike for the optional members.
    const bool valid = revision.is_number_integer() && revision.get<qint64>() >= 1
        && jsonMember(row, "started_at").is_number() && std::isfinite(number(row["started_at"]))
        && (jsonMember(row, "ended_at").is_null() || jsonMember(row, "ended_at").is_number())
        && oneOf(jsonMember(row, "status"), {"running", "completed", "failed", "interrupted", "unknown"})
        && oneOf(jsonMember(row, "operation"), {"coding", "household"})
        && (jsonMember(row, "model").is_null() || authchecks::matches(row["model"], namePattern()))
        && (jsonMember(row, "provider").is_null() || authchecks::matches(row["provider"], namePattern()))
        && (jsonMember(row, "quality").is_null() || oneOf(row["quality"], {"reported", "partial", "missing"}))
        && validCounts(jsonMember(row, "counts"))
        && (jsonMember(row, "max_step_input_tokens").is_null() || count(row["max_step_input_tokens"]))
        && (jsonMember(row, "mixed_models").is_null() || row["mixed_models"].is_boolean())
        && (jsonMember(row, "segments").is_null() || count(row["segments"]))
        && validAccount(jsonMember(row, "ai_account"));
    if (!valid)
        return std::nullopt;
    // The row is copied member by member from a fixed list, so what is stored, and later sent back
    // in acks and receipts, holds nothing that was not checked.
    Json kept = Json::object();
    for (const char *key : {"request_id", "revision", "started_at", "ended_at", "status", "operation", "model", "provider",
                            "quality", "counts", "max_step_input_tokens", "mixed_models", "segments", "ai_account"}) {
        if (row.contains(key))
            kept[key] = row[key];
    }
    return kept;
}

// A row's record passed validRow: its operation is one of two, its counts all six or none.
UsageRoutes::Facts UsageRoutes::Facts::of(const Json &record)
{
    // Gives the references below something to bind to when a member is absent, without copying the
    // record's own.
    static const Json none;
    Facts facts;
    facts.operation = jsonString(record, "operation");
    const Json &account = record.contains("ai_account") ? record["ai_account"] : none;
    facts.observed = account.is_object() && jsonMember(account, "state") == Json("observed");
    facts.account = jsonString(account, "id");
    const Json &counts = record.contains("counts") ? record["counts"] : none;
    // Only a completed row with reported quality and counts is measured. Others, such as a running
    // or a partial one, still count as requests in a report but stay out of its token figures.
    facts.measured = jsonMember(record, "status") == Json("completed") && jsonMember(record, "quality") == Json("reported")
        && counts.is_object();
    // The test of `measured` in the loop's condition keeps it from touching counts that may be
    // null.
    for (std::size_t i = 0; i < countKeys.size() && facts.measured; ++i)
        facts.counts[i] = counts[countKeys[i]].get<qint64>();
    return facts;
}

RelayReply UsageRoutes::ingest(const RelayRequest &request)
{
    const std::optional<Caller> from = caller(request);
    if (!from)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    if (!from->trusted)
        return RelayReply::error(403, QStringLiteral("Учёт принимается только от доверенных устройств"));
    const Json &body = request.json();
    const Json rows = jsonMember(body, "requests");
    if (jsonMember(body, "protocol") != Json(1) || !rows.is_array() || rows.size() > std::size_t(kRowsPerIngest))
        return RelayReply::error(422, QStringLiteral("Некорректные записи учёта"));
    // An account that fails the check is passed over and the rows are still taken. One equal to
    // the device's last is not reported again, so a steady stream of ingests does not mark it
    // changed each time.
    if (body.contains("ai_account") && validAccount(body["ai_account"]) && _accounts[from->device] != body["ai_account"]) {
        _accounts[from->device] = body["ai_account"];
        // The cached period holds each account's "current" mark, which depends on this value as
        // well as on the rows.
        rowsChanged(from->network);
        _relay.changed("usage_accounts", from->device);
    }
    // Set before the rows are looked at, so a device with nothing new to send still counts as
    // recent in the report's coverage.
    _lastIngest[from->device] = nowSeconds();
    const QString user = request.user;
    // Taken once for the whole ingest; roomFor and dropOldest keep it in step while rows come and
    // go.
    Held shares = heldBy(from->network, user);
    Json acks = Json::array();
    for (const Json &sent : rows) {
        std::optional<Json> row = validRow(sent);
        // Rows before the refused one stay kept, though no acks go back for them. When the device
        // sends them again, an equal revision just replaces the row.
        if (!row)
            return RelayReply::error(422, QStringLiteral("Некорректные записи учёта"));
        const QString id = jsonString(*row, "request_id");
        // Only an id not yet held needs room. A new revision of a held row takes the old one's
        // place, so it goes through even when the bounds are reached.
        if (!_rows.count({from->network, id}) && !roomFor(from->network, user, shares))
            return RelayReply::error(507, QStringLiteral("На этом компьютере нет места для новых записей учёта. Повторите позже"));
        const auto found = _rows.find({from->network, id});
        Json ack = Json::object();
        ack["request_id"] = toStd(id);
        const qint64 revision = (*row)["revision"].get<qint64>();
        // With revision 5 kept, a sent 3 is answered with revision 5 and its record, while a sent
        // 5 or 6 replaces the row and is acknowledged with its own number.
        if (found != _rows.end() && found->second.record.is_object() && found->second.record["revision"].get<qint64>() > revision) {
            // The relay's copy is newer: the device takes it.
            ack["revision"] = found->second.record["revision"];
            ack["record"] = found->second.record;
        } else {
            // Read out first, because the record is moved away in the next statement.
            const double started = number((*row)["started_at"]);
            keepRow(from->network, id, Row{std::move(*row), from->network, from->username, from->device, started, user});
            // Marks the row as part of this ingest, so that making room for a later one does not
            // push it out just after it was acknowledged.
            shares.added.insert(id);
            ack["revision"] = revision;
            _relay.changed("usage_rows", from->network + QLatin1Char('/') + id);
            rowsChanged(from->network);
        }
        acks.push_back(ack);
    }
    Json answer = Json::object();
    answer["acks"] = acks;
    return RelayReply::json(answer);
}

RelayReply UsageRoutes::receipt(const RelayRequest &request) const
{
    const std::optional<Caller> from = caller(request);
    if (!from)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    // The caller's network is part of the key, so a row of another network is not found even by
    // its exact id.
    const auto found = _rows.find({from->network, request.capture(1)});
    if (found == _rows.end())
        return RelayReply::error(404, QStringLiteral("Запись учёта не найдена"));
    Json answer = Json::object();
    answer["record"] = found->second.record;
    return RelayReply::json(answer);
}

UsageRoutes::Held UsageRoutes::heldBy(const QString &network, const QString &user) const
{
    if (!_counted) {
        _heldByNetwork.clear();
        _heldByUser.clear();
        // Set before the loop, because countRow does nothing while the counts are unmade; set
        // after it, all counts would stay empty.
        _counted = true;
        for (const auto &[key, row] : _rows)
            countRow(key.first, row, 1);
    }
    // Looks up without `operator[]`, which would leave a zero entry for each network and user
    // asked about.
    const auto of = [](const std::map<QString, int> &counts, const QString &key) {
        const auto found = counts.find(key);
        return found == counts.end() ? 0 : found->second;
    };
    Held held;
    held.all = int(_rows.size());
    held.network = of(_heldByNetwork, network);
    held.user = of(_heldByUser, user);
    return held;
}

// Puts a row in place of any with the same id and keeps three things in step: the counts, the
// order by age and the facts that reports read. Callers still have to drop the cached period
// themselves.
void UsageRoutes::keepRow(const QString &network, const QString &id, Row row)
{
    const auto [at, made] = _rows.try_emplace({network, id});
    std::set<std::pair<double, QString>> &oldest = _oldest[network];
    // The old row is taken out while its user and start time can still be read; both may differ in
    // the new revision, and the entry in the order by age is found only by the old time.
    if (!made) {
        countRow(network, at->second, -1);
        oldest.erase({at->second.started, id});
    }
    at->second = std::move(row);
    // The facts are worked out from the record here, so whatever the given row carried in them
    // does not matter.
    at->second.facts = Facts::of(at->second.record);
    countRow(network, at->second, 1);
    oldest.emplace(at->second.started, id);
}

void UsageRoutes::eraseRow(std::map<std::pair<QString, QString>, Row>::iterator row)
{
    // Counts and order are cleared first, as both are read from the row that the last line
    // destroys.
    countRow(row->first.first, row->second, -1);
    if (const auto oldest = _oldest.find(row->first.first); oldest != _oldest.end()) {
        oldest->second.erase({row->second.started, row->first.second});
        if (oldest->second.empty())
            _oldest.erase(oldest);
    }
    _rows.erase(row);
}

// Counts not yet made are made whole when first asked for.
void UsageRoutes::countRow(const QString &network, const Row &row, int by) const
{
    if (!_counted)
        return;
    const auto add = [by](std::map<QString, int> &counts, const QString &key) {
        // An entry that falls to zero is removed, so the maps hold just the networks and users
        // that have rows.
        if ((counts[key] += by) <= 0)
            counts.erase(key);
    };
    add(_heldByNetwork, network);
    add(_heldByUser, row.user);
}

// Past any bound the network's own oldest row makes room; a network that holds none gets
// no room out of anybody else's rows.
bool UsageRoutes::roomFor(const QString &network, const QString &user, Held &held)
{
    const auto full = [&held] { return held.network >= kRowsPerNetwork || held.user >= kRowsPerUser || held.all >= kRowsInAll; };
    if (full() && held.network > 0)
        dropOldest(network, user, held);
    // Asked again, because the dropped row may have been another user's: the network then has room
    // while this user is still at the bound.
    if (full())
        return false;
    ++held.network;
    ++held.user;
    ++held.all;
    return true;
}

// The network's oldest row goes, unless the ingest under way kept it.
bool UsageRoutes::dropOldest(const QString &network, const QString &user, Held &held)
{
    const auto rows = _oldest.find(network);
    if (rows == _oldest.end())
        return false;
    auto first = rows->second.begin();
    // The set is ordered by start time and then by id, so the first one not added by this ingest
    // is the oldest that may go. If all were added just now, nothing is dropped.
    while (first != rows->second.end() && held.added.count(first->second))
        ++first;
    if (first == rows->second.end())
        return false;
    const auto oldest = _rows.find({network, first->second});
    if (oldest == _rows.end())
        return false;
    // The dropped row is the network's oldest, whoever sent it, so the user's count falls only if
    // it was theirs.
    held.user -= oldest->second.user == user ? 1 : 0;
    --held.network;
    --held.all;
    // The key is built before the erase, which leaves the iterator unusable.
    _relay.changed("usage_rows", oldest->first.first + QLatin1Char('/') + oldest->first.second);
    eraseRow(oldest);
    // A cached period may still point at the erased row, so it has to go before the next report.
    rowsChanged(network);
    return true;
}

// Rows kept before are taken whatever they held; a network past its bound keeps its newest.
void UsageRoutes::makeRoom()
{
    // Counted into a map of its own, since dropping rows while walking `_rows` would pull the
    // loop's iterator away.
    std::map<QString, int> networks;
    for (const auto &[key, row] : _rows)
        ++networks[key.first];
    for (const auto &[network, count] : networks) {
        // Nothing is marked as added here, so each row may go. Only the network's bound is
        // applied: three rows over it mean three drops, oldest first.
        Held held;
        held.network = count;
        held.all = int(_rows.size());
        while (held.network > kRowsPerNetwork && dropOldest(network, QString(), held)) {
        }
    }
}

// The mask leaves 30 bits and the addition shifts them, so ids run from 1 to 1073741824 and 0 is
// not given to anybody.
qint64 UsageRoutes::userId(const QString &username) const
{
    // Stable for a name, and never the same for two names of this relay in practice.
    return qint64(qHash(username, 0x7e55a7) & 0x3fffffff) + 1;
}

RelayReply UsageRoutes::report(const RelayRequest &request) const
{
    const std::optional<Caller> from = caller(request);
    if (!from)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    if (!from->trusted)
        return RelayReply::error(403, QStringLiteral("Статистика доступна только доверенным устройствам"));
    const auto value = [&request](const char *key) {
        return request.query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
    };
    const std::optional<QDateTime> start = parseIsoTime(value("start"));
    const std::optional<QDateTime> end = parseIsoTime(value("end"));
    const QString operation = value("operation").isEmpty() ? QStringLiteral("all") : value("operation");
    bool offsetOk = false;
    // `offsetOk` stays false when no offset was given, which is why the check below looks at it
    // only for one that is there.
    const qint64 offset = value("offset").isEmpty() ? 0 : value("offset").toLongLong(&offsetOk);
    // A limit that cannot be read converts to 0 and is raised to 1, and one above the page size is
    // cut to it. Neither is an error, unlike a bad offset.
    const qint64 limit = std::clamp<qint64>(value("limit").isEmpty() ? kPage : value("limit").toLongLong(), 1, kPage);
    if (!start || !end || *end <= *start || (!value("offset").isEmpty() && (!offsetOk || offset < 0))
        || (operation != QLatin1String("all") && operation != QLatin1String("coding") && operation != QLatin1String("household")))
        return RelayReply::error(422, QStringLiteral("Некорректный период или фильтр"));
    Query query;
    // Milliseconds become seconds with a fraction, the unit of the rows' start times: 1500 ms is
    // 1.5.
    query.from = double(start->toMSecsSinceEpoch()) / 1000.0;
    query.to = double(end->toMSecsSinceEpoch()) / 1000.0;
    query.operation = operation;
    query.user = value("user_id");
    query.account = value("ai_account_id");
    // The reference leads into the cache and holds until this network's rows change, which nothing
    // in the rest of this method does.
    const Period &period = periodOf(*from, query);

    // Coverage is worked out on each call and not kept with the period, because the 24 hours move
    // on with the clock even when no row changes. A device counts for the network it belongs to
    // now.
    std::set<QString> recent;
    std::vector<QString> hosts = hostsOf ? hostsOf(from->network) : std::vector<QString>();
    for (const auto &[device, when] : _lastIngest) {
        if (when > nowSeconds() - 24 * 3600 && _auth.networkOfDevice(device) == from->network)
            recent.insert(device);
    }
    const auto unreported = std::count_if(hosts.begin(), hosts.end(), [&recent](const QString &host) { return !recent.count(host); });
    Json coverage = Json{{"reporting_sources", period.sources}, {"recent_sources", qint64(recent.size())},
                         {"unreported_ai_hosts", qint64(unreported)}};

    const qint64 count = qint64(period.chosen.size());
    Json items = Json::array();
    // An offset past the end gives an empty page rather than an error. With 25 rows, offset 20 and
    // limit 10, the page holds rows 20 to 24, `has_more` is false as 30 is not below 25, and
    // `next_offset` is 30.
    for (qint64 index = offset; index < count && index < offset + limit; ++index) {
        const Row *row = period.chosen[std::size_t(index)];
        Json item = Json::object();
        item["started_at"] = row->record["started_at"];
        item["username"] = toStd(row->username);
        item["ai_account"] = jsonMember(row->record, "ai_account");
        item["operation"] = jsonMember(row->record, "operation");
        item["model"] = jsonMember(row->record, "model");
        item["counts"] = jsonMember(row->record, "counts");
        item["api_equivalent_usd"] = nullptr;
        item["quality"] = jsonMember(row->record, "quality");
        item["status"] = jsonMember(row->record, "status");
        items.push_back(item);
    }
    RelayReply reply;
    // The body is joined from text: `before` ends right after the "coverage" name and `after`
    // starts with a comma and closes the object. A change to any of these pieces has to keep the
    // whole valid JSON.
    reply.body = period.before + compactJsonBytes(coverage) + ",\"items\":" + compactJsonBytes(items)
        + ",\"has_more\":" + (offset + limit < count ? "true" : "false") + ",\"next_offset\":"
        + QByteArray::number(offset + limit) + period.after;
    return reply;
}

// What a period's report says beyond its page is worked out once for the caller's network
// and kept until its rows change: each page asked after costs what it returns.
const UsageRoutes::Period &UsageRoutes::periodOf(const Caller &from, const Query &query) const
{
    // Times go in with three decimals, the precision the query has. The caller's name is part of
    // the key because the "accounts" part is about the caller, so two users asking for the same
    // period must not share it.
    const QString key = QStringList{QString::number(query.from, 'f', 3), QString::number(query.to, 'f', 3), query.operation,
                                    query.user, query.account, from.username}
                            .join(QLatin1Char('\n'));
    // One period is kept for each network, so a different query replaces the last one, while
    // paging through the same query finds it again.
    Period &period = _periods[from.network];
    if (period.key == key && period.valid)
        return period;
    period = Period();
    period.key = key;
    period.valid = true;
    std::set<QString> sources;
    // The rows are kept by network first: the caller's are one range of them.
    const auto first = _rows.lower_bound({from.network, QString()});
    const auto last = std::find_if(first, _rows.end(), [&](const auto &entry) { return entry.first.first != from.network; });
    std::vector<const Row *> &chosen = period.chosen;
    for (auto it = first; it != last; ++it) {
        const Row &row = it->second;
        // Sources are collected before the filters, so they stand for the devices behind all the
        // network's rows and not just the chosen ones.
        sources.insert(row.device);
        // The start belongs to the period and the end does not, so a row on the boundary of two
        // adjoining periods is counted in one of them.
        if (row.started < query.from || row.started >= query.to)
            continue;
        if (query.operation != QLatin1String("all") && row.facts.operation != query.operation)
            continue;
        if (!query.user.isEmpty() && QString::number(userId(row.username)) != query.user)
            continue;
        // The id "unknown" selects the rows whose account was not observed; any other value has to
        // equal the row's account id.
        if (!query.account.isEmpty()
            && (query.account == QLatin1String("unknown") ? row.facts.observed : row.facts.account != query.account))
            continue;
        // Pointers into a std::map stay good while other rows are added or erased, and fail only
        // when this row itself goes. That is why erasing one also drops the period.
        chosen.push_back(&row);
    }
    period.sources = qint64(sources.size());
    // Newest first, which is the order the report's pages are cut from.
    std::sort(chosen.begin(), chosen.end(), [](const Row *a, const Row *b) { return a->started > b->started; });

    std::vector<qint64> totals;
    std::array<qint64, countKeys.size()> sums{};
    std::map<QString, std::pair<int, std::vector<qint64>>> groups;
    std::set<QString> users;
    int observedCount = 0;
    std::map<QString, Json> codex;
    std::map<QString, qint64> codexRequests;
    for (const Row *row : chosen) {
        const Facts &facts = row->facts;
        users.insert(row->username);
        auto &group = groups[facts.operation];
        ++group.first;
        if (facts.observed) {
            ++observedCount;
            Json &entry = codex[facts.account];
            // Rows come newest first, so an account's label and user name are taken from its
            // latest chosen row.
            if (!entry.is_object())
                entry = Json{{"id", toStd(facts.account)}, {"label", jsonMember(row->record["ai_account"], "label")},
                             {"username", toStd(row->username)}, {"current", false}, {"requests", 0}};
            ++codexRequests[facts.account];
        }
        // The row was already counted as a request, a user and perhaps an observed account; only
        // the token figures leave it out. Of five rows with three measured, the report says 5
        // requests and a mean over 3.
        if (!facts.measured)
            continue;
        totals.push_back(facts.counts.back());
        group.second.push_back(facts.counts.back());
        for (std::size_t i = 0; i < sums.size(); ++i)
            sums[i] += facts.counts[i];
    }
    for (auto &[id, entry] : codex)
        entry["requests"] = codexRequests[id];
    for (const auto &[device, account] : _accounts) {
        // Only accounts that appear among the chosen rows are marked, so a device's present
        // account does not add an entry to a period in which it was not used.
        if (codex.count(jsonString(account, "id")) && jsonMember(account, "state") == Json("observed")
            && _auth.networkOfDevice(device) == from.network)
            codex[jsonString(account, "id")]["current"] = true;
    }

    Json summary = Json::object();
    summary["requests"] = qint64(chosen.size());
    summary["users"] = qint64(users.size());
    summary["measured_requests"] = qint64(totals.size());
    Json tokens = statistics(totals);
    Json counted = Json::object();
    for (std::size_t i = 0; i < countKeys.size(); ++i) {
        // The total is left out here because the statistics already carry it as "sum".
        if (std::string_view(countKeys[i]) != "total_tokens")
            counted[countKeys[i]] = sums[i];
    }
    tokens["totals"] = counted;
    summary["tokens"] = tokens;
    summary["api_equivalent"] = Json{{"sum_usd", nullptr}, {"min_usd", nullptr}, {"max_usd", nullptr},
                                     {"mean_usd", nullptr}, {"priced_requests", 0}};
    summary["ai_account_coverage"] = Json{{"observed_requests", observedCount},
                                          {"unknown_requests", qint64(chosen.size()) - observedCount}};
    Json groupAnswer = Json::object();
    for (const char *kind : {"coding", "household"}) {
        // A kind without rows gets an empty group from the lookup, so both kinds are in the
        // answer, such a one with 0 requests and a null mean.
        const auto &group = groups[QString::fromLatin1(kind)];
        groupAnswer[kind] = Json{{"requests", group.first}, {"tokens", Json{{"mean", statistics(group.second)["mean"]}}}};
    }
    const qint64 mine = std::count_if(chosen.begin(), chosen.end(), [&](const Row *row) { return row->username == from.username; });
    // Looks at all the network's rows and ignores the filters, which lets the answer tell a user
    // without rows in this period from one without any.
    const bool ever = std::any_of(first, last, [&](const auto &entry) { return entry.second.username == from.username; });
    const Json accounts = Json::array({Json{{"user_id", userId(from.username)}, {"username", toStd(from.username)}, {"requests", mine},
                                            {"coverage_state", mine > 0 ? "has_records" : ever ? "no_records_in_period" : "no_records"}}});
    Json codexAccounts = Json::array();
    for (const auto &[id, entry] : codex)
        codexAccounts.push_back(entry);
    // Kept as finished bytes, so a further page of the same period pays only for its own items and
    // the coverage.
    period.before = "{\"summary\":" + compactJsonBytes(summary) + ",\"groups\":" + compactJsonBytes(groupAnswer) + ",\"coverage\":";
    period.after = ",\"accounts\":" + compactJsonBytes(accounts) + ",\"codex_accounts\":" + compactJsonBytes(codexAccounts) + "}";
    return period;
}

void UsageRoutes::rowsChanged(const QString &network)
{
    // Besides being out of date, a period kept past this point could hold pointers to rows that
    // are gone.
    _periods.erase(network);
}

void UsageRoutes::allRowsChanged()
{
    _periods.clear();
}

void UsageRoutes::load()
{
    // Without a folder there is nothing to read, and the rows live in memory only.
    if (_folder.isEmpty())
        return;
    const std::optional<QByteArray> bytes = StateFile::read(file(), linked, 64 * StateFile::MiB);
    if (!bytes)
        return;
    const Json saved = relayJson(*bytes, 64);
    if (!saved.is_object() || !jsonMember(saved, "rows").is_array()) {
        // Rows are the devices' to send again; a file that cannot be read is kept aside.
        QFile::rename(file(), file() + QStringLiteral(".damaged"));
        return;
    }
    for (const Json &entry : saved["rows"]) {
        // Saved rows pass the same check as sent ones, as the rest of the code reads their members
        // without testing again. A bad entry is skipped alone and the others are still taken.
        const std::optional<Json> row = validRow(jsonMember(entry, "record"));
        if (!row || !jsonIsString(entry, "network"))
            continue;
        // The start time is read from the record again and the facts are left to keepRow, so
        // neither can disagree with the record.
        Row held{*row, jsonString(entry, "network"), jsonString(entry, "username"), jsonString(entry, "device"),
                 number((*row)["started_at"]), jsonString(entry, "user")};
        keepRow(held.network, jsonString(*row, "request_id"), held);
    }
    allRowsChanged();
    // Done once all rows are in: which of them are a network's oldest is known only then, whatever
    // order the file had them in.
    makeRoom();
}

} // namespace tessary::localrelay
