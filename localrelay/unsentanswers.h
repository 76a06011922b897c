#pragma once

#include <QObject>
#include <QString>
#include <map>

namespace tessary::localrelay {

// Answers written to connections and not yet taken by their clients, per user of this
// computer. A client that pipelines requests and never reads what comes back would have
// the relay hold every answer; instead a connection stops reading requests while its own
// unsent answers pass a small bound, or while all its user's do (so that many connections
// of one user hold no more than one would). What was held is told when it drains, so that
// the user's stopped connections read on.
class UnsentAnswers : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kPerConnection = 256 * 1024;
    static constexpr qint64 kPerUser = 64LL * 1024 * 1024;

    explicit UnsentAnswers(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    // A connection of `user` now holds `now` bytes unsent where it held `before`.
    void moved(const QString &user, qint64 before, qint64 now);
    // Whether a connection of `user` that holds `own` bytes unsent may read its next request.
    bool mayRead(const QString &user, qint64 own) const;
    qint64 ofUser(const QString &user) const;

Q_SIGNALS:
    // The user's unsent answers fell below its bound again.
    void drained(const QString &user);

private:
    std::map<QString, qint64> _users;
};

} // namespace tessary::localrelay
