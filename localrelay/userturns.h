#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <deque>
#include <functional>
#include <map>

namespace tessary::localrelay {

// The relay's one thread shared by the users of this computer, not by their connections:
// each costly task (a request's answer, a TLS handshake) waits in its user's line,
// and the lines take turns, one task at a time, with the event loop running in between.
// A user with two hundred connections thus gets one user's turn, and the owner (the user
// who runs the relay) has every other turn whenever it has work: its wait never grows
// with the number of other users. Work whose connection went away meanwhile is skipped.
class UserTurns : public QObject
{
    Q_OBJECT
public:
    explicit UserTurns(QObject *parent = nullptr);

    // The user whose line goes before the others' after each of their turns.
    void setFavoured(const QString &user) { _favoured = user; }
    const QString &favoured() const { return _favoured; }

    // Runs `work` in the user's turn, unless `context` is gone by then.
    void queue(const QString &user, QObject *context, std::function<void()> work);
    // Tasks waiting, of one user and in all.
    int waiting(const QString &user) const;
    int waiting() const { return _total; }

private:
    struct Task
    {
        QPointer<QObject> context;
        std::function<void()> work;
    };
    void schedule();
    void runOne();
    QString nextUser();

    QString _favoured;
    std::map<QString, std::deque<Task>> _lines;
    std::deque<QString> _order;   // users with work, whose turn comes in this order
    bool _favouredLast = false;
    bool _scheduled = false;
    int _total = 0;
};

} // namespace tessary::localrelay
