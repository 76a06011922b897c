/*
 * Replays session journal text to work out what one turn used and how it ended: token counts,
 * models, category and sub-agent calls. A line passes a cheap search for quoted names before it is
 * parsed as JSON and sorted by its type in record(). Lines must come in journal order, because the
 * running total left by earlier turns becomes the baseline this turn is measured from, and a user
 * message without a category signal inherits the previous one. The findings come out as one JSON
 * object, or as nothing when no counts were obtained.
 */
#include "usage/usageauditscan.h"

#include "usage/usageaccounting.h"
#include "usage/usagecategory.h"

#include <cstring>
#include <string_view>

namespace tessary {
namespace {

using namespace std::string_view_literals;

// A missing key or a non-object gives a shared null, so lookups can be chained without checks. The
// reference otherwise points into `object` and is valid only as long as that is.
const Json &member(const Json &object, const char *key)
{
    static const Json absent;
    if (!object.is_object())
        return absent;
    const auto found = object.find(key);
    return found == object.end() ? absent : *found;
}

bool isText(const Json &value, std::string_view text)
{
    return value.is_string() && value.get_ref<const std::string &>() == text;
}

// The name at `rest` (just after a double quotation mark) followed by its closing mark.
bool quoted(const char *rest, const char *end, std::string_view name)
{
    // The strict comparison leaves room for the closing mark, so rest[name.size()] stays inside
    // the text.
    return std::size_t(end - rest) > name.size() && std::memcmp(rest, name.data(), name.size()) == 0
           && rest[name.size()] == '"';
}

bool containsQuoted(QByteArrayView text, std::string_view name)
{
    const char *position = text.data();
    const char *end = position + text.size();
    while (const void *mark = std::memchr(position, '"', std::size_t(end - position))) {
        const char *rest = static_cast<const char *>(mark) + 1;
        if (quoted(rest, end, name))
            return true;
        position = rest;
    }
    return false;
}

// A journal line as JSON; malformed UTF-8 is replaced before a second try.
Json parseLine(QByteArrayView text)
{
    // Wraps the caller's bytes without copying them, so they must outlive the parse.
    const QByteArray raw = QByteArray::fromRawData(text.data(), text.size());
    try {
        return parseJson(raw);
    } catch (const std::exception &) {
        const QByteArray repaired = QString::fromUtf8(raw).toUtf8();
        // The repair changed nothing, so encoding was not the trouble and the first error goes on
        // to the caller.
        if (repaired == raw)
            throw;
        return parseJson(repaired);
    }
}

Json optionalText(const std::optional<QString> &text)
{
    return text ? Json(toStd(*text)) : Json(nullptr);
}

} // namespace

UsageAuditScan::UsageAuditScan(QString turn)
    : _turn(toStd(turn))
{
}

// A false hit costs only a needless parse, but a name missing here hides its records from
// record(), so both must change together. A response item needs "user" as well, in either order;
// calls that concern sub-agents pass by their own names.
bool UsageAuditScan::relevant(QByteArrayView text)
{
    const char *position = text.data();
    const char *end = position + text.size();
    bool response = false;
    bool user = false;
    // Every double quotation mark may open one of the names; most lines hold none of them
    // and are passed over at the speed of the search for the next mark.
    while (const void *mark = std::memchr(position, '"', std::size_t(end - position))) {
        const char *rest = static_cast<const char *>(mark) + 1;
        position = rest;
        if (rest == end)
            break;
        switch (*rest) {
        case 't':
            if (quoted(rest, end, "token_count"sv) || quoted(rest, end, "task_started"sv)
                || quoted(rest, end, "task_complete"sv) || quoted(rest, end, "task_interrupted"sv)
                || quoted(rest, end, "turn_context"sv) || quoted(rest, end, "turn_aborted"sv))
                return true;
            break;
        case 's':
            if (quoted(rest, end, "spawn_agent"sv) || quoted(rest, end, "send_input"sv))
                return true;
            break;
        case 'r':
            if (quoted(rest, end, "resume_agent"sv))
                return true;
            if (quoted(rest, end, "response_item"sv)) {
                response = true;
                if (user)
                    return true;
            }
            break;
        case 'u':
            if (quoted(rest, end, "user"sv)) {
                user = true;
                if (response)
                    return true;
            }
            break;
        default:
            break;
        }
    }
    return false;
}

// Splits at \n, \r or \r\n. In "a\r\nb" the feed is at 2 and the return at 1, so "a" ends at 1 and
// the next line starts at 3, past both marks. With `dropFirst` the first piece is discarded
// unread, so text may begin in the middle of a line.
void UsageAuditScan::lines(QByteArrayView text, bool dropFirst)
{
    const char *data = text.data();
    const qsizetype size = text.size();
    qsizetype start = 0;
    bool skip = dropFirst;
    while (start <= size) {
        const void *feed = std::memchr(data + start, '\n', std::size_t(size - start));
        qsizetype end = feed ? static_cast<const char *>(feed) - data : size;
        if (const void *ret = std::memchr(data + start, '\r', std::size_t(end - start)))
            end = static_cast<const char *>(ret) - data;
        if (skip)
            skip = false;
        else
            line(QByteArrayView(data + start, end - start));
        if (end >= size)
            break;
        start = end + 1;
        if (data[end] == '\r' && start < size && data[start] == '\n')
            ++start;
    }
}

void UsageAuditScan::line(QByteArrayView text)
{
    if (!relevant(text))
        return;
    Json entry;
    try {
        entry = parseLine(text);
    } catch (const std::exception &) {
        // A usage record of the turn that cannot be read: its counts may be incomplete.
        if (current() && containsQuoted(text, "token_count"sv))
            _partial = true;
        return;
    }
    record(entry);
}

void UsageAuditScan::record(const Json &entry)
{
    if (!entry.is_object())
        return;
    const Json &payload = member(entry, "payload");
    if (!payload.is_object())
        return;
    const Json &type = member(entry, "type");
    if (isText(type, "turn_context"sv)) {
        const Json &model = member(payload, "model");
        if (isText(member(payload, "turn_id"), _turn) && model.is_string()) {
            const QString name = fromStd(model.get<std::string>());
            // A second, different name marks the turn as mixed; the latest name is the one
            // reported.
            if (_model && *_model != name)
                _mixed = true;
            _model = name;
            return;
        }
    }
    if (isText(type, "response_item"sv)) {
        responseItem(payload);
        return;
    }
    if (!isText(type, "event_msg"sv))
        return;
    const Json &kind = member(payload, "type");
    if (isText(kind, "task_started"sv)) {
        const Json &turn = member(payload, "turn_id");
        // Stays set after the turn ends, until the next task_started, so usage written just after
        // the ending still counts for the turn.
        _current = turn.is_string() ? std::optional<std::string>(turn.get<std::string>()) : std::nullopt;
        if (current()) {
            _started = true;
            // The total reached before this turn. It is empty when no usage came earlier, and
            // tokenCount() then derives it from the first step.
            _baseline = _lastTotal;
        }
    } else if (isText(kind, "token_count"sv)) {
        tokenCount(payload);
    } else if (isText(kind, "task_complete"sv) || isText(kind, "task_interrupted"sv) || isText(kind, "turn_aborted"sv)) {
        // Matched by the record's own turn id, so an ending counts even if the start of the turn
        // was not in the text.
        if (isText(member(payload, "turn_id"), _turn)) {
            _finished = true;
            _status = isText(kind, "task_complete"sv) ? QStringLiteral("completed") : QStringLiteral("interrupted");
        }
    }
}

void UsageAuditScan::responseItem(const Json &payload)
{
    if (const std::optional<QString> text = _usageUserText(payload)) {
        std::optional<QString> found = _usageCategorySignal(*text);
        // A message with no signal of its own continues the previous category, even one from an
        // earlier turn; that is why _lastSignal is updated outside the wanted turn too.
        if (!found)
            found = _lastSignal;
        if (current())
            _category = found;
        _lastSignal = found;
    }
    if (current() && isText(member(payload, "type"), "function_call"sv)) {
        const Json &name = member(payload, "name");
        if (isText(name, "spawn_agent"sv) || isText(name, "send_input"sv) || isText(name, "resume_agent"sv))
            _children = true;
    }
}

void UsageAuditScan::tokenCount(const Json &payload)
{
    const Json &info = member(payload, "info");
    if (!info.is_object())
        return;
    const std::optional<Json> total = UsageAccounting::usageCounts(member(info, "total_token_usage"));
    const std::optional<Json> last = UsageAccounting::usageCounts(member(info, "last_token_usage"));
    // The agent repeats its last total without a step of its own: nothing new.
    if (total && !last && total == _lastTotal)
        return;
    // Without both figures the step cannot be placed, so the turn's quality drops to partial and
    // the last known total stays as it was.
    if (!total || !last) {
        if (current())
            _partial = true;
        return;
    }
    if (current()) {
        // The total less the step that led to it is what stood before the turn: a total of 1000
        // input tokens after a step of 200 gives a baseline of 800, and a later total of 1500 then
        // gives counts of 700.
        if (!_baseline)
            _baseline = UsageAccounting::difference(*total, *last);
        if (_baseline) {
            // Counts are recomputed from the newest total, not added up, so a skipped step does
            // not lose tokens. If no difference can be formed, the earlier counts stay.
            if (std::optional<Json> counts = UsageAccounting::difference(*total, *_baseline))
                _counts = std::move(counts);
            else
                _partial = true;
        }
        // The const operator[] does not add a missing key, so this relies on usageCounts()
        // supplying input_tokens.
        _largestStep = std::max(_largestStep, (*last)["input_tokens"].get<qint64>());
    }
    // Kept for other turns as well, since it is the baseline of whichever turn starts next.
    _lastTotal = total;
}

// Unknown values are written as null, not left out: the row audit reads these keys through a const
// operator[], which needs them present.
std::optional<Json> UsageAuditScan::result() const
{
    if (!_counts)
        return std::nullopt;
    Json audit = Json::object();
    audit["counts"] = *_counts;
    // "reported" needs the turn's start, no unusable usage record and no sub-agent calls. The row
    // audit takes the baseline as known only then.
    audit["quality"] = _started && !_partial && !_children ? "reported" : "partial";
    audit["max_step_input_tokens"] = _largestStep;
    audit["model"] = optionalText(_model);
    audit["mixed_models"] = _mixed;
    audit["finished"] = _finished;
    audit["status"] = optionalText(_status);
    audit["children"] = _children;
    audit["baseline"] = _baseline ? *_baseline : Json(nullptr);
    audit["operation"] = optionalText(_category);
    return audit;
}

// Each call uses a fresh scan, so nothing carries over between journals, and the result holds no
// reference to the journal bytes.
std::optional<Json> parseUsageAudit(QByteArrayView journal, const QString &turn, bool dropFirst)
{
    UsageAuditScan scan(turn);
    scan.lines(journal, dropFirst);
    return scan.result();
}

} // namespace tessary
