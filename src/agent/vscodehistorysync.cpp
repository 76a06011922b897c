/*
 * Runs the upload passes as a chain of coroutines. tick() decides whether a pass may start,
 * _pass() sends the catalogue and walks the work list, and _uploadChat() reads one chat and hands
 * its messages to _sendLists(). Relay calls go through _request(), which checks after the answer
 * that the instance still exists and the scope still holds; if not, NotCurrent unwinds the whole
 * chain up to tick(). Between passes the instance remembers the last catalogue sent and the
 * earliest time for the next start.
 */
#include "agent/vscodehistorysync.h"

#include "agent/conversationarchivesync.h"
#include "agent/visiblehistory.h"
#include "common/exactpattern.h"
#include "common/failure.h"
#include "common/failurekinds.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

namespace tessary {

namespace {

// Ends a pass whose scope changed or whose instance was disposed: nothing more is sent.
struct NotCurrent
{
};

const QString kAmbiguous = QStringLiteral("Неоднозначные ID исходной истории");
const QString kTooLarge = QStringLiteral("Сообщение превышает размер архива; укороченная копия не создаётся");
const QString kProtocol = QStringLiteral("Сервер истории отвечает по другому протоколу");

// Every key of the begin answer, then the batch's own ("pending", "offset", "messages").
Json batchBody(const Json &begin, bool pending, qint64 offset, const Json &batch)
{
    Json body = begin;
    body["pending"] = pending;
    body["offset"] = offset;
    body["messages"] = batch;
    return body;
}

QString encoded(const QString &id)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

} // namespace

VscodeHistorySync::VscodeHistorySync(Hooks hooks, QObject *parent)
    : QObject(parent)
    , _hooks(std::move(hooks))
{
}

VscodeHistorySync::~VscodeHistorySync()
{
    _disposed = true;
}

void VscodeHistorySync::dispose()
{
    // Nothing in flight is cancelled: a running pass meets the flag at its next check, and tick()
    // starts no new one.
    _disposed = true;
}

bool VscodeHistorySync::validConversationId(const QString &id)
{
    static const QRegularExpression rule = exactPattern(QStringLiteral("[a-f0-9]{32}"));
    return rule.match(id).hasMatch();
}

Json VscodeHistorySync::catalogueItems(const Json &chats)
{
    Json items = Json::array();
    if (!chats.is_array())
        return items;
    for (const Json &chat : chats) {
        const QString name = jsonValueText(jsonMember(chat, "name"));
        Json item = Json::object();
        item["thread_id"] = jsonMember(chat, "id");
        item["project_id"] = jsonMember(chat, "project_id");
        // A blank name gets the default title; any other name goes out untrimmed, as it stands.
        item["title"] = name.trimmed().isEmpty() ? Json("Чат VS Code") : jsonMember(chat, "name");
        item["archived"] = jsonMember(chat, "archived") == Json(true);
        // The revision is part of the compared catalogue text, so a new "updated_at" is enough to
        // have the catalogue sent again.
        item["native_revision"] = toStd(jsonValueText(jsonMember(chat, "updated_at")));
        items.push_back(std::move(item));
    }
    return items;
}

bool VscodeHistorySync::_current(const QString &scope) const
{
    // A scope that has become empty compares unequal to any string, so losing the scope ends a
    // pass just as changing it does.
    return !_disposed && _hooks.historyScope && _hooks.historyScope() == scope;
}

void VscodeHistorySync::_check(const QString &scope) const
{
    if (!_current(scope))
        throw NotCurrent();
}

QCoro::Task<> VscodeHistorySync::tick()
{
    if (_disposed || _running || !_hooks.historyScope)
        co_return;
    const std::optional<QString> scope = _hooks.historyScope();
    const QDateTime now = _hooks.clock ? _hooks.clock() : QDateTime::currentDateTimeUtc();
    if (!scope || (_notBefore && now < *_notBefore))
        co_return;
    // Both are set before the first suspension, so a tick that arrives while this pass waits is
    // turned away. The spacing runs from the start of a pass: after one of 1 second the next may
    // start 2 seconds later, after one of 10 seconds at once.
    _running = true;
    _notBefore = now.addSecs(spacingSeconds);
    QPointer<VscodeHistorySync> self(this);
    bool current = true;
    try {
        QCoro::Task<> passing = _pass(*scope);
        co_await passing;
    } catch (const NotCurrent &) {
        current = false;
    } catch (...) {
        // Quietly: the relay learns of a failed chat from its finish; the rest waits.
    }
    // The instance may have been destroyed during the wait; from here on its members may be
    // touched only if the pointer still holds.
    if (!self)
        co_return;
    _running = false;
    // Also reached after an ordinary failure, since part of the pass may have taken effect; only a
    // lost scope or a disposal keeps it silent.
    if (current && _current(*scope) && _hooks.changed)
        _hooks.changed();
}

// One relay request of a pass, followed by the current check.
QCoro::Task<Json> VscodeHistorySync::_request(QString scope, QString path, std::optional<Json> body)
{
    QPointer<VscodeHistorySync> self(this);
    // A local copy keeps the callable, and whatever it captured, alive across the wait even if the
    // instance and its hooks are destroyed meanwhile.
    Call call = _hooks.call;
    QCoro::Task<Json> asking = call(path, std::move(body));
    Json answer = co_await asking;
    if (!self)
        throw NotCurrent();
    _check(scope);
    co_return answer;
}

QCoro::Task<> VscodeHistorySync::_pass(QString scope)
{
    QPointer<VscodeHistorySync> self(this);
    Step claim = _hooks.claimOwner;
    QCoro::Task<> claiming = claim();
    co_await claiming;
    // The pointer must be tested before _check(), which reads members. The same pair follows each
    // hook awaited directly.
    if (!self)
        throw NotCurrent();
    _check(scope);
    Step refresh = _hooks.refreshCatalogue;
    QCoro::Task<> refreshing = refresh();
    co_await refreshing;
    if (!self)
        throw NotCurrent();
    _check(scope);
    QCoro::Task<> cataloguing = _sendCatalogue(scope);
    co_await cataloguing;

    _check(scope);
    QCoro::Task<Json> asking = _request(scope, QStringLiteral("/api/vscode-history/work"), std::nullopt);
    const Json work = co_await asking;
    // An answer of another protocol ends the pass without an error; in _sendCatalogue() it is a
    // failure.
    if (jsonMember(work, "protocol") != Json(1))
        co_return;
    const Json items = jsonMember(work, "items");
    if (!items.is_array())
        co_return;
    for (const Json &item : items) {
        _check(scope);
        const Json conversation = jsonMember(item, "conversation_id");
        // A malformed item is skipped and the others still get their turn. An exception out of
        // _uploadChat(), however, leaves the loop, and the remaining items are not tried in this
        // pass.
        if (!item.is_object() || !conversation.is_string() || !validConversationId(jsonValueText(conversation)))
            continue;
        QCoro::Task<> uploading =
            _uploadChat(scope, jsonValueText(conversation), jsonValueText(jsonMember(item, "thread_id")), jsonMember(item, "generation"));
        co_await uploading;
        if (!self)
            throw NotCurrent();
    }
}

QCoro::Task<> VscodeHistorySync::_sendCatalogue(QString scope)
{
    Json *live = _hooks.chats ? _hooks.chats() : nullptr;
    const Json items = catalogueItems(live ? *live : Json::array());
    // The scope is part of the key, so the same list is sent again under a new scope. The
    // "conversation_id" written below is not among the catalogue's fields and so does not change
    // the key.
    const QString key = scope + QLatin1Char('|') + fromStd(compactJson(items));
    if (_catalogKey == key)
        co_return;
    // 250 chats go out as three requests of 100, 100 and 50; an empty list sends none.
    for (std::size_t start = 0; start < items.size(); start += catalogueChunk) {
        Json chunk = Json::array();
        for (std::size_t index = start; index < std::min(items.size(), start + catalogueChunk); ++index)
            chunk.push_back(items[index]);
        Json body = Json::object();
        body["items"] = std::move(chunk);
        QCoro::Task<Json> sending = _request(scope, QStringLiteral("/api/vscode-history/catalog"), body);
        const Json answer = co_await sending;
        if (jsonMember(answer, "protocol") != Json(1))
            throw FormatFailure(kProtocol);
        const Json matched = jsonMember(answer, "items");
        // The list is asked for anew after the wait, because the earlier pointer may no longer be
        // valid.
        Json *chats = _hooks.chats ? _hooks.chats() : nullptr;
        if (!matched.is_array() || !chats || !chats->is_array())
            continue;
        for (const Json &element : matched) {
            if (!element.is_object())
                continue;
            for (Json &chat : *chats) {
                if (chat.is_object() && jsonMember(chat, "id") == jsonMember(element, "id"))
                    chat["conversation_id"] = jsonMember(element, "conversation_id");
            }
        }
    }
    // Stored only after the last chunk: a failure midway leaves the old key, and the next pass
    // sends the whole catalogue again.
    _catalogKey = key;
}

QCoro::Task<> VscodeHistorySync::_uploadChat(QString scope, QString conversation, QString threadId, Json generation)
{
    const QString prefix = QStringLiteral("/api/vscode-history/") + encoded(conversation);
    Json beginBody = Json::object();
    beginBody["generation"] = generation;
    QCoro::Task<Json> beginning = _request(scope, prefix + QStringLiteral("/begin"), beginBody);
    const Json begun = co_await beginning;
    // The answer's keys are repeated in each batch and in the finish. Anything but an object is
    // replaced by an empty one, so that keys can be added.
    const Json begin = begun.is_object() ? begun : Json::object();

    Json *chats = _hooks.chats ? _hooks.chats() : nullptr;
    bool listed = false;
    if (chats && chats->is_array()) {
        for (const Json &chat : *chats)
            listed = listed || jsonMember(chat, "id") == Json(toStd(threadId));
    }
    // A chat absent from the live list is closed as failed without being read. This is no
    // exception, so the pass goes on to the next item.
    if (!listed) {
        Json finish = begin;
        finish["expected"] = 0;
        finish["failed"] = true;
        QCoro::Task<Json> finishing = _request(scope, prefix + QStringLiteral("/finish"), finish);
        co_await finishing;
        co_return;
    }

    QPointer<VscodeHistorySync> self(this);
    qint64 expected = 0;
    std::exception_ptr failure;
    try {
        ReadThread read = _hooks.readThread;
        QCoro::Task<Json> reading = read(threadId);
        const Json thread = co_await reading;
        if (!self)
            throw NotCurrent();
        _check(scope);
        Json lists = Json::array({terminalVisibleMessages(thread), pendingVisibleMessages(thread)});
        // Set before the checks below, so that a failed finish can report the count too; it stays
        // 0 when the read itself fails.
        expected = qint64(lists[0].size() + lists[1].size());
        // IDs must be unique across both lists together, and this is settled before the first
        // batch leaves.
        QSet<QString> seen;
        for (const Json &list : lists) {
            for (const Json &message : list) {
                const QString id = jsonValueText(jsonMember(message, "item_id"));
                if (seen.contains(id))
                    throw FormatFailure(kAmbiguous);
                seen.insert(id);
            }
        }
        QCoro::Task<> sending = _sendLists(scope, conversation, begin, lists);
        co_await sending;
        Json finish = begin;
        finish["expected"] = expected;
        QCoro::Task<Json> finishing = _request(scope, prefix + QStringLiteral("/finish"), finish);
        co_await finishing;
        co_return;
    } catch (const NotCurrent &) {
        // No failed finish here: a pass that is no longer current must send nothing more.
        throw;
    } catch (...) {
        // A handler may not contain co_await, so the exception is kept, the failed finish is sent
        // after the handler, and the exception is then rethrown to end the pass.
        failure = std::current_exception();
    }
    if (self && _current(scope)) {
        Json finish = begin;
        finish["expected"] = expected;
        finish["failed"] = true;
        QCoro::Task<Json> finishing = _request(scope, prefix + QStringLiteral("/finish"), finish);
        co_await finishing;
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> VscodeHistorySync::_sendLists(QString scope, QString conversation, Json begin, Json lists)
{
    const QString path = QStringLiteral("/api/vscode-history/") + encoded(conversation) + QStringLiteral("/batch");
    bool pending = false;
    for (const Json &list : lists) {
        // Offsets count within one list and restart for the next: 90 short messages go out as 40
        // at offset 0, 40 at 40 and 10 at 80.
        qint64 offset = 0;
        Json batch = Json::array();
        for (const Json &message : list) {
            // A message too large by itself fails the whole chat, even when earlier batches have
            // already been sent.
            if (codePointCount(jsonMember(message, "text").get<std::string>()) > textLimit || jsonSize(message) > byteLimit)
                throw FormatFailure(kTooLarge);
            if (batch.size() < std::size_t(batchLimit)) {
                // The size is measured with the begin answer's keys included, as they travel with
                // each batch.
                Json candidate = begin;
                candidate["messages"] = batch;
                candidate["messages"].push_back(message);
                if (jsonSize(candidate) <= byteLimit) {
                    batch.push_back(message);
                    continue;
                }
            }
            // The message did not fit, by count or by size: what was gathered is sent first, and
            // the message then opens the next batch.
            if (!batch.empty()) {
                QCoro::Task<Json> sending = _request(scope, path, batchBody(begin, pending, offset, batch));
                co_await sending;
                offset += qint64(batch.size());
                batch = Json::array();
            }
            _check(scope);
            batch.push_back(message);
        }
        if (!batch.empty()) {
            _check(scope);
            QCoro::Task<Json> sending = _request(scope, path, batchBody(begin, pending, offset, batch));
            co_await sending;
        }
        // The first list holds the finished turns, the second the unfinished one; the flag relies
        // on the order in which _uploadChat() builds them.
        pending = true;
    }
}

} // namespace tessary
