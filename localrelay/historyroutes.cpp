/*
 * Brings chats from the computer that has them to the devices that may read them. A host posts its
 * catalogue, which makes a chat record for each new thread; a reader's `load` queues the chat, the
 * host finds it through `workOf` and sends it with `begin`, `batch` and `finish`, and `finish`
 * hands the messages to the archive that `page` reads. The state stored in `_chats` steers this:
 * uploads are taken while it is "queued" or "loading", and "stale" is worked out on reading, never
 * stored. Catalogue entries and staged batches are charged to separate budgets.
 */
#include "localrelay/historyroutes.h"

#include "localrelay/relayidmaker.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QUrl>
#include <algorithm>

namespace tessary::localrelay {
namespace {

QString decoded(const QString &segment)
{
    // Turns "%2F" in a captured segment into a slash, which the routes' "[^/]+" would not match as
    // it stands.
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

RelayReply signInFirst()
{
    return RelayReply::error(401, QStringLiteral("Войдите снова"));
}

RelayReply unknownHost()
{
    return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
}

RelayReply unknownChat()
{
    return RelayReply::error(404, QStringLiteral("Чат не найден"));
}

RelayReply staleUpload()
{
    return RelayReply::error(409, QStringLiteral("Загрузка чата устарела. Компьютер начнёт её заново"));
}

const QString kUploadFailed = QStringLiteral("Компьютер не смог выгрузить чат. Повторите загрузку");
const QString kUploadBroken = QStringLiteral("Выгрузка чата прервалась. Повторите загрузку");
const QString kTooLarge = QStringLiteral("Чат слишком большой для этого сервера");

} // namespace

// The callback and the route handlers capture `this`, so the object must live as long as the relay
// or the archive may call them.
HistoryRoutes::HistoryRoutes(RelayServer &relay)
    : _relay(relay)
    , _archive(relay, "vscode_archives", "vscode_items")
{
    // An archive let go to make room for others is loaded again when asked for.
    _archive.setDropped([this](const QString &id) {
        const auto found = _chats.find(id);
        // A queued or loading chat keeps its state, since `ownChat` would otherwise refuse the
        // rest of its upload.
        if (found != _chats.end() && found->second.state == QLatin1String("ready")) {
            found->second.state = QStringLiteral("not_loaded");
            changed(id);
        }
    });
    addUploadRoutes();
    addReadRoutes();
}

QString HistoryRoutes::conversationFor(const QString &host, const QString &thread)
{
    // The same host and thread give the same id each time, so a catalogue posted again finds its
    // chats and `workOf` can compute ids from threads. Keeping 32 hex digits leaves 128 bits of
    // the digest; another formula would cut existing records off from their threads.
    const QByteArray digest = QCryptographicHash::hash((host + QLatin1Char('|') + thread).toUtf8(),
                                                       QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(32));
}

std::optional<RelayServer::Caller> HistoryRoutes::caller(const RelayRequest &request) const
{
    return _relay.caller(request);
}

bool HistoryRoutes::reaches(const RelayRequest &request, const QString &host) const
{
    const std::optional<RelayServer::Caller> from = caller(request);
    // A request without a session reaches nothing.
    return from && _relay.reaches(*from, host);
}

void HistoryRoutes::changed(const QString &id) const
{
    _relay.changed("vscode_chats", id);
}

void HistoryRoutes::addUploadRoutes()
{
    _relay.route("POST", QStringLiteral("/api/vscode-history/catalog"),
                 [this](const RelayRequest &request) { return catalogPost(request); });
    _relay.route("GET", QStringLiteral("/api/vscode-history/work"),
                 [this](const RelayRequest &request) { return workOf(request); });
    _relay.route("POST", QStringLiteral("/api/vscode-history/([^/]+)/(begin|batch|finish|load)"),
                 [this](const RelayRequest &request) {
                     const QString id = decoded(request.capture(1));
                     const QString step = request.capture(2);
                     // Checked once for the four steps, so that a missing session answers 401;
                     // further on, `ownChat` would make it look like an unknown chat or a stale
                     // upload.
                     if (!caller(request))
                         return signInFirst();
                     if (step == QLatin1String("load"))
                         return load(request, id);
                     if (step == QLatin1String("begin"))
                         return begin(request, id);
                     return step == QLatin1String("batch") ? batch(request, id) : finish(request, id);
                 });
}

// Items are stored one by one as they are read. When a limit refuses one, those before it stay
// stored though the answer is an error; posting them again is harmless, because known threads are
// updated in place and charged for the difference alone.
RelayReply HistoryRoutes::catalogPost(const RelayRequest &request)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return signInFirst();
    const Json &body = request.json();
    const QString hostId = from->device;
    Host &host = _hosts[hostId];
    // The user and network are set while the catalogue is still empty and then kept, so that later
    // growth and shrinkage are booked to the same holders as the first charge.
    if (host.order.empty() && host.user.isEmpty()) {
        host.user = request.user;
        host.network = from->network;
    }
    Json matched = Json::array();
    for (const Json &item : jsonList(body, "items")) {
        // An item that is skipped is also missing from the answer's pairs. The size limit counts
        // the whole item as sent, not just the fields kept below.
        const QString thread = jsonString(item, "thread_id");
        if (thread.isEmpty() || thread.size() > 200 || !item.is_object() || compactJson(item).size() > 16 * 1024)
            continue;
        // A host at the limit can still update the threads it already has.
        if (!host.catalog.count(thread) && int(host.order.size()) >= kChatsPerHost)
            return RelayReply::error(507, QStringLiteral("Слишком много чатов VS Code для одного устройства"));
        const QString id = conversationFor(hostId, thread);
        Json kept = Json::object();
        // Other fields of the item are dropped, so a change in them does not count as a change of
        // the entry.
        for (const char *key : {"thread_id", "project_id", "title", "archived", "native_revision"})
            kept[key] = jsonMember(item, key);
        kept["conversation_id"] = toStd(id);
        const qint64 bytes = qint64(compactJson(kept).size());
        const qint64 before = host.bytes.count(thread) ? host.bytes[thread] : 0;
        // An entry growing from 300 to 500 bytes has to find room for 200. One shrinking from 300
        // to 250 skips the check and adds -50, so it goes through even when the budget is full.
        if (bytes > before && !_catalogBytes.fits(host.user, host.network, bytes - before))
            return RelayReply::error(507, QStringLiteral("Каталог чатов VS Code слишком большой для этого сервера"));
        _catalogBytes.add(host.user, host.network, bytes - before);
        host.bytes[thread] = bytes;
        // Must come before the lookups with `[]` below, which would create the entry and keep a
        // new thread out of `order`.
        if (!host.catalog.count(thread))
            host.order.push_back(thread);
        // For a new thread `[]` yields a null value, which differs from the object in `kept`, so
        // the first post counts as a change too.
        if (host.catalog[thread] != kept) {
            host.catalog[thread] = kept;
            _relay.changed("vscode_catalog", hostId + QLatin1Char('/') + thread);
        }
        // An existing chat is left alone: `stateOf` notices a new "native_revision" by comparing
        // it with the one archived.
        if (!_chats.count(id)) {
            Chat chat;
            chat.host = hostId;
            chat.thread = thread;
            _chats[id] = chat;
            changed(id);
        }
        Json pair = Json::object();
        pair["id"] = toStd(thread);
        pair["conversation_id"] = toStd(id);
        matched.push_back(pair);
    }
    Json answer = Json::object();
    answer["protocol"] = 1;
    answer["items"] = matched;
    return RelayReply::json(answer);
}

// What the host is asked to upload now: the chats of its own that a device asked for and
// that are not archived yet, the longest waiting first.
RelayReply HistoryRoutes::workOf(const RelayRequest &request) const
{
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return signInFirst();
    std::vector<std::pair<qint64, QString>> waiting;
    const auto host = _hosts.find(from->device);
    if (host != _hosts.end()) {
        for (const QString &thread : host->second.order) {
            const QString id = conversationFor(from->device, thread);
            const auto chat = _chats.find(id);
            // Chats already "loading" stay on the list, so a host that lost its upload midway is
            // told of the chat again and can begin anew.
            if (chat != _chats.end()
                && (chat->second.state == QLatin1String("queued") || chat->second.state == QLatin1String("loading")))
                waiting.emplace_back(chat->second.queued, id);
        }
    }
    // Pairs sort by queue time and then by id, which settles the order of chats queued in the same
    // second.
    std::sort(waiting.begin(), waiting.end());
    Json items = Json::array();
    for (const auto &[queued, id] : waiting) {
        // Cut after sorting, so that the chats left out are those that have waited least.
        if (int(items.size()) >= kWorkItems)
            break;
        const Chat &chat = _chats.at(id);
        Json item = Json::object();
        item["conversation_id"] = toStd(id);
        item["generation"] = chat.requested;
        item["thread_id"] = toStd(chat.thread);
        items.push_back(item);
    }
    Json answer = Json::object();
    answer["protocol"] = 1;
    answer["items"] = items;
    return RelayReply::json(answer);
}

// A device of the chat's network asks for the whole chat: unless it is archived and
// current (or already on its way), it goes on its host's work list under a new generation.
RelayReply HistoryRoutes::load(const RelayRequest &request, const QString &id)
{
    const auto found = _chats.find(id);
    if (found == _chats.end() || !reaches(request, found->second.host))
        return unknownChat();
    Chat &chat = found->second;
    const bool force = jsonMember(request.json(), "force") == Json(true);
    // Taken through `stateOf`, so a stale chat does not pass for "ready" and is queued again.
    const QString state = stateOf(id, chat);
    const bool underway = state == QLatin1String("queued") || state == QLatin1String("loading");
    // A forced load of a chat underway raises the generation but keeps its state and place in the
    // queue. If an upload for generation 3 is running, `requested` becomes 4, and `finish` sees 3
    // < 4 and queues the chat once more.
    if (force || (!underway && state != QLatin1String("ready"))) {
        ++chat.requested;
        chat.error.clear();
        if (!underway) {
            chat.state = QStringLiteral("queued");
            chat.queued = QDateTime::currentSecsSinceEpoch();
        }
        changed(id);
    }
    Json answer = Json::object();
    answer["conversation_id"] = toStd(id);
    answer["history_state"] = toStd(stateOf(id, chat));
    answer["generation"] = chat.requested;
    return RelayReply::json(answer);
}

// The chat when it belongs to the calling host and waits for an upload or is in one, else null
// without saying which condition failed. The pointer goes into `_chats`, a std::map, and stays
// valid while other chats are added.
HistoryRoutes::Chat *HistoryRoutes::ownChat(const RelayRequest &request, const QString &id)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    const auto found = _chats.find(id);
    if (!from || found == _chats.end() || found->second.host != from->device)
        return nullptr;
    const QString state = found->second.state;
    return state == QLatin1String("queued") || state == QLatin1String("loading") ? &found->second : nullptr;
}

