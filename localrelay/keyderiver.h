#pragma once

#include "localrelay/workershares.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::localrelay {

// Password key derivations (PBKDF2-HMAC-SHA-256, 100,000 rounds) off the relay's thread:
// a few worker threads take the queued derivations one user of the computer after another
// in turn (WorkerShares), so that a user who queued many waits behind its own, never
// another's, and the owner's derivation finds a thread free whatever the others queued.
// The queue is bounded per user and in all; what does not fit is refused at once.
class KeyDeriver : public QObject
{
    Q_OBJECT
public:
    struct Bounds
    {
        int perUser = 4;    // queued or running derivations of one user
        int total = 64;     // of all users
        int threads = 3;
    };
    using Done = std::function<void(const QByteArray &derived)>;

    explicit KeyDeriver(Bounds bounds, QObject *parent = nullptr);
    explicit KeyDeriver(QObject *parent = nullptr)
        : KeyDeriver(Bounds{}, parent)
    {
    }
    ~KeyDeriver() override;

    // Queues the derivation for `user`; `done` is called on this object's thread with the
    // derived key. False (and `done` never called) when the user's share or the queue is full.
    bool derive(const QString &user, const QByteArray &secret, const QByteArray &salt, Done done);
    // The user whose derivations keep a thread of their own (the relay's owner); set before
    // the first derivation.
    void setApart(const QString &user);
    // The same derivation where it is called; empty when OpenSSL could not make it.
    static QByteArray pbkdf2(const QByteArray &secret, const QByteArray &salt);
    static constexpr int kRounds = 100000;

private:
    struct Job
    {
        QByteArray secret;
        QByteArray salt;
        Done done;
    };
    void work();
    bool next(QString &user, Job &job);

    Bounds _bounds;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::map<QString, std::deque<Job>> _queued;
    std::map<QString, int> _held;   // queued and running, by user
    WorkerShares _shares;           // which user's derivation a free thread takes
    int _total = 0;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

} // namespace tessary::localrelay
