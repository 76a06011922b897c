#pragma once

#include "common/json.h"
#include "localrelay/workershares.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace tessary::localrelay {

// Large JSON request bodies read off the relay's thread, before their request waits for its
// user's turn: a turn then costs its user no parse, so that whoever goes next (the owner
// first) waits behind a small bounded task instead of a long text. The reading threads take
// the users in turn, one body of a user at a time (WorkerShares: the other users together
// never hold the owner's last thread); a user holds at most `perUser` rooms
// (a body read for a request not yet answered; the rest of its bodies wait as text), so
// that a crowd of its waiting requests never holds more than that many parsed bodies. The
// room goes with the request's answer, not with the value: whatever keeps a copy of a
// request (a log, a later answer) never holds its user's next bodies back. Large uploads
// whose content the route checks against an announced hash are hashed the same way, in the
// same turns and rooms, so that a turn only compares.
class JsonBodyReader : public QObject
{
    Q_OBJECT
public:
    struct Bounds
    {
        int threads = 2;
        int perUser = 2;
    };
    // Held while the request is answered; letting go of it frees the user's room.
    using Room = std::shared_ptr<void>;
    // The value read (a discarded one when the text is refused, as RelayRequest::json()
    // would have it; freed off the relay's thread once its last copy goes) and its room.
    using Done = std::function<void(std::shared_ptr<const Json> value, Room room)>;
    // The body's hash, as resourceHash() gives it, and its room.
    using Hashed = std::function<void(QString hash, Room room)>;

    explicit JsonBodyReader(Bounds bounds, QObject *parent = nullptr);
    explicit JsonBodyReader(QObject *parent = nullptr)
        : JsonBodyReader(Bounds{}, parent)
    {
    }
    ~JsonBodyReader() override;

    // Whether a body is worth a thread of its own: smaller ones cost less than the hop.
    static bool worthReading(const QByteArray &method, qsizetype bytes) { return method == "POST" && bytes >= kFrom; }
    static constexpr qsizetype kFrom = 4 * 1024;

    // The user whose bodies keep a thread of their own (the relay's owner).
    void setApart(const QString &user) { _shares.setApart(user); }

    // Reads `body` in `user`'s turn among the readers; `done` is called on this object's
    // thread, unless `context` is gone by then.
    void read(const QString &user, QObject *context, QByteArray body, Done done);
    // Hashes `body` in `user`'s turn among the readers, as `read` reads one.
    void hash(const QString &user, QObject *context, QByteArray body, Hashed done);
    // Bodies of the user waiting or being read, and values of it still held.
    int waiting(const QString &user) const;
    int held(const QString &user) const;

private:
    struct Task
    {
        QPointer<QObject> context;
        QByteArray body;
        Done done;
        Hashed hashed;   // set: the body is hashed, not read
    };
    // The threads' queue order: bodies to read or hash before values to free.
    static constexpr int kReading = 1;
    static constexpr int kFreeing = 0;
    void startNext();
    void run(const QString &user, Task task);
    void readDone(quint64 id, Json *value, const QString &hash);
    std::shared_ptr<const Json> offThread(Json *value);
    Room roomOf(const QString &user);
    void letGo(const QString &user);

    Bounds _bounds;
    QThreadPool _pool;
    std::map<QString, std::deque<Task>> _lines;
    std::map<QString, int> _held;   // bodies being read and rooms not let go of, by user
    WorkerShares _shares;           // which user's body a free thread reads
    struct Reading
    {
        QString user;
        Task task;
    };
    std::map<quint64, Reading> _reading;   // bodies on the threads, by the number they were given
    quint64 _lastId = 0;
};

} // namespace tessary::localrelay
