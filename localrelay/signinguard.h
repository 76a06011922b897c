#pragma once

#include <QString>
#include <deque>
#include <map>

namespace tessary::localrelay {

// How often passwords may be tried and accounts made. Attempts are counted per source (the
// local user that connects, PeerUser) and per account from each source, over a sliding
// window; a source that passed a bound waits until its oldest counted attempt leaves the
// window. Nobody counts against anyone else: another user guessing an account's password
// never holds the account's own user back.
class SignInGuard
{
public:
    static constexpr qint64 kWindow = 600;              // seconds
    static constexpr int kFailuresPerAccount = 10;      // of one source on one account
    static constexpr int kFailuresPerSource = 30;       // of one source on all accounts
    static constexpr qint64 kRegistrationWindow = 3600;
    static constexpr int kRegistrationsPerSource = 10;

    // Seconds to wait before the next password attempt may be checked; 0: now.
    qint64 passwordWait(const QString &account, const QString &source, qint64 now);
    void failed(const QString &account, const QString &source, qint64 now);
    // A right password clears what that source spent on that account.
    void succeeded(const QString &account, const QString &source);
    // An attempt counted as failed while its password was still being checked (so that
    // attempts checked at once cannot pass the bound together) turned out right: it is
    // taken back, and the account's attempts are cleared.
    void withdraw(const QString &account, const QString &source, qint64 at);
    // The same for an attempt that was never checked (the relay had no room for it): taken
    // back, nothing cleared.
    void retract(const QString &account, const QString &source, qint64 at);
    qint64 registrationWait(const QString &source, qint64 now);
    void registered(const QString &source, qint64 now);

private:
    using Times = std::deque<qint64>;
    static qint64 waitIn(Times &times, int bound, qint64 window, qint64 now);
    void forgetQuiet(qint64 now);

    std::map<QString, Times> _bySource;
    std::map<std::pair<QString, QString>, Times> _byAccount;
    std::map<QString, Times> _registrations;
};

} // namespace tessary::localrelay
