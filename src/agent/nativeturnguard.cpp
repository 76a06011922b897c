/*
 * Keeps a one-record journal on disk, with a copy in memory, that tells whether a turn is open
 * whose end is not yet known. The constructor loads what an earlier run left; begin records a turn
 * without an id, bind adds the id, and complete, withdraw or settleByPerson clears it. The file is
 * written before memory changes, so a write that throws leaves memory in its former state. Calls
 * that name another thread or a conflicting turn id are ignored silently, while begin throws if a
 * turn is already pending.
 */
#include "agent/nativeturnguard.h"

#include "common/failure.h"
#include "common/statefile.h"

namespace tessary {

QString NativeTurnGuard::linkText()
{
    return QStringLiteral("Небезопасный журнал узла");
}

QString NativeTurnGuard::damagedText()
{
    return QStringLiteral("Повреждён журнал восстановления узла");
}

QString NativeTurnGuard::pendingText()
{
    return QStringLiteral("Результат предыдущего задания неизвестен. Требуется сверка; автоматический повтор заблокирован.");
}

NativeTurnGuard::NativeTurnGuard(const QString &profileDirectory)
    : _file(profileDirectory + QLatin1Char('/') + fileName())
{
    StateFile::refuseSymlink(_file, linkText());
    // Three short keys; anything near this size is not a journal this program wrote.
    const auto bytes = StateFile::read(_file, linkText(), 64 * StateFile::KiB);
    if (!bytes)
        return;
    Json record = parseJson(*bytes, StateFile::notJsonText(_file));
    const bool shaped = record.is_object() && record.contains("schema") && record["schema"] == Json(1)
        && record.contains("pending") && record["pending"].is_boolean();
    // A record of the wrong shape throws instead of counting as empty, since it cannot show that
    // no turn is open.
    if (!shaped)
        throw Failure(damagedText());
    // A settled record carries no thread id, so that key is demanded only after this point.
    if (!record["pending"].get<bool>())
        return;
    if (!record.contains("thread_id") || !record["thread_id"].is_string())
        throw Failure(damagedText());
    _pendingTurn = std::move(record);
}

void NativeTurnGuard::begin(const QString &threadId)
{
    if (_pendingTurn)
        throw Failure(pendingText());
    Json record = Json::object();
    record["schema"] = 1;
    record["pending"] = true;
    record["thread_id"] = toStd(threadId);
    // The id is unknown until the agent answers. Null marks the turn as unbound, which bind fills
    // in and withdraw looks for.
    record["turn_id"] = nullptr;
    write(record);
    _pendingTurn = std::move(record);
}

bool NativeTurnGuard::pendingMatches(const QString &threadId) const
{
    return _pendingTurn && (*_pendingTurn)["thread_id"] == Json(toStd(threadId));
}

void NativeTurnGuard::bind(const QString &threadId, const QString &turnId)
{
    if (!pendingMatches(threadId))
        return;
    const auto known = _pendingTurn->find("turn_id");
    // The first id wins: with "t1" bound, a later "t2" is ignored, while "t1" again only rewrites
    // the same record.
    if (known != _pendingTurn->end() && !known->is_null() && *known != Json(toStd(turnId)))
        return;
    Json record = *_pendingTurn;
    record["turn_id"] = toStd(turnId);
    write(record);
    _pendingTurn = std::move(record);
}

void NativeTurnGuard::complete(const QString &threadId, const QString &turnId)
{
    if (!pendingMatches(threadId))
        return;
    const auto known = _pendingTurn->find("turn_id");
    // Null equals no id string, so an end reported before bind leaves the turn pending.
    if (known == _pendingTurn->end() || *known != Json(toStd(turnId)))
        return;
    settle();
}

void NativeTurnGuard::withdraw(const QString &threadId)
{
    if (!pendingMatches(threadId))
        return;
    const auto known = _pendingTurn->find("turn_id");
    if (known != _pendingTurn->end() && !known->is_null())
        return;
    settle();
}

void NativeTurnGuard::settleByPerson()
{
    if (_pendingTurn)
        settle();
}

void NativeTurnGuard::settle()
{
    Json record = Json::object();
    record["schema"] = 1;
    record["pending"] = false;
    write(record);
    _pendingTurn.reset();
}

void NativeTurnGuard::write(const Json &record)
{
    // The rewrite checks for a link and opens with O_NOFOLLOW, so a link planted while
    // the program runs is refused and the memory copy stays as it was. The journal names
    // the person's agent threads: owner-only.
    StateFile::rewriteOwnerOnly(_file, compactJsonBytes(record), linkText());
}

} // namespace tessary