void HistoryRoutes::endUpload(const QString &id)
{
    const auto found = _uploads.find(id);
    if (found == _uploads.end())
        return;
    // The bytes go back to the user and network noted in `begin`, the same ones `batch` charged.
    // Without an upload this does nothing, and afterwards any reference to the erased entry is
    // dead.
    _stagedBytes.give(found->second.user, found->second.network, found->second.bytes);
    _uploads.erase(found);
}

RelayReply HistoryRoutes::begin(const RelayRequest &request, const QString &id)
{
    Chat *chat = ownChat(request, id);
    if (!chat)
        return unknownChat();
    // Has a value here, since `ownChat` returns null without a caller.
    const std::optional<RelayServer::Caller> from = caller(request);
    const Json generation = jsonMember(request.json(), "generation");
    // Beginning again gives back what the earlier attempt had staged, and its "upload_id" stops
    // matching, so its late batches are answered as stale.
    endUpload(id);
    Upload upload;
    upload.id = RelayIdMaker::make("upload-");
    // The host returns the generation `workOf` gave it; without one, the upload counts for the
    // latest request.
    upload.generation = generation.is_number_integer() ? generation.get<qint64>() : chat->requested;
    upload.user = request.user;
    upload.network = from->network;
    _uploads[id] = upload;
    if (chat->state != QLatin1String("loading")) {
        chat->state = QStringLiteral("loading");
        changed(id);
    }
    Json answer = Json::object();
    answer["generation"] = upload.generation;
    answer["upload_id"] = upload.id;
    return RelayReply::json(answer);
}

