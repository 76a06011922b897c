// The journal audit of one row: each part is read again from the session journal the
// agent wrote for its thread, which also tells the model that really served the turn, the
// provider, sub-agents, the request's category and how a turn ended whose completion was
// missed. The audit never lowers what the live notifications already counted.
#include "usage/usageaccounting.h"

#include "agent/codexbridge.h"
#include "agent/tessarycontroller.h"
#include "usage/usagejournal.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

namespace tessary {
namespace {

struct JournalRead
{
    bool failed = false;
    std::optional<Json> result;
};

JournalRead readJournal(QString path, QString home, QString turn)
{
    JournalRead read;
    try {
        read.result = UsageJournal::audit(path, home, turn);
    } catch (const std::exception &) {
        read.failed = true;
    }
    return read;
}

QString safeProvider(const Json &value)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_.:/-]*\\z"));
    if (!value.is_string())
        return {};
    const QString provider = fromStd(value.get<std::string>());
    return provider.size() <= 160 && pattern.match(provider).hasMatch() ? provider : QString();
}

// The active part first, then the others in their order; at most `limit`.
QStringList workList(const Json &parts, const QString &active, int limit)
{
    QStringList order;
    if (parts.contains(toStd(active)))
        order.append(active);
    for (const auto &[name, part] : parts.items()) {
        if (order.size() >= limit)
            break;
        const QString key = fromStd(name);
        if (key != active)
            order.append(key);
    }
    return order;
}

// Whether the audited copy of a part would lower what is already counted.
bool keepsCurrent(const Json &current, const Json &audited)
{
    const std::optional<Json> live = UsageAccounting::usageCounts(jsonMember(current, "counts"));
    if (!live)
        return false;
    const std::optional<Json> read = UsageAccounting::usageCounts(jsonMember(audited, "counts"));
    if (!read)
        return true;
    for (const auto &[field, value] : read->items()) {
        if (value.get<qint64>() < (*live)[field].get<qint64>())
            return true;
    }
    return false;
}

// The row-level findings of one audited part, read against the row as it is when applied.
void applyFinding(Json &row, const AuditFinding &finding)
{
    const Json &result = finding.result;
    const bool rootThread = jsonString(row, "_thread") == finding.thread;
    if (rootThread) {
        const Json operation = result["operation"];
        if (finding.turn == jsonString(row, "_turn") && (operation == Json("coding") || operation == Json("household"))) {
            row["operation"] = operation;
            row["_category_version"] = 2;
        }
        row["provider"] = toStd(safeProvider(finding.provider));
        if (result["model"].is_string()) {
            const QString model = UsageAccounting::safeModel(result["model"]);
            if (jsonIsString(row, "_actual_model") && jsonString(row, "_actual_model") != model)
                row["mixed_models"] = true;
            row["model"] = toStd(model);
            row["_actual_model"] = toStd(model);
        }
    }
    row["mixed_models"] = jsonIsTrue(row, "mixed_models") || result["mixed_models"] == Json(true);
    row["_has_children"] = jsonIsTrue(row, "_has_children") || result["children"] == Json(true);
    if (jsonMember(row, "status") == Json("unknown") && finding.part == jsonString(row, "_active_part")
        && result["finished"] == Json(true) && rootThread) {
        row["status"] = result["status"];
        if (jsonMember(row, "ended_at").is_null())
            row["ended_at"] = UsageAccounting::seconds(QDateTime::currentMSecsSinceEpoch());
    }
}

} // namespace

QCoro::Task<> UsageAccounting::_audit(QString key)
{
    TessaryController *agent = controller();
    if (_disposed || _auditing.contains(key) || !agent || !agent->connected || !_rows.contains(key))
        co_return;
    _auditing.insert(key);
    QPointer<UsageAccounting> self(this);
    QPointer<CodexBridge> bridge(agent->bridge);
    Json parts = jsonObject(*row(key), "_parts");
    const QStringList order = workList(parts, jsonString(*row(key), "_active_part"), auditedParts);
    const QString home = UsageJournal::agentHome();
    std::vector<AuditFinding> findings;
    bool failed = false;
    for (const QString &name : order) {
        Json part = parts[toStd(name)];
        const QString thread = jsonString(part, "thread");
        Json answer;
        try {
            if (!bridge)
                throw std::runtime_error("closed");
            Json params = Json::object();
            params["threadId"] = toStd(thread);
            params["includeTurns"] = false;
            // GCC 12 destroys temporaries inside a co_await expression twice: the request
            // and the journal read below are locals.
            QCoro::Task<Json> reading = bridge->request(QStringLiteral("thread/read"), std::move(params));
            answer = co_await std::move(reading);
        } catch (const std::exception &) {
            failed = true;
        }
        if (!self)
            co_return;
        if (failed || _disposed)
            break;
        const Json described = jsonMember(answer, "thread");
        if (!described.is_object() || jsonMember(described, "id") != Json(toStd(thread))
            || !jsonIsString(described, "path"))
            continue;
        QFuture<JournalRead> journal
            = QtConcurrent::run(readJournal, jsonString(described, "path"), home, jsonString(part, "turn"));
        const JournalRead read = co_await journal;
        if (!self)
            co_return;
        if (read.failed) {
            failed = true;
            break;
        }
        if (_disposed)
            break;
        if (!read.result || !_rows.contains(key))
            continue;
        const Json &result = *read.result;
        part["counts"] = result["counts"];
        part["quality"] = result["quality"];
        part["base"] = result["baseline"];
        part["base_known"] = result["quality"] == Json("reported");
        part["max_input"] = result["max_step_input_tokens"];
        parts[toStd(name)] = part;
        findings.push_back(AuditFinding{name, thread, jsonString(part, "turn"), result,
                                        jsonMember(described, "modelProvider")});
    }
    if (!failed && !_disposed && !findings.empty() && _rows.contains(key))
        mergeAudit(key, parts, findings);
    _auditing.remove(key);
    if (Json *edited = editRow(key)) {
        Json &row = *edited;
        row["_reconcile"] = false;
        row["_reclassify"] = false;
    }
}

// What the journals tell of the row itself (category, provider, model, sub-agents, a
// missed ending) and the audited parts join the row as it stands now, which may have moved
// on while the audit waited: a part keeps its live counts wherever the journal would lower
// them. An audit that failed anywhere changes none of it.
void UsageAccounting::mergeAudit(const QString &key, const Json &audited, const std::vector<AuditFinding> &findings)
{
    Json &row = *editRow(key);
    for (const AuditFinding &finding : findings)
        applyFinding(row, finding);
    Json merged = jsonObject(row, "_parts");
    for (const auto &[name, copy] : audited.items()) {
        const Json current = jsonMember(merged, name.c_str());
        if (current.is_object() && keepsCurrent(current, copy))
            continue;
        merged[name] = copy;
    }
    row["_parts"] = std::move(merged);
    _recount(row);
    touch(key);
}

} // namespace tessary
