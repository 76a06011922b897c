#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <utility>
#include <vector>

namespace tessary::localrelay {

// Answers written to connections and not yet taken by their clients, per user of this
// computer. A client that pipelines requests and never reads what comes back would have
// the relay hold every answer; instead a connection stops reading requests while its own
// unsent answers pass a small bound, or while all its user's do (so that many connections
// of one user hold no more than one would). A large value several answers carry (a file
// read back once for all who asked for it, a list kept for the next asking) is in memory
// once, and counts once for the user however many of its connections send it. What was
// held is told when it drains, so that the user's stopped connections read on.
class UnsentAnswers : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kPerConnection = 256 * 1024;
    static constexpr qint64 kPerUser = 64LL * 1024 * 1024;

    // What one connection holds unsent: its own bytes, and the large values it carries
    // (each named by its bytes' place and size) that others may carry too.
    struct Held
    {
        qint64 own = 0;
        std::vector<std::pair<const char *, qint64>> shared;

        qint64 total() const;
        bool operator==(const Held &) const = default;
    };

    explicit UnsentAnswers(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    // A connection of `user` now holds `now` where it held `before`.
    void moved(const QString &user, const Held &before, const Held &now);
    // Whether a connection of `user` that holds `own` unsent may read its next request.
    bool mayRead(const QString &user, const Held &own) const;
    qint64 ofUser(const QString &user) const;

Q_SIGNALS:
    // The user's unsent answers fell below its bound again.
    void drained(const QString &user);

private:
    struct User
    {
        qint64 own = 0;
        qint64 shared = 0;   // each value once
        std::map<std::pair<const char *, qint64>, int> carriers;
    };
    void carry(User &user, const std::pair<const char *, qint64> &value, int change);

    std::map<QString, User> _users;
};

} // namespace tessary::localrelay