// A batch continues its list exactly where the last one ended.
RelayReply HistoryRoutes::batch(const RelayRequest &request, const QString &id)
{
    const auto found = _uploads.find(id);
    const Json &body = request.json();
    if (!ownChat(request, id) || found == _uploads.end() || jsonMember(body, "upload_id") != Json(found->second.id))
        return staleUpload();
    Upload &upload = found->second;
    const bool pending = jsonMember(body, "pending") == Json(true);
    // Finished and pending messages are counted apart, each list with offsets of its own.
    std::vector<Json> &list = pending ? upload.pending : upload.finished;
    const Json offset = jsonMember(body, "offset");
    const Json messages = jsonList(body, "messages");
    // After a first batch of 40 the next offset must be 40. Sending the first again with offset 0
    // is refused with 422, but the upload stays and can go on from 40.
    const bool valid = offset.is_number_integer() && offset.get<qint64>() == qint64(list.size()) && messages.size() <= 40
        && std::all_of(messages.begin(), messages.end(), [](const Json &each) { return MessageArchive::validMessage(each); });
    if (!valid)
        return RelayReply::error(422, QStringLiteral("Некорректная часть чата"));
    const qint64 bytes = qint64(compactJson(messages).size());
    // Charged before the messages are kept. A refusal ends the whole upload and frees its earlier
    // batches too, so the host has to begin again.
    if (!_stagedBytes.take(upload.user, upload.network, bytes)) {
        endUpload(id);
        return RelayReply::error(507, kTooLarge);
    }
    // Must grow by exactly what was taken, because `endUpload` gives back this sum.
    upload.bytes += bytes;
    for (const Json &message : messages)
        list.push_back(message);
    return RelayReply::json(Json::object());
}

