// The agent's notifications turned into ledger rows: one row per request, where a request
// is everything one root turn of the selected project's thread causes, the turns that
// continue it and the turns of the sub-agents it spawns included.
#include "usage/usageaccounting.h"

#include "agent/tessarycontroller.h"
#include "relay/networklink.h"
#include "usage/usagecategory.h"

#include <QDateTime>

#include <set>

namespace tessary {
namespace {

// Caps the user messages collected by userTexts; messages of other roles are passed over without
// counting.
constexpr int conversationMessages = 40;

// Tells a missing or non-string member (none) from a string, which may be empty.
std::optional<QString> text(const Json &map, const char *key)
{
    const Json value = jsonMember(map, key);
    return value.is_string() ? std::optional<QString>(fromStd(value.get<std::string>())) : std::nullopt;
}

bool isRunning(const Json &row)
{
    return jsonMember(row, "status") == Json("running");
}

bool observed(const Json &account)
{
    return account.is_object() && jsonMember(account, "state") == Json("observed");
}

// A running row whose outcome is not known any more.
void markUnknown(Json &row)
{
    // The quality must follow the counts: without counts it is "missing", with counts they may
    // lack the last steps and are "partial". A row without an integer revision starts from 0 and
    // gets 1.
    row["status"] = "unknown";
    row["quality"] = jsonMember(row, "counts").is_null() ? "missing" : "partial";
    const Json revision = jsonMember(row, "revision");
    row["revision"] = (revision.is_number_integer() ? revision.get<qint64>() : 0) + 1;
}

// The texts of the selected project's last user messages, oldest first.
QStringList userTexts(const TessaryProject &project)
{
    QStringList texts;
    const Json &messages = project.messages;
    if (!messages.is_array())
        return texts;
    // Walks back from the newest message so the cap drops the oldest ones; prepending restores the
    // order, which matters because the last signal decides the category.
    for (auto entry = messages.rbegin(); entry != messages.rend() && texts.size() < conversationMessages; ++entry) {
        if (jsonMember(*entry, "role") == Json("user") && jsonIsString(*entry, "text"))
            texts.prepend(jsonString(*entry, "text"));
    }
    return texts;
}

// A member of a map read in place; the shared null when absent.
const Json &field(const Json &map, const char *key)
{
    // The shared null is static so that a reference to it stays valid after the return. A found
    // member is a reference into the map, so the map must outlive its use.
    static const Json absent;
    if (!map.is_object())
        return absent;
    const auto found = map.find(key);
    return found == map.end() ? absent : *found;
}

qint64 integer(const Json &map, const char *key)
{
    const Json value = jsonMember(map, key);
    return value.is_number_integer() ? value.get<qint64>() : 0;
}

// The methods the ledger reads. Every other notice (above all the pieces of a streamed
// answer, thousands a second) is passed by without converting or copying any of it.
bool ledgerReads(const Json &method)
{
    static const std::set<std::string, std::less<>> methods = {
        "account/updated", "account/login/completed", "bridge/disconnected", "thread/started", "turn/started",
        "thread/tokenUsage/updated", "model/rerouted", "item/started", "item/completed", "turn/completed"};
    return method.is_string() && methods.contains(method.get_ref<const std::string &>());
}

} // namespace

// Entry point for the agent's notices. Account and connection notices act on all running rows,
// "thread/started" links a sub-agent's thread to a row, "turn/started" may create a row, and the
// others go to threadEvent, which updates rows that exist already.
void UsageAccounting::_event(const Json &message)
{
    if (_disposed || _controlOnly() || !message.is_object() || !ledgerReads(field(message, "method")))
        return;
    static const Json none = Json::object();
    const Json &given = field(message, "params");
    // Missing or malformed params become an empty object, so the lookups below find nothing
    // instead of needing their own checks.
    const Json &params = given.is_object() ? given : none;
    const QString method = jsonString(message, "method");
    if (method == QLatin1String("account/updated") || method == QLatin1String("account/login/completed")) {
        accountChanged();
        return;
    }
    if (method == QLatin1String("bridge/disconnected")) {
        disconnected();
        return;
    }
    if (method == QLatin1String("thread/started")) {
        const Json thread = jsonMember(params, "thread");
        const std::optional<QString> id = text(thread, "id");
        const std::optional<QString> parent = text(thread, "parentThreadId");
        // The child thread is tied to its parent's row before its first turn, so turnStarted can
        // find that row through childRow. A parent without a row leaves the child unlinked.
        if (id && parent) {
            if (const std::optional<QString> key = threadRow(*parent))
                _childRows.insert(*id, *key);
        }
        return;
    }
    const std::optional<QString> thread = text(params, "threadId");
    if (!thread)
        return;
    if (method == QLatin1String("turn/started"))
        turnStarted(*thread, params);
    else
        threadEvent(method, *thread, params);
}

void UsageAccounting::invalidateAccount()
{
    // Runs before accountChanged starts binding rows again, so the account remembered until then
    // is no longer held at that point.
    ++_aiAccountGeneration;
    _aiAccount.reset();
    _aiAccountUntil = 0;
}

// Another agent account may be signed in now: a request that saw one account and now
// another is "mixed"; one that saw none yet is bound afresh.
void UsageAccounting::accountChanged()
{
    invalidateAccount();
    // Iterates over a copy of the keys because _bindAIAccount runs other ledger code inside the
    // loop; a key whose row has gone meanwhile is skipped.
    const std::vector<QString> keys = _order;
    for (const QString &key : keys) {
        const Json *held = this->row(key);
        if (!held || !isRunning(*held))
            continue;
        Json &row = *editRow(key);
        // An observed account turns "mixed" on the notice itself, without reading the new one.
        // Other rows go to _bindAIAccount, which leaves those already mixed as they are.
        if (observed(jsonMember(row, "ai_account"))) {
            row["ai_account"] = Json::object({{"state", "mixed"}});
            row["revision"] = integer(row, "revision") + 1;
            scheduleSave();
        } else {
            _bindAIAccount(key);
        }
    }
}

// The agent is gone: how its running requests ended is not known.
void UsageAccounting::disconnected()
{
    invalidateAccount();
    bool changed = false;
    for (const QString &key : _order) {
        // Relies on each key in _order having a row, hence no null test.
        if (!isRunning(*row(key)))
            continue;
        markUnknown(*editRow(key));
        changed = true;
    }
    if (changed)
        scheduleSave();
}

void UsageAccounting::turnStarted(const QString &thread, const Json &params)
{
    const Json turn = jsonMember(params, "turn");
    const std::optional<QString> turnId = text(turn, "id");
    if (!turnId)
        return;
    // A sub-agent's turn joins the row of the request that spawned it. Without such a link the
    // turn must belong to the selected project's thread, or it is ignored.
    std::optional<QString> key = childRow(thread);
    if (!key) {
        TessaryController *agent = controller();
        const std::shared_ptr<TessaryProject> selected = agent ? agent->project() : nullptr;
        if (!selected || selected->threadId != thread)
            return;
        const std::optional<QString> scoped = scope();
        if (!scoped)
            return;
        // A continuing turn carries the id of the turn that began the request, so it arrives at
        // the same key: turn t2 with root t1 joins the row of t1. A turn without a root id is its
        // own root.
        const QString rootTurn = text(turn, "rootTurnId").value_or(*turnId);
        key = *scoped + QLatin1Char(':') + requestId(thread, rootTurn);
        _threadRows.insert(thread, *key);
        if (!_rows.contains(*key))
            makeRow(*key, *scoped, thread, rootTurn);
    }
    Json *edited = editRow(*key);
    if (!edited)
        return;
    const QString part = thread + QLatin1Char(':') + *turnId;
    _partRows.insert(part, *key);
    Json &row = *edited;
    const bool root = jsonString(row, "_thread") == thread;
    // Remembers the latest turn of the request's own thread, as completion is accepted for that
    // turn alone. This stands before the duplicate check, so a repeated notice sets it too.
    if (root)
        row["_active_part"] = toStd(part);
    Json parts = jsonObject(row, "_parts");
    // A repeated start must not replace the part, or its base and counts would be lost and the
    // segment counted twice.
    if (parts.contains(toStd(part)))
        return;
    // The thread's total at this moment is the starting point for the turn's own use. When none is
    // known, the base stays null and tokenUsage works one out from the first counts it gets.
    const std::optional<Json> base = threadTotal(thread);
    parts[toStd(part)] = Json::object({{"thread", toStd(thread)},
                                       {"turn", toStd(*turnId)},
                                       {"base", base ? *base : Json(nullptr)},
                                       {"base_known", base.has_value()}});
    row["_parts"] = std::move(parts);
    // A continuing turn reopens a row that had already ended. Sub-agent turns leave status and
    // segments alone.
    if (root) {
        row["segments"] = integer(row, "segments") + 1;
        row["status"] = "running";
        row["ended_at"] = nullptr;
    }
    touch(*key);
    _bindAIAccount(*key);
}

// Needs a controller with a selected project, which turnStarted has checked before calling.
void UsageAccounting::makeRow(const QString &key, const QString &scope, const QString &thread, const QString &rootTurn)
{
    TessaryController *agent = controller();
    const std::shared_ptr<TessaryProject> selected = agent->project();
    const std::optional<QString> model = agent->effectiveModel();
    Json row = Json::object();
    row["request_id"] = toStd(requestId(thread, rootTurn));
    row["revision"] = 1;
    row["started_at"] = seconds(QDateTime::currentMSecsSinceEpoch());
    row["ended_at"] = nullptr;
    row["status"] = "running";
    row["operation"] = toStd(usageConversationOperation(userTexts(*selected), agent->files));
    row["_category_version"] = 2;
    row["ai_account"] = nullptr;
    // _bindAIAccount passes over rows that lack this mark.
    row["_ai_binding_origin"] = true;
    row["model"] = toStd(safeModel(model ? Json(toStd(*model)) : Json(nullptr)));
    row["provider"] = "";
    row["quality"] = "missing";
    row["counts"] = nullptr;
    row["max_step_input_tokens"] = 0;
    row["mixed_models"] = false;
    // Starts at 0 because turnStarted raises it to 1 right after the row is made.
    row["segments"] = 0;
    row["_scope"] = toStd(scope);
    row["_thread"] = toStd(thread);
    row["_turn"] = toStd(rootTurn);
    row["_parts"] = Json::object();
    row["_ack"] = 0;
    putRow(key, std::move(row));
}

void UsageAccounting::threadEvent(const QString &method, const QString &thread, const Json &params)
{
    std::optional<QString> turnId = text(params, "turnId");
    if (!turnId)
        turnId = text(jsonMember(params, "turn"), "id");
    std::optional<QString> part;
    std::optional<QString> key;
    // With a turn id the row is looked up by that exact turn, so a late notice of an older turn
    // reaches its own request. Without one, the thread's row is used.
    if (turnId) {
        part = thread + QLatin1Char(':') + *turnId;
        key = partRow(*part);
    } else {
        key = threadRow(thread);
    }
    // Handled before the key test because tokenUsage records the thread's total even when no row
    // is found.
    if (method == QLatin1String("thread/tokenUsage/updated")) {
        tokenUsage(thread, key, part, params);
        return;
    }
    if (!key)
        return;
    Json *edited = editRow(*key);
    if (!edited)
        return;
    Json &row = *edited;
    if (method == QLatin1String("model/rerouted")) {
        row["mixed_models"] = true;
        touch(*key);
    } else if (method == QLatin1String("item/started") || method == QLatin1String("item/completed")) {
        const Json item = jsonMember(params, "item");
        if (!item.is_object() || jsonMember(item, "type") != Json("collabAgentToolCall"))
            return;
        // The receiving threads are tied to this row so that their later turns are counted in it.
        // Start and completion of the same call may both arrive; the second insert changes
        // nothing.
        for (const Json &receiver : jsonList(item, "receiverThreadIds")) {
            if (receiver.is_string())
                _childRows.insert(fromStd(receiver.get<std::string>()), *key);
        }
        // Keeps _recount from ever calling this row "reported".
        row["_has_children"] = true;
        row["quality"] = jsonMember(row, "counts").is_null() ? "missing" : "partial";
        touch(*key);
    } else if (method == QLatin1String("turn/completed")) {
        const Json status = jsonMember(jsonMember(params, "turn"), "status");
        const bool settles = status == Json("completed") || status == Json("failed") || status == Json("interrupted");
        // Only the active turn of the request's own thread may end the row. If t2 has continued
        // t1, a late completion of t1 is ignored, as is a sub-agent's completion or a status
        // outside these three.
        if (jsonString(row, "_thread") != thread || !part || jsonString(row, "_active_part") != *part || !settles)
            return;
        row["status"] = status;
        const Json started = jsonMember(row, "started_at");
        const double now = seconds(QDateTime::currentMSecsSinceEpoch());
        // Keeps the end from falling before the start when the system clock was set back.
        row["ended_at"] = started.is_number() ? std::max(now, started.get<double>()) : now;
        touch(*key);
        _audit(*key);
        _tick(true);
    }
}

// The agent's cumulative counts of a thread: the part's own use is the total minus the
// thread's total before the turn.
void UsageAccounting::tokenUsage(const QString &thread, const std::optional<QString> &key,
                                 const std::optional<QString> &part, const Json &params)
{
    const Json usage = jsonMember(params, "tokenUsage");
    const std::optional<Json> total = usageCounts(jsonMember(usage, "total"));
    const std::optional<Json> last = usageCounts(jsonMember(usage, "last"));
    if (!total || !last)
        return;
    // Stored for threads without a row as well, since it becomes the base of the thread's next
    // turn.
    _threadTotals.insert(thread, *total);
    if (!key || !part)
        return;
    Json *edited = editRow(*key);
    if (!edited)
        return;
    Json &row = *edited;
    Json entry = jsonObject(jsonObject(row, "_parts"), toStd(*part).c_str());
    std::optional<Json> base = usageCounts(jsonMember(entry, "base"));
    // Without a stored base, the total before the latest step stands in: a total of 1500 with a
    // last step of 300 gives a base of 1200 and counts of 300.
    if (!base)
        base = difference(*total, *last);
    if (!base)
        return;
    const std::optional<Json> counts = difference(*total, *base);
    if (!counts) {
        row["quality"] = "partial";
        touch(*key);
        return;
    }
    entry["thread"] = toStd(thread);
    entry["turn"] = toStd(part->mid(thread.size() + 1));
    // The base is kept with the part so later updates measure from the same point: after a base of
    // 1200, a total of 1900 gives 700.
    entry["base"] = *base;
    entry["counts"] = *counts;
    // A base worked out from the last step may miss earlier steps of the turn, so such a part
    // stays "partial" for good.
    entry["quality"] = jsonIsTrue(entry, "base_known") ? "reported" : "partial";
    entry["max_input"] = std::max(integer(entry, "max_input"), (*last)["input_tokens"].get<qint64>());
    Json parts = jsonObject(row, "_parts");
    parts[toStd(*part)] = std::move(entry);
    // The changed copy must be back in the row before _recount, which reads the parts from there.
    row["_parts"] = std::move(parts);
    _recount(row);
    touch(*key);
}

// Rebuilds the row's counts as the sum over its parts, so repeated updates of one turn replace its
// share instead of adding to it. Two parts with 500 and 300 input tokens give 800.
void UsageAccounting::_recount(Json &row)
{
    Json sums = zero();
    bool incomplete = false;
    bool counted = false;
    // Starts from the stored maximum, so the largest step never goes down.
    qint64 largest = integer(row, "max_step_input_tokens");
    const Json &parts = field(row, "_parts");
    for (const auto &[name, part] : parts.items()) {
        if (!part.is_object())
            continue;
        const std::optional<Json> counts = usageCounts(jsonMember(part, "counts"));
        if (!counts) {
            incomplete = true;
            continue;
        }
        for (auto &[field, value] : sums.items())
            value = value.get<qint64>() + (*counts)[field].get<qint64>();
        counted = true;
        if (jsonMember(part, "quality") != Json("reported"))
            incomplete = true;
        largest = std::max(largest, integer(part, "max_input"));
    }
    row["max_step_input_tokens"] = largest;
    const std::optional<Json> present = usageCounts(jsonMember(row, "counts"));
    // No part has counts yet, so counts the row already holds are kept but marked "partial".
    if (!counted) {
        row["quality"] = present ? "partial" : "missing";
        return;
    }
    bool lower = false;
    // One lower field is enough to keep the old counts whole: with 900 input tokens stored and 700
    // summed, the row stays at 900 and becomes "partial".
    if (present) {
        for (const auto &[field, value] : sums.items())
            lower = lower || value.get<qint64>() < (*present)[field].get<qint64>();
    }
    if (!lower)
        row["counts"] = sums;
    row["quality"] = !lower && !incomplete && !jsonIsTrue(row, "_has_children") ? "reported" : "partial";
}

// Takes the key by value because the coroutine can go on after the caller's string is gone.
QCoro::Task<> UsageAccounting::_bindAIAccount(QString key)
{
    // Only rows of this version, of the account the device is signed in to now.
    const auto bindable = [this](const QString &rowKey) -> const Json * {
        const Json *row = this->row(rowKey);
        const std::optional<QString> now = scope();
        if (!row || !jsonIsTrue(*row, "_ai_binding_origin") || !now || jsonMember(*row, "_scope") != Json(toStd(*now)))
            return nullptr;
        return row;
    };
    const Json *row = bindable(key);
    // "mixed" is final, so there is no need to read the account.
    if (!row || jsonMember(jsonMember(*row, "ai_account"), "state") == Json("mixed"))
        co_return;
    QPointer<UsageAccounting> self(this);
    const std::optional<Json> read = co_await _readAIAccount(true);
    if (!self || _disposed || !read)
        co_return;
    // The row is looked up afresh: during the wait it may have been removed, or the device may
    // have moved to another scope, and the earlier pointer may no longer hold.
    const Json *current = bindable(key);
    if (!current)
        co_return;
    Json &bound = *editRow(key);
    const Json present = jsonMember(bound, "ai_account");
    // An empty binding takes what was read, and the same id refreshes it. An observed account
    // followed by another id, or by a read that is not observed, becomes "mixed"; a row turned
    // mixed during the wait stays so.
    if (present.is_null() || (observed(present) && observed(*read) && jsonMember(present, "id") == jsonMember(*read, "id")))
        bound["ai_account"] = *read;
    else if (observed(present))
        bound["ai_account"] = Json::object({{"state", "mixed"}});
    touch(key);
}

} // namespace tessary
