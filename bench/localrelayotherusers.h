#pragma once

#include "localrelayprogram.h"

#include <QTemporaryDir>

#include <vector>

namespace tessary::test {

// The other users of this computer as a relay's bench meets them: each with accounts it
// registered itself (the first account's device is its host, which shows a project),
// devices of its own for host channels, a transfer of 25 MiB it uploaded, and files of
// what it sends (its usage rows, a command of 1.9 MiB) that it may read.
class RelayOtherUsers
{
public:
    static constexpr int kAccounts = 8;
    static constexpr int kReportRows = 4000;

    struct User
    {
        uid_t uid = 0;
        std::vector<RelayAccount> accounts;
        QStringList channelTokens;
        QStringList viewTokens;
        QString transferContent;
        QString reportRows;
        QString accountsRows;
        QString largeCommand;
        const RelayAccount &host() const { return accounts.front(); }
        QStringList tokens() const;
    };

    explicit RelayOtherUsers(const LocalRelayProgram &relay);
    // False with `why` set when one of them could not be made.
    bool make(QString &why);
    // The first `count` of them.
    std::vector<const User *> first(int count) const;

    // The arguments of relay-attacker's "pipeline" on this relay.
    QStringList pipeline(int connections, int count, const char *method, const QString &path, const QString &tokens,
                         const QString &body) const;
    // Its "flood": the same requests, sent again on a new connection whatever connections
    // the relay closes, until the load is stopped.
    QStringList flood(int connections, int count, const char *method, const QString &path, const QString &tokens,
                      const QString &body) const;
    // Its "steady" (`path` under the relay's own root).
    QStringList steady(int connections, const char *method, const QString &path, const QString &tokens, const QString &body) const;
    QString port() const { return QString::number(_relay.port()); }

    // A usage row as a device's ledger sends it, its id made of `number`.
    static Json usageRow(qint64 number, double started);

private:
    bool makeUser(std::size_t index, User &user, QString &why);
    bool registerAccounts(User &user, const QString &prefix);
    bool signInDevices(User &user, QStringList &into, int count);
    bool uploadTransfer(User &user);
    bool writeFiles(std::size_t index, User &user);
    QString sharedFile(const QString &name, const QByteArray &bytes) const;

    const LocalRelayProgram &_relay;
    const LocalRelayClient _client;
    QTemporaryDir _files;
    std::vector<User> _users;
};

// What one of the other users' programs prints once it ends (null when it never did within two
// minutes).
Json ranToEnd(uid_t uid, const QStringList &arguments);

} // namespace tessary::test
