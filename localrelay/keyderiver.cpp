/*
 * Runs key derivations on worker threads. derive() queues a job under its user, a thread in work()
 * gets it from next() once the shares allow that user a turn, and pbkdf2() runs with the lock
 * released. The result is then posted to this object's thread. One mutex covers the queues,
 * counts, shares and stop flag.
 */
#include "localrelay/keyderiver.h"

#include <openssl/evp.h>

#include <algorithm>

namespace tessary::localrelay {

KeyDeriver::KeyDeriver(Bounds bounds, QObject *parent)
    : QObject(parent)
    , _bounds(bounds)
    , _shares(bounds.threads)
{
    // At least one thread starts, even when the bounds ask for none.
    for (int i = 0; i < std::max(1, bounds.threads); ++i)
        _threads.emplace_back([this] { work(); });
}

// Derivations already running are finished first; jobs still queued are dropped and their done is
// never called.
KeyDeriver::~KeyDeriver()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    for (std::thread &thread : _threads)
        thread.join();
}

QByteArray KeyDeriver::pbkdf2(const QByteArray &secret, const QByteArray &salt)
{
    QByteArray derived(32, '\0');
    if (PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                          int(salt.size()), kRounds, EVP_sha256(), int(derived.size()),
                          reinterpret_cast<unsigned char *>(derived.data()))
        != 1)
        return {};
    return derived;
}

void KeyDeriver::setApart(const QString &user)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _shares.setApart(user);
}

bool KeyDeriver::derive(const QString &user, const QByteArray &secret, const QByteArray &salt, Done done)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        int &held = _held[user];
        if (held >= _bounds.perUser || _total >= _bounds.total) {
            // The lookup above made an entry of zero for a new user, which must not stay behind
            // after a refusal.
            if (held == 0)
                _held.erase(user);
            return false;
        }
        ++held;
        ++_total;
        _queued[user].push_back(Job{secret, salt, std::move(done)});
    }
    _wake.notify_one();
    return true;
}

bool KeyDeriver::next(QString &user, Job &job)
{
    std::unique_lock<std::mutex> lock(_mutex);
    auto chosen = _queued.end();
    _wake.wait(lock, [&] {
        if (_stopping)
            return true;
        // The choice stays valid for take() below because the lock is held from here until then.
        chosen = _shares.next(_queued);
        return chosen != _queued.end();
    });
    if (_stopping)
        return false;
    _shares.take(_queued, chosen, user, job);
    return true;
}

void KeyDeriver::work()
{
    QString user;
    Job job;
    while (next(user, job)) {
        const QByteArray derived = pbkdf2(job.secret, job.salt);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (--_held[user] <= 0)
                _held.erase(user);
            _shares.finished(user);
            --_total;
        }
        // A user that waited for its own running derivation may go on now.
        _wake.notify_all();
        QMetaObject::invokeMethod(this, [done = std::move(job.done), derived] { done(derived); }, Qt::QueuedConnection);
        // Lets go of the secret before the thread may sleep in next().
        job = Job();
    }
}

} // namespace tessary::localrelay
