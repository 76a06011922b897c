/*
 * Copies the visible messages of a thread to the conversation archive, one pass at a time. A tick
 * starts a pass unless one is running, the turn is already archived or the spacing has not run
 * out; the pass reads the thread, cuts it into batches and posts them in order. The object or the
 * selection may be gone after any wait, so the coroutines test a guarded pointer first and members
 * only after it. Progress inside a pass is not kept: after a failure a later pass sends the thread
 * from its start.
 */
#include "agent/conversationarchivesync.h"

#include "agent/visiblehistory.h"
#include "common/failure.h"
#include "common/sharedflight.h"

#include <QPointer>

namespace tessary {

namespace {

// Ends a pass that no longer belongs to the selected project, thread, scope or link.
struct NotCurrent
{
};

const QString kNoId = QStringLiteral("Архив не подтвердил сохранение");

} // namespace

qint64 codePointCount(const std::string &utf8)
{
    // Counts the bytes that do not continue a character, which in UTF-8 are those not of the form
    // 10xxxxxx. "Да" is the four bytes D0 94 D0 B0 and counts as 2.
    qint64 count = 0;
    for (const char byte : utf8) {
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

qint64 jsonSize(const Json &value)
{
    return qint64(compactJson(value).size());
}

ConversationArchiveSync::ConversationArchiveSync(Call call, ReadThread readThread, Changed changed,
                                                 IsCurrent isCurrent, Clock clock, QObject *parent)
    : QObject(parent)
    , _call(std::move(call))
    , _readThread(std::move(readThread))
    , _changed(std::move(changed))
    , _isCurrent(std::move(isCurrent))
    , _clock(std::move(clock))
{
}

ConversationArchiveSync::~ConversationArchiveSync()
{
    _disposed = true;
    // Wakes the ticks waiting on this pass; they hold their own pointer to the flight and touch no
    // member afterwards.
    if (_pass)
        _pass->complete();
}

void ConversationArchiveSync::dispose()
{
    // A running pass notices this at its next check; a call already sent is not called back.
    _disposed = true;
}

bool ConversationArchiveSync::_current(const Pass &pass) const
{
    // Without a callback to ask, no pass counts as current, so nothing is uploaded.
    return !_disposed && _isCurrent && _isCurrent(pass.scope, pass.projectId, pass.threadId);
}

QCoro::Task<> ConversationArchiveSync::tick(QString effort, QString model, QString projectId, QString turnKey,
                                            QString scope, QString threadId, QString title)
{
    // A tick during a pass only waits for it, even when it names another thread or turn. That one
    // needs a later tick.
    if (_pass) {
        std::shared_ptr<SharedFlight> running = _pass;
        QCoro::Task<bool> waiting = running->wait();
        co_await waiting;
        co_return;
    }
    if (_disposed)
        co_return;
    const QString key = scope + QLatin1Char('|') + threadId + QLatin1Char('|') + turnKey;
    if (_archivedKey == key)
        co_return;
    // The spacing is shared by all threads, so a pass for one also delays the next for another.
    if (_notBefore && _clock() < *_notBefore)
        co_return;
    auto flight = std::make_shared<SharedFlight>();
    _pass = flight;
    QPointer<ConversationArchiveSync> self(this);
    QCoro::Task<> syncing = _sync(Pass{effort, model, projectId, turnKey, scope, threadId, title});
    co_await syncing;
    // Cleared before the waiters are woken, so that one that ticks again does not join a finished
    // pass. The local flight stays usable even if this object is gone.
    if (self && _pass == flight)
        _pass.reset();
    flight->complete();
}

QCoro::Task<> ConversationArchiveSync::_sync(Pass pass)
{
    // Set before the read, so failed passes are spaced too. It runs from the start: a pass begun
    // at 12:00:00 that takes 10 seconds allows the next at 12:00:15.
    _notBefore = _clock().addSecs(15);
    QPointer<ConversationArchiveSync> self(this);
    try {
        // The copy keeps the callback alive while its task runs, even if this object is destroyed
        // meanwhile.
        ReadThread read = _readThread;
        QCoro::Task<Json> reading = read(pass.threadId);
        const Json thread = co_await reading;
        if (!self || !_current(pass))
            co_return;
        QCoro::Task<> uploading = _upload(pass, thread);
        co_await uploading;
        if (!self || _disposed)
            co_return;
        // Must be put together exactly as the key in tick, or the comparison there would not match
        // and the turn would be sent again.
        _archivedKey = pass.scope + QLatin1Char('|') + pass.threadId + QLatin1Char('|') + pass.turnKey;
        if (_changed)
            _changed();
    } catch (const NotCurrent &) {
        // Another project, thread, scope or link: nothing is recorded or announced.
    } catch (...) {
        // Quietly: the next tick after the spacing sends everything again.
        if (self && !_disposed && _changed)
            _changed();
    }
}

QCoro::Task<> ConversationArchiveSync::_upload(Pass pass, Json thread)
{
    const Json messages = terminalVisibleMessages(thread);
    Json base = Json::object();
    base["project_id"] = toStd(pass.projectId);
    base["thread_id"] = toStd(pass.threadId);
    base["title"] = toStd(pass.title.isEmpty() ? QStringLiteral("Разговор") : pass.title);
    base["model"] = toStd(pass.model);
    base["effort"] = toStd(pass.effort);
    Json batch = Json::array();
    QPointer<ConversationArchiveSync> self(this);
    for (const Json &message : messages) {
        const Json text = message.value("text", Json(""));
        if (codePointCount(text.get<std::string>()) > textLimit || jsonSize(message) > byteLimit)
            continue; // never archived: a shortened copy would pass for the whole message
        // A batch is full by count, or when the whole body with this message added, title and ids
        // included, would pass the byte limit. With a limit of 1000, a message that would bring
        // the body to 1001 goes into the next batch.
        bool full = batch.size() >= std::size_t(batchLimit);
        if (!full) {
            Json candidate = base;
            candidate["messages"] = batch;
            candidate["messages"].push_back(message);
            full = jsonSize(candidate) > byteLimit;
        }
        if (full && !batch.empty() && _current(pass)) {
            QCoro::Task<bool> posting = _post(pass, base, batch);
            const bool confirmed = co_await posting;
            // Comes before the check below, which reads members of this object.
            if (!self)
                throw NotCurrent();
            if (confirmed)
                batch = Json::array();
        }
        if (!_current(pass))
            throw NotCurrent();
        batch.push_back(message);
    }
    // The loop posts only when a further message does not fit, so the last batch is left for here.
    // A thread with nothing to archive makes no call.
    if (!batch.empty() && _current(pass)) {
        QCoro::Task<bool> posting = _post(pass, base, batch);
        co_await posting;
        if (!self)
            throw NotCurrent();
    }
    if (_disposed)
        throw NotCurrent();
}

// Gives whether the batch reached the archive while the pass was still current; an answer
// that comes after the pass stopped being current leaves the batch to the next check.
QCoro::Task<bool> ConversationArchiveSync::_post(Pass pass, Json base, Json batch)
{
    Json body = std::move(base);
    body["messages"] = std::move(batch);
    QPointer<ConversationArchiveSync> self(this);
    Call call = _call;
    QCoro::Task<Json> posting = call(QStringLiteral("/api/conversations/archive"), body);
    const Json answer = co_await posting;
    if (!self || !_current(pass))
        co_return false;
    // An answer without a string id counts as a failed save: the throw ends the pass before its
    // key is recorded.
    if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_string())
        throw Failure(kNoId);
    co_return true;
}

} // namespace tessary