RelayReply HistoryRoutes::finish(const RelayRequest &request, const QString &id)
{
    const auto found = _uploads.find(id);
    const Json &body = request.json();
    Chat *chat = ownChat(request, id);
    if (!chat || found == _uploads.end() || jsonMember(body, "upload_id") != Json(found->second.id))
        return staleUpload();
    // Copied because `endUpload` erases the entry. Ending it here frees the staged bytes on every
    // way out below.
    const Upload upload = found->second;
    endUpload(id);
    // Puts the chat in "error" with a reason that `view` shows to readers. A failure the host
    // reports itself is answered with 200, as its message was understood.
    const auto failed = [&](const QString &why, int status) {
        chat->state = QStringLiteral("error");
        chat->error = why;
        changed(id);
        return status == 200 ? RelayReply::json(Json::object()) : RelayReply::error(status, why);
    };
    if (jsonMember(body, "failed") == Json(true))
        return failed(kUploadFailed, 200);
    const Json expected = jsonMember(body, "expected");
    // The host states how many messages it sent in both lists: 50 finished and 3 pending need 53.
    // Any other number means that the parts do not add up, and nothing is archived.
    if (!expected.is_number_integer() || expected.get<qint64>() != qint64(upload.finished.size() + upload.pending.size()))
        return failed(kUploadBroken, 422);
    // The archive takes one list, so pending messages go after the finished ones and carry a mark.
    std::vector<Json> messages = upload.finished;
    for (Json message : upload.pending) {
        message["pending"] = true;
        messages.push_back(std::move(message));
    }
    if (!_archive.replace(id, MessageArchive::Owner{upload.network, upload.user}, messages))
        return failed(kTooLarge, 507);
    const auto host = _hosts.find(chat->host);
    // Without a host the iterator is a mere placeholder; `listed` tests the host first, so it is
    // neither compared nor read.
    const auto item = host == _hosts.end() ? std::map<QString, Json>::const_iterator() : host->second.catalog.find(chat->thread);
    const bool listed = host != _hosts.end() && item != host->second.catalog.end();
    // Kept for `stateOf`: once the catalogue entry moves from "r1" to "r2", the chat reads as
    // stale.
    chat->revision = listed ? jsonString(item->second, "native_revision") : QString();
    chat->hasPending = !upload.pending.empty();
    // Goes up with each archived upload, so a reader that polls can tell that the messages were
    // replaced.
    ++chat->pendingRevision;
    chat->error.clear();
    // A load asked for while this upload ran is uploaded again.
    chat->state = upload.generation >= chat->requested ? QStringLiteral("ready") : QStringLiteral("queued");
    changed(id);
    return RelayReply::json(Json::object());
}

// An archived chat whose catalogue entry changed since is stale.
QString HistoryRoutes::stateOf(const QString &id, const Chat &chat) const
{
    // Other states pass unchanged, so an upload underway or a failure is not hidden by "stale". A
    // ready chat whose host or entry is not in the catalogue stays "ready".
    if (chat.state != QLatin1String("ready"))
        return chat.state;
    const auto host = _hosts.find(chat.host);
    if (host == _hosts.end())
        return chat.state;
    const auto item = host->second.catalog.find(chat.thread);
    if (item != host->second.catalog.end() && jsonString(item->second, "native_revision") != chat.revision)
        return QStringLiteral("stale");
    return chat.state;
}

