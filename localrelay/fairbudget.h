#pragma once

#include <QString>
#include <map>

namespace tessary::localrelay {

// A budget many callers share (bytes, places, jobs): what each user of this computer
// holds, what each account holds and what all hold together are bounded apart, each share
// well below the whole, so that one caller's holding never refuses another caller. A bound
// of zero is left off; an empty account counts toward the user and the whole only. The
// user kept apart (the owner, who runs the relay) holds a share of its own beside the
// whole: what the others hold, however many they are, never refuses it.
class FairBudget
{
public:
    struct Bounds
    {
        qint64 perUser = 0;
        qint64 perAccount = 0;
        qint64 total = 0;
    };

    FairBudget() = default;
    explicit FairBudget(Bounds bounds)
        : _bounds(bounds)
    {
    }
    void setBounds(Bounds bounds) { _bounds = bounds; }
    const Bounds &bounds() const { return _bounds; }
    // The user bounded by `perUser` (and its accounts' bound) only, outside `total`; set
    // before anything is taken.
    void setApart(const QString &user) { _apart = user; }

    // Whether `amount` more fits the user's, the account's and the whole's bound.
    bool fits(const QString &user, const QString &account, qint64 amount) const;
    // Takes `amount` when it fits; false (and nothing taken) otherwise.
    bool take(const QString &user, const QString &account, qint64 amount);
    // Takes it whatever the bounds say: what is already held (read back after a restart,
    // counted again) or was checked with `fits` just before.
    void add(const QString &user, const QString &account, qint64 amount);
    void give(const QString &user, const QString &account, qint64 amount);

    qint64 ofUser(const QString &user) const;
    qint64 ofAccount(const QString &account) const;
    // What all but the user kept apart hold.
    qint64 held() const { return _held; }
    // The user that holds most (empty when nobody holds anything).
    QString largestUser() const;

private:
    static void change(std::map<QString, qint64> &held, const QString &key, qint64 amount);
    bool apart(const QString &user) const { return !_apart.isEmpty() && user == _apart; }

    Bounds _bounds;
    QString _apart;
    std::map<QString, qint64> _users;
    std::map<QString, qint64> _accounts;
    qint64 _held = 0;
};

} // namespace tessary::localrelay
