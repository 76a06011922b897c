/*
 * Builds journal text in memory through chained calls: the typed helpers shape a payload, record
 * wraps it in the common envelope and appends it, and text() hands out the bytes so far. The order
 * of the calls is the order of the lines, and nothing here checks it, so a test must start a turn,
 * give its context and usage, and end it in the sequence it wants read.
 */
#pragma once

// Session journal lines as the agent writes them, for the usage audit's tests and
// benchmark: one JSON record per line, {"timestamp", "type", "payload"}.

#include "common/json.h"

#include <QByteArray>
#include <QString>

namespace tessary::test {

class JournalLines
{
public:
    JournalLines &record(const char *type, Json payload)
    {
        Json line = Json::object();
        line["timestamp"] = "2026-01-15T10:00:00.000Z";
        line["type"] = type;
        line["payload"] = std::move(payload);
        _text += compactJsonBytes(line) + '\n';
        return *this;
    }
    JournalLines &event(const char *kind, Json payload = Json::object())
    {
        // The kind is set last, so it replaces a "type" the caller may have put in the payload.
        payload["type"] = kind;
        return record("event_msg", std::move(payload));
    }
    JournalLines &started(const char *turn) { return event("task_started", Json::object({{"turn_id", turn}})); }
    JournalLines &complete(const char *turn) { return event("task_complete", Json::object({{"turn_id", turn}})); }
    JournalLines &aborted(const char *turn)
    {
        return event("turn_aborted", Json::object({{"turn_id", turn}, {"reason", "interrupted"}}));
    }
    // The total runs on across the turns of a thread, while the last is the newest step's share of
    // it; the caller keeps the two consistent.
    JournalLines &usage(const Json &total, const Json &last)
    {
        return event("token_count", Json::object({{"info", Json::object({{"total_token_usage", total},
                                                                          {"last_token_usage", last}})}}));
    }
    JournalLines &context(const char *turn, const char *model)
    {
        return record("turn_context", Json::object({{"turn_id", turn}, {"model", model}, {"cwd", "/work"}}));
    }
    JournalLines &user(const QString &text)
    {
        return record("response_item",
                      Json::object({{"type", "message"}, {"role", "user"},
                                    {"content", Json::array({Json::object({{"type", "input_text"}, {"text", toStd(text)}})})}}));
    }
    JournalLines &call(const char *name)
    {
        return record("response_item", Json::object({{"type", "function_call"}, {"name", name}, {"arguments", "{}"},
                                                     {"call_id", "call_1"}}));
    }
    // The line is not parsed or checked, so a test can add text that record could not produce;
    // only the newline is supplied.
    JournalLines &raw(const QByteArray &line)
    {
        _text += line + '\n';
        return *this;
    }
    const QByteArray &text() const { return _text; }

private:
    QByteArray _text;
};

// Counts with input and output only.
inline Json journalCounts(qint64 input, qint64 output)
{
    // Cached and reasoning tokens stay zero, so 900 in and 90 out give a total of 990.
    return Json::object({{"input_tokens", input}, {"cached_input_tokens", 0}, {"output_tokens", output},
                         {"reasoning_output_tokens", 0}, {"total_tokens", input + output}});
}

} // namespace tessary::test