RelayReply HistoryRoutes::catalogPageOf(const RelayRequest &request) const
{
    const QString device = request.query.queryItemValue(QStringLiteral("host_id"), QUrl::FullyDecoded);
    const auto host = _hosts.find(device);
    // A host the caller reaches but that has posted no catalogue gets an empty page, not a 404.
    if (!reaches(request, device))
        return unknownHost();
    // A missing or unreadable cursor gives 0 and a negative one is raised to 0, so both start at
    // the first page.
    const int start = std::max(0, request.query.queryItemValue(QStringLiteral("cursor")).toInt());
    const int count = host == _hosts.end() ? 0 : int(host->second.order.size());
    Json items = Json::array();
    int index = start;
    for (; index < count && index < start + kCatalogPage; ++index) {
        // `at` finds each thread, because `catalogPost` puts it in `order` and `catalog` together.
        // New threads are appended, so a cursor, being an index into `order`, keeps its place
        // between pages.
        const Json &item = host->second.catalog.at(host->second.order[std::size_t(index)]);
        Json chat = Json::object();
        chat["id"] = jsonMember(item, "thread_id");
        chat["vscode_id"] = jsonMember(item, "thread_id");
        chat["name"] = jsonMember(item, "title");
        chat["archived"] = jsonMember(item, "archived") == Json(true);
        chat["updated_at"] = jsonMember(item, "native_revision");
        chat["conversation_id"] = jsonMember(item, "conversation_id");
        items.push_back(chat);
    }
    Json answer = Json::object();
    answer["protocol"] = 1;
    answer["items"] = items;
    // Null tells the reader that this was the last page.
    answer["next_cursor"] = index < count ? Json(std::to_string(index)) : Json(nullptr);
    return RelayReply::json(answer);
}

RelayReply HistoryRoutes::resolve(const RelayRequest &request) const
{
    const QString device = request.query.queryItemValue(QStringLiteral("host_id"), QUrl::FullyDecoded);
    const QString thread = request.query.queryItemValue(QStringLiteral("thread_id"), QUrl::FullyDecoded);
    const auto host = _hosts.find(device);
    // An unreachable host, one without a catalogue and an unlisted thread get the same answer.
    if (!reaches(request, device) || host == _hosts.end() || !host->second.catalog.count(thread))
        return RelayReply::error(404, QStringLiteral("Чат ещё не загружен"));
    Json answer = Json::object();
    answer["thread_id"] = toStd(thread);
    answer["host_id"] = toStd(device);
    answer["conversation_id"] = jsonMember(host->second.catalog.at(thread), "conversation_id");
    return RelayReply::json(answer);
}

// A chat's record as its reader polls it: where its upload stands and how its archive
// pages; the archive alone holds its messages.
RelayReply HistoryRoutes::view(const RelayRequest &request) const
{
    const QString id = decoded(request.capture(1));
    const auto found = _chats.find(id);
    // An id with no chat here is passed on, while a known chat out of the caller's reach is
    // refused with 404.
    if (found == _chats.end())
        return RelayReply::pass();
    const Chat &chat = found->second;
    if (!reaches(request, chat.host))
        return RelayReply::error(404, QStringLiteral("Разговор не найден"));
    const QString state = stateOf(id, chat);
    Json answer = Json::object();
    answer["conversation_id"] = toStd(id);
    answer["host_id"] = toStd(chat.host);
    answer["thread_id"] = toStd(chat.thread);
    answer["history_paging"] = "before-v1";
    answer["history_state"] = toStd(state);
    answer["history_total"] = _archive.total(id);
    answer["history_mutable"] = true;
    // `hasPending` outlives an archive that was dropped, so it counts only while the archive is
    // there.
    answer["history_has_pending"] = _archive.has(id) && chat.hasPending;
    answer["history_pending_revision"] = std::to_string(chat.pendingRevision);
    answer["cached_history"] = true;
    answer["messages"] = Json::array();
    if (state == QLatin1String("error") && !chat.error.isEmpty())
        answer["history_error"] = toStd(chat.error);
    return RelayReply::json(answer);
}

RelayReply HistoryRoutes::page(const RelayRequest &request) const
{
    const QString id = decoded(request.capture(1));
    const auto found = _chats.find(id);
    // Unlike `view`, this refuses an unknown id itself.
    if (found == _chats.end() || !reaches(request, found->second.host))
        return RelayReply::error(404, QStringLiteral("Разговор не найден"));
    return RelayReply::json(_archive.page(id, request.query));
}

void HistoryRoutes::addReadRoutes()
{
    _relay.route("GET", QStringLiteral("/api/vscode-history/catalog"),
                 [this](const RelayRequest &request) { return catalogPageOf(request); });
    _relay.route("GET", QStringLiteral("/api/vscode-history/resolve"),
                 [this](const RelayRequest &request) { return resolve(request); });
    _relay.route("GET", QStringLiteral("/api/conversations/([^/]+)"),
                 [this](const RelayRequest &request) { return view(request); });
    _relay.route("GET", QStringLiteral("/api/conversations/([^/]+)/messages"),
                 [this](const RelayRequest &request) { return page(request); });
}

} // namespace tessary::localrelay
