/*
 * Decides which hosts' views may be held at once under bounds per account, per user and in all.
 * `admit` charges a new hold to the budget and, while it does not fit, lets `victim` pick one held
 * view at a time to drop; the hosts dropped are returned to the caller. `_budget` and `_holds`
 * change together, so that what is charged matches what is held.
 */
#include "localrelay/viewshares.h"

namespace tessary::localrelay {

std::optional<std::vector<QString>> ViewShares::admit(const QString &host, const Hold &hold,
                                                      const std::function<bool(const QString &)> &online)
{
    const FairBudget::Bounds &bounds = _budget.bounds();
    if (hold.cost > bounds.perAccount || hold.cost > bounds.perUser || hold.cost > bounds.total)
        return std::nullopt;
    // Worked out on copies: nothing changes unless the view is kept.
    FairBudget budget = _budget;
    std::map<QString, Hold> holds = _holds;
    // A host's earlier hold is given back first, so a replacement is not counted twice: with 90
    // charged, 30 of it this host's, a new cost of 40 makes 100, not 130. If the new hold is
    // refused, the old one stays.
    if (const auto old = holds.find(host); old != holds.end()) {
        budget.give(old->second.user, old->second.account, old->second.cost);
        holds.erase(old);
    }
    std::vector<QString> gone;
    while (!budget.fits(hold.user, hold.account, hold.cost)) {
        const std::optional<QString> next = victim(host, hold, budget, holds, online);
        if (!next)
            return std::nullopt;
        const Hold &dropped = holds.at(*next);
        // Given back before the erase, which would leave `dropped` dangling.
        budget.give(dropped.user, dropped.account, dropped.cost);
        holds.erase(*next);
        gone.push_back(*next);
    }
    budget.add(hold.user, hold.account, hold.cost);
    holds[host] = hold;
    _budget = std::move(budget);
    _holds = std::move(holds);
    return gone;
}

// The view that goes first: of the same account, then of the same user, then (only when
// the whole is full) of the user that holds most; of each, a host off line before one on
// line. None when no view may go for this one.
std::optional<QString> ViewShares::victim(const QString &host, const Hold &hold, const FairBudget &budget,
                                          const std::map<QString, Hold> &holds,
                                          const std::function<bool(const QString &)> &online) const
{
    const FairBudget::Bounds &bounds = budget.bounds();
    const bool accountFull = budget.ofAccount(hold.account) + hold.cost > bounds.perAccount;
    const bool userFull = budget.ofUser(hold.user) + hold.cost > bounds.perUser;
    const QString largest = budget.largestUser();
    // The largest user must still hold more than this one would afterwards: 60 against 20 + 30
    // gives way, 60 against 20 + 40 does not.
    const bool takeFromLargest = !accountFull && !userFull && largest != hold.user
        && budget.ofUser(largest) > budget.ofUser(hold.user) + hold.cost;
    std::optional<QString> best;
    int bestRank = 0;
    for (const auto &[each, held] : holds) {
        if (each == host)
            continue;
        int rank = -1;
        if (!hold.account.isEmpty() && held.account == hold.account)
            rank = 0;
        else if (held.user == hold.user && !accountFull)
            rank = 2;
        else if (takeFromLargest && held.user == largest)
            rank = 4;
        if (rank < 0)
            continue;
        // Steps of two keep the groups apart: an online view of the same account (1) goes before
        // an offline one of the same user (2).
        rank += online(each) ? 1 : 0;
        if (!best || rank < bestRank) {
            best = each;
            bestRank = rank;
        }
    }
    return best;
}

void ViewShares::forget(const QString &host)
{
    const auto found = _holds.find(host);
    if (found == _holds.end())
        return;
    // The cost is read from the entry, so this comes before the erase.
    _budget.give(found->second.user, found->second.account, found->second.cost);
    _holds.erase(found);
}

qint64 ViewShares::costOf(const QString &host) const
{
    const auto found = _holds.find(host);
    return found == _holds.end() ? 0 : found->second.cost;
}

} // namespace tessary::localrelay
