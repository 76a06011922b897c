/*
 * Keeps sums per user, per account and for the whole: `take` asks `fits` and then calls `add`, and
 * `give` is `add` with the sign turned.
 */
#include "localrelay/fairbudget.h"

namespace tessary::localrelay {
namespace {

bool within(qint64 held, qint64 amount, qint64 bound)
{
    // With a bound of 100 and 90 held, 10 more fits and 11 does not.
    return bound <= 0 || held + amount <= bound;
}

} // namespace

bool FairBudget::fits(const QString &user, const QString &account, qint64 amount) const
{
    return (apart(user) || within(_held, amount, _bounds.total)) && within(ofUser(user), amount, _bounds.perUser)
        && (account.isEmpty() || within(ofAccount(account), amount, _bounds.perAccount));
}

bool FairBudget::take(const QString &user, const QString &account, qint64 amount)
{
    if (!fits(user, account, amount))
        return false;
    add(user, account, amount);
    return true;
}

void FairBudget::add(const QString &user, const QString &account, qint64 amount)
{
    change(_users, user, amount);
    if (!account.isEmpty())
        change(_accounts, account, amount);
    // The same test as in `fits`. Give back exactly what was taken: unlike the maps, `_held` does
    // not stop at zero.
    if (!apart(user))
        _held += amount;
}

void FairBudget::give(const QString &user, const QString &account, qint64 amount)
{
    add(user, account, -amount);
}

// Keys whose holding ends are dropped, so that the maps hold only who holds something.
void FairBudget::change(std::map<QString, qint64> &held, const QString &key, qint64 amount)
{
    // A key not yet held starts at zero here; the reference ends with the erase below, so nothing
    // may use it after that.
    qint64 &value = held[key];
    value += amount;
    if (value <= 0)
        held.erase(key);
}

qint64 FairBudget::ofUser(const QString &user) const
{
    const auto found = _users.find(user);
    return found == _users.end() ? 0 : found->second;
}

qint64 FairBudget::ofAccount(const QString &account) const
{
    const auto found = _accounts.find(account);
    return found == _accounts.end() ? 0 : found->second;
}

QString FairBudget::largestUser() const
{
    QString largest;
    qint64 most = 0;
    for (const auto &[user, amount] : _users) {
        // Of users holding equally much, the first in key order wins.
        if (amount > most) {
            most = amount;
            largest = user;
        }
    }
    return largest;
}

} // namespace tessary::localrelay
