#pragma once

#include "common/json.h"

#include <QString>
#include <optional>

namespace tessary {

// The unfinished-turn journal "node-turn.json" of one profile. A turn is written down as
// pending before the agent is asked to start it and cleared only when the agent confirms
// its end, so a crash or a lost answer can never lead to the same turn being sent twice.
class NativeTurnGuard
{
public:
    // Opens the journal of the resolved profile directory; throws Failure on a link, a
    // text that is not JSON or a record of the wrong shape.
    explicit NativeTurnGuard(const QString &profileDirectory);

    void begin(const QString &threadId);
    void bind(const QString &threadId, const QString &turnId);
    void complete(const QString &threadId, const QString &turnId);
    // The agent refused to start the turn, so it never began: settles a pending entry of
    // that thread that has no turn id yet. A bound turn is left for its confirmed end.
    void withdraw(const QString &threadId);
    // The person has looked at what the unconfirmed turn left and takes it as it is: the
    // journal is settled without the agent's word. Nothing is ever sent again for it.
    void settleByPerson();

    bool hasPendingTurn() const { return _pendingTurn.has_value(); }
    // The pending record with every key it was read or written with.
    const std::optional<Json> &pendingTurn() const { return _pendingTurn; }
    QString file() const { return _file; }

    static QString fileName() { return QStringLiteral("node-turn.json"); }
    static QString linkText();
    static QString damagedText();
    static QString pendingText();

private:
    void write(const Json &record);
    void settle();
    bool pendingMatches(const QString &threadId) const;

    QString _file;
    std::optional<Json> _pendingTurn;
};

} // namespace tessary
