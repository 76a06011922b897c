// The ledger and the relay: whether this account may see the usage report, the upload of
// every changed row of the current network account with the relay's acknowledgements,
// the repair from receipts after a conflict, and the report the usage page reads.
#include "usage/usageaccounting.h"

#include "agent/codexbridge.h"
#include "agent/tessarycontroller.h"
#include "common/crypto.h"
#include "common/failure.h"
#include "common/isotime.h"
#include "common/sharedflight.h"
#include "relay/hostsnapshot.h"
#include "relay/networklink.h"
#include "relay/relayfailure.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>
#include <array>
#include <utility>

namespace tessary {

// One read of the agent account that several callers may wait for.
struct UsageAccounting::AccountRead
{
    std::shared_ptr<SharedFlight> flight = std::make_shared<SharedFlight>();
    // Stays empty when the read failed, ran out of time or was outdated; set before the flight
    // completes, so waiters can read it at once.
    std::optional<Json> result;
};

namespace {

// The members of a row that leave the device. Local bookkeeping such as "_ack" and "_scope" is not
// listed, and "ai_account" is added by _wire only while the relay tracks accounts.
constexpr std::array<const char *, 13> wireKeys{
    "request_id", "revision", "started_at", "ended_at", "status", "operation", "model",
    "provider",   "quality",  "counts",     "max_step_input_tokens", "mixed_models", "segments",
};

// The agent's answer to "account/read", kept beyond the ledger's life.
struct AccountAnswer
{
    std::shared_ptr<SharedFlight> flight = std::make_shared<SharedFlight>();
    Json answer;
    bool failed = false;
};

// Takes the bridge and the box by value, so the coroutine owns what it needs however long the
// agent takes. The flight completes after a failure too, with `failed` already set.
QCoro::Task<> askAccount(QPointer<CodexBridge> bridge, std::shared_ptr<AccountAnswer> box)
{
    try {
        if (!bridge)
            throw std::runtime_error("no agent");
        Json params = Json::object();
        params["refreshToken"] = false;
        box->answer = co_await bridge->request(QStringLiteral("account/read"), std::move(params));
    } catch (const std::exception &) {
        box->failed = true;
    }
    box->flight->complete();
}

qint64 integer(const Json &map, const char *key)
{
    // A missing or non-integer member counts as 0, so a row without "_ack" is one the relay has
    // never acknowledged.
    const Json value = jsonMember(map, key);
    return value.is_number_integer() ? value.get<qint64>() : 0;
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool oneOf(const Json &value, std::initializer_list<const char *> texts)
{
    for (const char *text : texts) {
        if (value == Json(text))
            return true;
    }
    return false;
}

// An agent account record as the relay hands one back: a few short texts, "state" among
// them, and nothing a row would carry further than the record itself.
bool accountRecord(const Json &value)
{
    if (!value.is_object() || value.size() > 8 || !jsonIsString(value, "state"))
        return false;
    for (const auto &[key, member] : value.items()) {
        // The limit counts UTF-8 bytes, not characters: 256 bytes pass, 257 refuse the whole
        // record.
        if (!member.is_string() || member.get_ref<const std::string &>().size() > 256)
            return false;
    }
    return true;
}

// A relay record's member as a row may hold it; the relay is trusted with the values, not
// with their kinds.
bool fitsRow(const char *key, const Json &value)
{
    const std::string name = key;
    // Zero passes. An unsigned value beyond the qint64 range turns negative in the conversion and
    // is refused as well.
    if (name == "revision" || name == "max_step_input_tokens" || name == "segments")
        return value.is_number_integer() && value.get<qint64>() >= 0;
    if (name == "started_at")
        return value.is_number();
    if (name == "ended_at")
        return value.is_null() || value.is_number();
    if (name == "status")
        return oneOf(value, {"running", "completed", "failed", "interrupted", "unknown"});
    if (name == "operation")
        return oneOf(value, {"coding", "household"});
    if (name == "quality")
        return oneOf(value, {"reported", "partial", "missing"});
    // The name must already be in the form safeModel gives it; one that safeModel would alter is
    // refused, not corrected.
    if (name == "model" || name == "provider")
        return value.is_string() && UsageAccounting::safeModel(value) == fromStd(value.get<std::string>());
    if (name == "mixed_models")
        return value.is_boolean();
    if (name == "ai_account")
        return value.is_null() || accountRecord(value);
    // A name without a rule is refused, so a member newly taken by _receipt needs a rule here.
    // "counts" has none because _receipt checks it through usageCounts.
    return false;
}

QString queryComponent(const QString &text)
{
    // Encodes ":" and "+" as well; a bare "+" in a query is commonly read as a space. The result
    // is plain ASCII, so fromLatin1 loses nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace

QCoro::Task<> UsageAccounting::sync()
{
    // Forcing skips the wait between uploads, not the access check. If a step is already running,
    // this returns at once and only asks for a follow-up step.
    co_await _tick(true);
}

QCoro::Task<> UsageAccounting::_tick(bool force)
{
    if (_disposed || !_loaded)
        co_return;
    // A change of the link while a step runs (a sign-in to another network during the
    // access check) is taken by a step right after this one, not left to the next round.
    if (_syncing) {
        _stepAgain = true;
        co_return;
    }
    const std::optional<QString> id = identity();
    if (!id)
        co_return;
    _syncing = true;
    // The ledger may be destroyed during any wait below, so `self` is tested after each one before
    // a member is touched.
    QPointer<UsageAccounting> self(this);
    const qint64 now = nowMs();
    // A new identity is checked at once, a known one only when its interval has run out.
    if (_accessIdentity != id || now > _accessDue) {
        co_await checkAccess(*id);
        if (!self)
            co_return;
    }
    // The identity is read again because the link may have changed during the access check.
    // Whether viewing is allowed plays no part: rows are uploaded even when the report may not be
    // seen.
    if (!_disposed && identity() == id && !_controlOnly() && (force || now >= _ingestDue)) {
        // Set before the upload, so a failed one also waits out the interval unless a sync is
        // forced.
        _ingestDue = now + syncIntervalMs;
        // This text must match the "_scope" of the rows exactly, or none of them is picked for
        // upload.
        co_await upload(*id, _link->base().toString() + QLatin1Char('|') + _link->networkId());
        if (!self)
            co_return;
    }
    _syncing = false;
    // Clearing the flag while reading it folds any number of requests made during the step into
    // one follow-up.
    if (std::exchange(_stepAgain, false) && !_disposed)
        _tickSoon.start();
}

QCoro::Task<bool> UsageAccounting::checkAccess(QString id)
{
    QPointer<UsageAccounting> self(this);
    const qint64 now = nowMs();
    _accessIdentity = id;
    // Withdrawn before the wait, so a right granted to an earlier identity does not carry over; a
    // failed check leaves it false.
    _canView = false;
    Json answer;
    bool answered = false;
    try {
        answer = co_await _link->call(QStringLiteral("/api/usage/access"));
        answered = true;
    } catch (const std::exception &) {
    }
    if (!self)
        co_return false;
    // An answer that arrives after a change of identity is dropped. `_accessIdentity` then differs
    // from the current one, which makes the next step check again.
    if (answered && !_disposed && identity() == id) {
        _canView = jsonIsTrue(answer, "can_view");
        const Json tracking = jsonMember(answer, "ai_account_tracking");
        // Only the integer 1 turns account tracking on; any other value, or none, turns it off.
        const bool wanted = tracking.is_number_integer() && tracking.get<qint64>() == 1;
        // Rows that know their account go out once more, now with it.
        if (wanted && !_aiAccountTracking) {
            const std::optional<QString> current = scope();
            for (const QString &key : _order) {
                const Json &held = *row(key);
                if (!current || jsonMember(held, "_scope") != Json(toStd(*current)) || jsonMember(held, "ai_account").is_null())
                    continue;
                Json &row = *editRow(key);
                // Raising the revision above "_ack" is what makes a row due: one at revision 3
                // with "_ack" 3 becomes 4 against 3, and upload picks it.
                row["revision"] = integer(row, "revision") + 1;
                scheduleSave();
            }
        }
        _aiAccountTracking = wanted;
    }
    // Moved on after a failure too, so an unreachable relay is not asked again on every tick.
    _accessDue = now + accessIntervalMs;
    notify();
    // True means the relay answered, not that it granted viewing.
    co_return answered;
}

QCoro::Task<> UsageAccounting::upload(QString id, QString scope)
{
    QPointer<UsageAccounting> self(this);
    std::vector<QString> batch;
    for (const QString &key : _order) {
        // Rows beyond the limit keep "_ack" below "revision" and so stay due for a later upload.
        // An empty batch does not end the method: the request still goes out with an empty list.
        if (int(batch.size()) >= batchRows)
            break;
        const Json &row = *this->row(key);
        if (jsonMember(row, "_scope") == Json(toStd(scope)) && integer(row, "_ack") < integer(row, "revision"))
            batch.push_back(key);
    }
    std::optional<Json> account;
    if (_aiAccountTracking)
        account = co_await _readAIAccount(false);
    // Reading the account can take a while, and rows of one identity must not be sent under
    // another.
    if (!self || _disposed || identity() != id)
        co_return;
    Json body = Json::object();
    body["protocol"] = 1;
    body["app_version"] = toStd(HostSnapshot::appVersion());
    if (_aiAccountTracking)
        body["ai_account"] = account ? *account : Json(nullptr);
    Json requests = Json::array();
    // Rows are looked up again because they may have changed or gone during the account read; the
    // body carries each one as it is now.
    for (const QString &key : batch) {
        if (const Json *row = this->row(key))
            requests.push_back(_wire(*row));
    }
    body["requests"] = std::move(requests);
    Json answer;
    int status = 0;
    bool failed = false;
    try {
        answer = co_await _link->call(QStringLiteral("/api/usage/ingest"), body);
    } catch (const RelayFailure &failure) {
        // Only noted here, since C++ allows no co_await inside a catch handler; the repair runs
        // after it.
        status = failure.status();
        failed = true;
    } catch (const std::exception &) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed) {
        // 409 is the HTTP status for a conflict. After any other failure the rows stay
        // unacknowledged and are sent again by a later upload.
        if (status == 409 && !_disposed && identity() == id)
            co_await repair(id, batch);
        if (self)
            notify();
        co_return;
    }
    if (_disposed || identity() != id)
        co_return;
    // Comes before the audits, because a record taken from the answer sets "_reconcile", which
    // makes its row due for an audit in this same round.
    acknowledge(answer, batch);
    scheduleSave();
    startAudits(scope);
}

// The relay holds newer copies of some rows than this device sent: each is fetched and
// replaces the local one where it is newer.
QCoro::Task<> UsageAccounting::repair(QString id, std::vector<QString> batch)
{
    QPointer<UsageAccounting> self(this);
    for (const QString &key : batch) {
        const Json *row = this->row(key);
        if (!row)
            continue;
        // Copied before the wait, as the row pointer may no longer be valid after it.
        const QString request = jsonString(*row, "request_id");
        Json answer;
        bool answered = false;
        try {
            answer = co_await _link->call(QStringLiteral("/api/usage/receipt/") + request);
            answered = true;
        } catch (const std::exception &) {
        }
        if (!self || _disposed || identity() != id)
            co_return;
        // A receipt that could not be fetched skips only its own row. The key is checked again
        // because the row may have been removed meanwhile.
        if (answered && jsonIsObject(answer, "record") && _rows.contains(key))
            _receipt(key, answer["record"]);
    }
}

// Each acknowledgement finds its rows by request id at once, so an answer costs no more
// than its own length, however many entries the relay put in it.
void UsageAccounting::acknowledge(const Json &answer, const std::vector<QString> &batch)
{
    // One request id may belong to several rows of the batch, so each id maps to a list of keys.
    // Ids outside the batch are ignored.
    QHash<QString, std::vector<QString>> byRequest;
    for (const QString &key : batch) {
        if (const Json *held = row(key))
            byRequest[jsonString(*held, "request_id")].push_back(key);
    }
    for (const Json &entry : jsonList(answer, "acks")) {
        const Json acknowledged = jsonMember(entry, "revision");
        if (!acknowledged.is_number_integer() || !jsonIsString(entry, "request_id"))
            continue;
        const qint64 revision = acknowledged.get<qint64>();
        const auto found = byRequest.constFind(jsonString(entry, "request_id"));
        if (found == byRequest.constEnd())
            continue;
        for (const QString &key : found.value()) {
            const Json *held = row(key);
            if (!held)
                continue;
            if (jsonIsObject(entry, "record") && integer(*held, "revision") < revision)
                _receipt(key, entry["record"]);
            // Fetched anew, since _receipt may just have replaced the row's contents and revision.
            Json &row = *editRow(key);
            // The smaller value is kept. If the row rose to 5 while 4 was being sent, "_ack"
            // becomes 4 and the row goes out again; an acknowledgement of 9 for a row at 5 is
            // stored as 5, so a later change to 6 is still due.
            row["_ack"] = std::min(integer(row, "revision"), revision);
        }
    }
}

void UsageAccounting::startAudits(const QString &scope)
{
    // Keys are gathered first and audited afterwards, so nothing _audit does to `_order` can
    // disturb the loop.
    std::vector<QString> due;
    for (const QString &key : _order) {
        if (int(due.size()) >= auditsPerSync)
            break;
        const Json &row = *this->row(key);
        if (jsonMember(row, "_scope") != Json(toStd(scope)))
            continue;
        const Json status = jsonMember(row, "status");
        // Picks rows whose outcome is still open and those flagged for another look; settled rows
        // use up none of the limit.
        if (status == Json("running") || status == Json("unknown") || jsonIsTrue(row, "_reconcile")
            || jsonIsTrue(row, "_reclassify"))
            due.push_back(key);
    }
    for (const QString &key : due)
        _audit(key);
}

// Takes a relay record whole or not at all: every check comes before the first write, so a refused
// record leaves the row's values as they were.
void UsageAccounting::_receipt(const QString &key, const Json &record)
{
    Json *edited = editRow(key);
    if (!edited)
        return;
    Json &row = *edited;
    const Json revision = jsonMember(record, "revision");
    // An equal revision is accepted, a lower one is not: with the row at 4, a record at 3 is
    // refused and one at 4 is taken.
    if (jsonMember(record, "request_id") != jsonMember(row, "request_id") || !revision.is_number_integer()
        || revision.get<qint64>() < integer(row, "revision"))
        return;
    const Json counted = jsonMember(record, "counts");
    const std::optional<Json> counts = usageCounts(counted);
    // Absent or null counts are allowed and clear those of the row; counts that usageCounts cannot
    // read refuse the whole record.
    if (!counted.is_null() && !counts)
        return;
    static const std::array<const char *, 12> taken{"revision", "started_at", "ended_at", "status",
                                                    "operation", "model", "provider", "quality",
                                                    "max_step_input_tokens", "mixed_models", "segments", "ai_account"};
    for (const char *name : taken) {
        if (record.contains(name) && !fitsRow(name, record[name]))
            return;
    }
    // A member the record leaves out keeps its local value.
    for (const char *name : taken) {
        if (record.contains(name))
            row[name] = record[name];
    }
    row["counts"] = counts ? *counts : Json(nullptr);
    // The row now equals the relay's copy, so it is marked acknowledged and is not uploaded until
    // its next change.
    row["_ack"] = integer(row, "revision");
    row["_reconcile"] = true;
    scheduleSave();
}

Json UsageAccounting::_wire(const Json &row) const
{
    Json wire = Json::object();
    for (const char *key : wireKeys) {
        // Stored counts are checked again on the way out; unreadable ones are sent as null and do
        // not hold the row back.
        if (std::string(key) == "counts") {
            const std::optional<Json> counts = usageCounts(jsonMember(row, "counts"));
            wire[key] = counts ? *counts : Json(nullptr);
        } else {
            wire[key] = jsonMember(row, key);
        }
    }
    if (_aiAccountTracking)
        wire["ai_account"] = jsonMember(row, "ai_account");
    return wire;
}

QCoro::Task<Json> UsageAccounting::report(QDateTime start, QDateTime end, QString operation, qint64 offset,
                                          std::optional<QString> accountId, std::optional<qint64> userId)
{
    // A guarded copy of the link, so nothing after the wait depends on the ledger still existing.
    // Failures of the call reach the caller, who must also check that the answer still fits the
    // current identity.
    QPointer<NetworkLink> link = _link;
    if (!link)
        throw Failure(NetworkLink::closedText());
    co_return co_await link->call(reportPath(start, end, operation, offset, accountId, userId));
}

QString UsageAccounting::reportPath(const QDateTime &start, const QDateTime &end, const QString &operation,
                                    qint64 offset, const std::optional<QString> &accountId,
                                    const std::optional<qint64> &userId)
{
    // `operation` is inserted unencoded and must already be fit for a query. A filter without a
    // value adds no parameter.
    QString path = QStringLiteral("/api/usage/report?start=") + queryComponent(isoUtc(start)) + QStringLiteral("&end=")
                   + queryComponent(isoUtc(end)) + QStringLiteral("&operation=") + operation
                   + QStringLiteral("&offset=") + QString::number(offset) + QStringLiteral("&limit=")
                   + QString::number(reportPage);
    if (userId)
        path += QStringLiteral("&user_id=") + QString::number(*userId);
    if (accountId)
        path += QStringLiteral("&ai_account_id=") + queryComponent(*accountId);
    return path;
}

// An empty result means the account could not be read, unlike a record with state "unknown".
// `fresh` bypasses the cache but still joins a read that is already running.
QCoro::Task<std::optional<Json>> UsageAccounting::_readAIAccount(bool fresh)
{
    TessaryController *agent = controller();
    if (_disposed || _controlOnly() || !agent || !agent->connected)
        co_return std::nullopt;
    if (!fresh && _aiAccount && nowMs() < _aiAccountUntil)
        co_return _aiAccount;
    std::shared_ptr<AccountRead> read = _aiAccountRead;
    if (!read) {
        read = std::make_shared<AccountRead>();
        // Stored before the read starts, because startAccountRead clears this member at its end; a
        // read that finished immediately would otherwise remain here as if still running.
        _aiAccountRead = read;
        startAccountRead(read);
    }
    co_await read->flight->wait();
    co_return read->result;
}

QCoro::Task<> UsageAccounting::startAccountRead(std::shared_ptr<AccountRead> read)
{
    QPointer<UsageAccounting> self(this);
    // If the counter moves while the agent is answering, the answer belongs to an earlier state
    // and is neither cached nor returned.
    const qint64 generation = _aiAccountGeneration;
    auto box = std::make_shared<AccountAnswer>();
    // The controller was checked by _readAIAccount, and nothing has been awaited since.
    askAccount(controller()->bridge, box);
    // After a timeout askAccount may still write its answer; the shared box stays alive for that,
    // and nobody reads it.
    const bool inTime = co_await box->flight->wait(std::chrono::milliseconds(accountReadLimitMs));
    if (self && !_disposed && inTime && !box->failed && generation == _aiAccountGeneration) {
        const Json record = usageAIAccount(jsonMember(box->answer, "account"));
        _aiAccount = record;
        _aiAccountUntil = nowMs() + accountCacheMs;
        read->result = record;
    }
    // Another read may have taken the place meanwhile; only this one's own entry is cleared.
    if (self && _aiAccountRead == read)
        _aiAccountRead.reset();
    // Reached on failure, on timeout and after the ledger is gone, as callers waiting on the
    // flight would otherwise never resume.
    read->flight->complete();
}

Json UsageAccounting::usageAIAccount(const Json &account)
{
    if (!account.is_object())
        return Json::object({{"state", "unknown"}});
    const Json type = jsonMember(account, "type");
    // Only these words may become the "kind" of a record; an unfamiliar type leaves it out.
    const bool known = oneOf(type, {"chatgpt", "apiKey", "amazonBedrock", "gcp"});
    // Neither character class contains "@", so a match has exactly one and the split below is
    // unambiguous.
    static const QRegularExpression address(QStringLiteral("^[A-Za-z0-9._+\\-]{1,64}@[A-Za-z0-9.\\-]{1,190}\\z"));
    if (type == Json("chatgpt") && jsonIsString(account, "email")) {
        const QString trimmed = jsonString(account, "email").trimmed();
        if (address.match(trimmed).hasMatch()) {
            const QString email = trimmed.toLower();
            const qsizetype at = email.indexOf(QLatin1Char('@'));
            const QString local = email.left(at);
            const QString domain = email.mid(at + 1);
            Json record = Json::object();
            record["state"] = "observed";
            record["kind"] = "chatgpt";
            // Hashed from the lower-case form, so the same address typed in another case gives the
            // same id.
            record["id"] = toStd(resourceHash(QByteArrayLiteral("chatgpt:") + email.toUtf8()));
            // A local part "anna" is shown as "an***@" and the domain. At most 2 + 4 + 85 = 91
            // characters result, well within the limit accountRecord sets when the relay hands the
            // record back.
            record["label"] = toStd(local.left(2) + QStringLiteral("***@") + domain.left(85));
            return record;
        }
    }
    // Also reached by a "chatgpt" account without a usable address, which keeps its kind but has
    // no id or label.
    Json record = Json::object({{"state", "unknown"}});
    if (known)
        record["kind"] = type;
    return record;
}

} // namespace tessary
