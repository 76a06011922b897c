#pragma once

#include "localrelay/sharedtlscontext.h"
#include "localrelay/userturns.h"

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <map>
#include <memory>

class QSslSocket;

namespace tessary::localrelay {

// The relay's TLS handshakes, done on a thread of their own so that the key exchange and
// the signature of hundreds of connections never hold the relay's thread. A connection is
// set up there from its descriptor; once its client's first message came, its handshake
// waits in its user's line (one user's many handshakes in one line, the owner's every
// other turn, UserTurns); once encrypted, before the relay read a byte of it, the socket
// is handed to the thread that asked, where everything else it says is read. All the
// handshakes share one OpenSSL context, which only this thread sets up sessions on.
class TlsHandshakes : public QObject
{
    Q_OBJECT
public:
    // What the asking thread sees of a handshake under way.
    struct Progress
    {
        // When the handshake last moved on (bytes from the client, its answer written, its
        // turn come), on the steady clock in milliseconds.
        std::atomic<qint64> moved{now()};
        // It waits for its user's turn: its quiet is then the relay's, not its client's.
        std::atomic<bool> queued{false};
        qint64 quietFor() const { return now() - moved.load(); }
        static qint64 now();
    };
    // The encrypted socket (on the asking thread, without parent) or null: the handshake failed.
    using Done = std::function<void(QSslSocket *socket)>;

    TlsHandshakes(QSslConfiguration configuration, const QString &owner, QObject *parent = nullptr);
    ~TlsHandshakes() override;

    // Sets TLS up on the accepted `handle` for `user`; `done` runs on this object's thread
    // unless `context` is gone or the handshake was given up by then.
    quint64 start(qintptr handle, const QString &user, QObject *context, Done done, std::shared_ptr<Progress> progress);
    // Gives the handshake up (its connection ended): the socket is closed where it is.
    void cancel(quint64 id);
    // Handshakes being set up (for the tests of the relay's library).
    int pending() const { return int(_pending.size()); }

private:
    struct Pending
    {
        QPointer<QObject> context;
        Done done;
    };
    struct Handshake
    {
        QSslSocket *socket = nullptr;
        QString user;
        std::shared_ptr<Progress> progress;
        bool asked = false;
    };
    // On the handshakes' thread.
    void begin(quint64 id, qintptr handle, const QString &user, std::shared_ptr<Progress> progress);
    void firstMessage(quint64 id);
    void encrypt(quint64 id);
    void handOver(quint64 id);
    void fail(quint64 id);
    QSslSocket *take(quint64 id);
    void close(quint64 id);
    void closeAll();
    // On this object's thread.
    void arrived(quint64 id, QSslSocket *socket);

    QSslConfiguration _configuration;
    QThread _thread;
    QObject *_worker = nullptr;      // lives on the handshakes' thread
    UserTurns *_turns = nullptr;     // the users' lines, on the handshakes' thread
    SharedTlsContext _context;       // touched on the handshakes' thread only
    std::map<quint64, Handshake> _handshakes;   // on the handshakes' thread
    std::map<quint64, Pending> _pending;        // on this object's thread
    quint64 _lastId = 0;
};

} // namespace tessary::localrelay
