#include "localrelay/jsonbodyreader.h"

#include "localrelay/relayrequest.h"

#include "common/crypto.h"

#include <algorithm>

namespace tessary::localrelay {

JsonBodyReader::JsonBodyReader(Bounds bounds, QObject *parent)
    : QObject(parent)
    , _bounds(bounds)
    , _shares(bounds.threads)
{
    _pool.setMaxThreadCount(_shares.threads());
}

// What the threads still read is waited for: its answer is posted to this object, which
// must not be gone before the post.
JsonBodyReader::~JsonBodyReader()
{
    _pool.waitForDone();
}

void JsonBodyReader::read(const QString &user, QObject *context, QByteArray body, Done done)
{
    _lines[user].push_back(Task{QPointer<QObject>(context), std::move(body), std::move(done), {}});
    startNext();
}

void JsonBodyReader::hash(const QString &user, QObject *context, QByteArray body, Hashed done)
{
    _lines[user].push_back(Task{QPointer<QObject>(context), std::move(body), {}, std::move(done)});
    startNext();
}

int JsonBodyReader::waiting(const QString &user) const
{
    const auto found = _lines.find(user);
    return found == _lines.end() ? 0 : int(found->second.size());
}

int JsonBodyReader::held(const QString &user) const
{
    const auto found = _held.find(user);
    return found == _held.end() ? 0 : found->second;
}

void JsonBodyReader::startNext()
{
    // A user with as many values held as it has rooms waits for one to be let go of.
    const auto roomy = [this](const QString &user) { return held(user) < _bounds.perUser; };
    for (;;) {
        const auto chosen = _shares.next(_lines, roomy);
        if (chosen == _lines.end())
            return;
        const QString user = chosen->first;
        Task task = std::move(chosen->second.front());
        chosen->second.pop_front();
        if (chosen->second.empty())
            _lines.erase(chosen);
        // A request whose connection went away costs no thread.
        if (!task.context)
            continue;
        run(user, std::move(task));
    }
}

void JsonBodyReader::run(const QString &user, Task task)
{
    ++_held[user];
    _shares.started(user);
    const quint64 id = ++_lastId;
    const QByteArray body = task.body;
    const bool hashing = bool(task.hashed);
    task.body = QByteArray();
    _reading.emplace(id, Reading{user, std::move(task)});
    // A body goes before the values waiting to be freed: freeing another user's large value
    // is counted in no user's turns, and the owner's next body must not wait behind a queue
    // of them.
    _pool.start([this, id, body, hashing] {
        if (hashing) {
            const QString hash = resourceHash(body);
            QMetaObject::invokeMethod(this, [this, id, hash] { readDone(id, nullptr, hash); }, Qt::QueuedConnection);
            return;
        }
        auto *value = new Json(requestJson(body));
        QMetaObject::invokeMethod(this, [this, id, value] { readDone(id, value, QString()); }, Qt::QueuedConnection);
    }, kReading);
}

void JsonBodyReader::readDone(quint64 id, Json *value, const QString &hash)
{
    const auto found = _reading.find(id);
    Reading reading = std::move(found->second);
    _reading.erase(found);
    _shares.finished(reading.user);
    const std::shared_ptr<const Json> kept = value ? offThread(value) : nullptr;
    Room room = roomOf(reading.user);
    if (reading.task.context && reading.task.hashed)
        reading.task.hashed(hash, std::move(room));
    else if (reading.task.context)
        reading.task.done(kept, std::move(room));
    room.reset();
    startNext();
}

// Freeing a large value costs about as much as reading it: its last holder hands it to the
// threads, behind the bodies waiting to be read (or frees it itself once the reader is gone).
std::shared_ptr<const Json> JsonBodyReader::offThread(Json *value)
{
    QPointer<JsonBodyReader> reader(this);
    return std::shared_ptr<const Json>(value, [reader](const Json *done) {
        if (reader)
            reader->_pool.start([done] { delete done; }, kFreeing);
        else
            delete done;
    });
}

JsonBodyReader::Room JsonBodyReader::roomOf(const QString &user)
{
    QPointer<JsonBodyReader> reader(this);
    return Room(nullptr, [reader, user](void *) {
        if (reader)
            reader->letGo(user);
    });
}

void JsonBodyReader::letGo(const QString &user)
{
    const auto found = _held.find(user);
    if (found != _held.end() && --found->second <= 0)
        _held.erase(found);
    startNext();
}

} // namespace tessary::localrelay
