#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <string>

namespace tessary {

// Reads one turn's token use out of the agent's session journal, line by line: the counts
// at its last consistent usage record minus the thread's total before the turn, the model
// that served it, whether it called sub-agents, its category and how it ended. Lines are
// tested by plain substring checks before any JSON is parsed, so a long journal costs
// little more than reading it. Pure: safe on a worker thread.
class UsageAuditScan
{
public:
    explicit UsageAuditScan(QString turn);

    // One journal line, without its line break. Malformed UTF-8 is read as replacement
    // characters.
    void line(QByteArrayView text);
    // Every line of a block of journal text, split at a line feed, a carriage return or
    // both together; with `dropFirst` the first (partial) line is left out.
    void lines(QByteArrayView text, bool dropFirst = false);
    // The turn's audit record, or none when the journal gave no counts for it.
    std::optional<Json> result() const;

    // Whether a line can matter at all: the quick filter.
    static bool relevant(QByteArrayView text);

private:
    bool current() const { return _current && *_current == _turn; }
    void record(const Json &entry);
    void responseItem(const Json &payload);
    void tokenCount(const Json &payload);

    std::string _turn;
    std::optional<std::string> _current;
    bool _started = false;
    bool _partial = false;
    bool _finished = false;
    std::optional<QString> _status;
    bool _children = false;
    std::optional<Json> _counts;
    std::optional<Json> _baseline;
    std::optional<Json> _lastTotal;
    qint64 _largestStep = 0;
    std::optional<QString> _model;
    bool _mixed = false;
    std::optional<QString> _category;
    std::optional<QString> _lastSignal;
};

// The audit of `turn` over the lines of a journal text.
std::optional<Json> parseUsageAudit(QByteArrayView journal, const QString &turn, bool dropFirst = false);

} // namespace tessary
