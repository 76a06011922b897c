#pragma once

#include "localrelay/fairbudget.h"
#include "localrelay/jsoncost.h"

#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tessary::localrelay {

// What the hosts' views hold in memory (JsonCost), bounded per account, per user of this
// computer (whose channel sent the view) and in all, each share well below the whole. A
// new view makes room first among its own account's and its own user's views (those of
// hosts off line first); only when the whole is full does it take from the user that holds
// most, and only while that user holds more than the newcomer's would: one user's views
// never take the room of another that holds less.
class ViewShares
{
public:
    struct Hold
    {
        QString user;
        QString account;
        qint64 cost = 0;
    };

    static constexpr qint64 kPerAccount = JsonCost::kLargestFrame;
    static constexpr qint64 kPerUser = 128LL * 1024 * 1024;
    static constexpr qint64 kInAll = 320LL * 1024 * 1024;
    // The most a host's view may hold while the host is off line.
    static constexpr qint64 kOffline = 4LL * 1024 * 1024;

    // Room for `host`'s new view: the hosts whose views go to make it (taken off here), or
    // none when the view cannot be kept (then the host keeps what it held).
    std::optional<std::vector<QString>> admit(const QString &host, const Hold &hold,
                                              const std::function<bool(const QString &host)> &online);
    void forget(const QString &host);
    qint64 costOf(const QString &host) const;
    qint64 held() const { return _budget.held(); }

private:
    std::optional<QString> victim(const QString &host, const Hold &hold, const FairBudget &budget,
                                  const std::map<QString, Hold> &holds,
                                  const std::function<bool(const QString &host)> &online) const;

    FairBudget _budget{{kPerUser, kPerAccount, kInAll}};
    std::map<QString, Hold> _holds;   // by host
};

} // namespace tessary::localrelay
