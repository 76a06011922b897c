#include "localrelay/historyroutes.h"

#include "localrelay/archivepages.h"
#include "localrelay/relayidmaker.h"

#include <QCryptographicHash>
#include <QUrl>

namespace tessary::localrelay {
namespace {

QString decoded(const QString &segment)
{
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

RelayReply unknownHost()
{
    return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
}

} // namespace

HistoryRoutes::HistoryRoutes(RelayServer &relay)
    : _relay(relay)
{
    addUploadRoutes();
    addReadRoutes();
}

QString HistoryRoutes::conversationFor(const QString &host, const QString &thread)
{
    const QByteArray digest = QCryptographicHash::hash((host + QLatin1Char('|') + thread).toUtf8(),
                                                       QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(32));
}

HistoryRoutes::HostRef HistoryRoutes::hostOf(const QString &device)
{
    if (device == hostId)
        return HostRef{device, catalog, catalogOrder, work, _sharedStaged};
    Host &host = _hosts[device];
    return HostRef{device, host.catalog, host.catalogOrder, host.work, host.staged, &host.threads};
}

std::optional<QString> HistoryRoutes::uploader(const RelayRequest &request) const
{
    const std::optional<RelayServer::Caller> from = _relay.caller(request);
    if (!from)
        return std::nullopt;
    return from->device;
}

bool HistoryRoutes::reaches(const RelayRequest &request, const QString &host) const
{
    const std::optional<RelayServer::Caller> from = _relay.caller(request);
    return from && _relay.reaches(*from, host);
}

void HistoryRoutes::archiveChat(const QString &thread, const Json &messages, const QString &state)
{
    archive(hostOf(hostId), thread, messages, state);
}

void HistoryRoutes::archive(HostRef host, const QString &thread, const Json &messages, const QString &state)
{
    const QString id = conversationFor(host.id, thread);
    if (!host.catalog.count(thread)) {
        Json item = Json::object();
        item["thread_id"] = toStd(thread);
        item["conversation_id"] = toStd(id);
        catalogue(host, thread, item);
    }
    std::vector<Json> &items = archives[id];
    items.clear();
    qint64 bytes = 0;
    for (const Json &message : messages) {
        Json item = message;
        item["sequence"] = qint64(items.size()) + 1;
        bytes += qint64(compactJson(item).size());
        items.push_back(item);
    }
    keepArchived(id, Archived{host.id, bytes, ++_archiveOrder});
    Json view = Json::object();
    view["conversation_id"] = toStd(id);
    view["host_id"] = toStd(host.id);
    view["thread_id"] = toStd(thread);
    view["history_paging"] = "before-v1";
    view["history_total"] = qint64(items.size());
    view["history_state"] = toStd(state);
    view["history_mutable"] = true;
    view["cached_history"] = true;
    view["messages"] = Json::array();
    _relay.state().conversations[id] = view;
    keepWithinBudget(host.id);
}

void HistoryRoutes::catalogue(HostRef &host, const QString &thread, Json item)
{
    if (!host.catalog.count(thread))
        host.catalogOrder.push_back(thread);
    if (host.threads)
        (*host.threads)[jsonString(item, "conversation_id")] = thread;
    host.catalog[thread] = std::move(item);
}

QString HistoryRoutes::threadOf(const HostRef &host, const QString &conversation)
{
    const auto matches = [&](const QString &thread) {
        const auto item = host.catalog.find(thread);
        return item != host.catalog.end() && jsonMember(item->second, "conversation_id") == Json(toStd(conversation));
    };
    if (host.threads) {
        const auto found = host.threads->find(conversation);
        return found != host.threads->end() && matches(found->second) ? found->second : QString();
    }
    for (const auto &[thread, item] : host.catalog) {
        if (matches(thread))
            return thread;
    }
    return QString();
}

void HistoryRoutes::keepArchived(const QString &id, const Archived &archived)
{
    forgetArchived(id);
    _archivedChats[id] = archived;
    _archivedBytes[archived.host] += archived.bytes;
    _archivedOrder[archived.host][archived.order] = id;
    _archivedTotal += archived.bytes;
}

void HistoryRoutes::forgetArchived(const QString &id)
{
    const auto found = _archivedChats.find(id);
    if (found == _archivedChats.end())
        return;
    const Archived &archived = found->second;
    _archivedTotal -= archived.bytes;
    if ((_archivedBytes[archived.host] -= archived.bytes) <= 0)
        _archivedBytes.erase(archived.host);
    std::map<quint64, QString> &order = _archivedOrder[archived.host];
    order.erase(archived.order);
    if (order.empty())
        _archivedOrder.erase(archived.host);
    _archivedChats.erase(found);
}

bool HistoryRoutes::dropOldestOf(const QString &host)
{
    const auto order = _archivedOrder.find(host);
    if (order == _archivedOrder.end() || order->second.empty())
        return false;
    const QString id = order->second.begin()->second;
    archives.erase(id);
    _relay.state().conversations.erase(id);
    forgetArchived(id);
    return true;
}

// The host past its share gives up its oldest archived chat first; when all hosts
// together hold too much, the one that holds most does.
void HistoryRoutes::keepWithinBudget(const QString &host)
{
    const auto bytesOf = [this](const QString &each) {
        const auto found = _archivedBytes.find(each);
        return found == _archivedBytes.end() ? 0 : found->second;
    };
    while (bytesOf(host) > archivedBytesPerHost && dropOldestOf(host)) {
    }
    while (_archivedTotal > archivedBytesInAll && !_archivedBytes.empty()) {
        const auto largest = std::max_element(_archivedBytes.begin(), _archivedBytes.end(),
                                              [](const auto &a, const auto &b) { return a.second < b.second; });
        if (!dropOldestOf(largest->first))
            break;
    }
}

Json *HistoryRoutes::conversation(const QString &id)
{
    const auto found = _relay.state().conversations.find(id);
    return found == _relay.state().conversations.end() ? nullptr : &found->second;
}

void HistoryRoutes::addUploadRoutes()
{
    _relay.route("POST", QStringLiteral("/api/conversations/archive"), [this](const RelayRequest &request) {
        if (!uploader(request))
            return RelayReply::error(401, QStringLiteral("Войдите снова"));
        Json answer = Json::object();
        answer["id"] = RelayIdMaker::make("archive-");
        return RelayReply::json(answer);
    });
    _relay.route("POST", QStringLiteral("/api/vscode-history/catalog"),
                 [this](const RelayRequest &request) { return catalogPost(request); });
    _relay.route("GET", QStringLiteral("/api/vscode-history/work"), [this](const RelayRequest &request) {
        const std::optional<QString> device = uploader(request);
        if (!device)
            return RelayReply::error(401, QStringLiteral("Войдите снова"));
        Json answer = Json::object();
        answer["protocol"] = workProtocol;
        answer["items"] = hostOf(*device).work;
        return RelayReply::json(answer);
    });
    _relay.route("POST", QStringLiteral("/api/vscode-history/([^/]+)/(begin|batch|finish|load)"),
                 [this](const RelayRequest &request) { return uploadStep(request); });
}

RelayReply HistoryRoutes::catalogPost(const RelayRequest &request)
{
    const std::optional<QString> device = uploader(request);
    if (!device)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    const Json body = request.json();
    HostRef host = hostOf(*device);
    if (!_catalogShares.count(host.id)) {
        const std::optional<RelayServer::Caller> from = _relay.caller(request);
        _catalogShares[host.id] = CatalogShare{request.user, from ? from->network : QString(), {}};
    }
    CatalogShare &share = _catalogShares[host.id];
    Json matched = Json::array();
    for (const Json &item : jsonList(body, "items")) {
        const QString thread = jsonString(item, "thread_id");
        if (thread.isEmpty() || thread.size() > 200 || !item.is_object() || compactJson(item).size() > 16 * 1024)
            continue;
        if (!host.catalog.count(thread) && int(host.catalogOrder.size()) >= kChatsPerHost)
            return RelayReply::error(507, QStringLiteral("Слишком много чатов VS Code для одного устройства"));
        Json kept = item;
        kept["conversation_id"] = toStd(conversationFor(host.id, thread));
        const qint64 bytes = qint64(compactJson(kept).size());
        const qint64 before = share.items.count(thread) ? share.items[thread] : 0;
        if (bytes > before && !_catalogBytes.fits(share.user, share.network, bytes - before))
            return RelayReply::error(507, QStringLiteral("Каталог чатов VS Code слишком большой для этого сервера"));
        _catalogBytes.add(share.user, share.network, bytes - before);
        share.items[thread] = bytes;
        catalogue(host, thread, kept);
        Json pair = Json::object();
        pair["id"] = toStd(thread);
        pair["conversation_id"] = kept["conversation_id"];
        matched.push_back(pair);
    }
    Json answer = Json::object();
    answer["protocol"] = catalogProtocol;
    answer["items"] = matched;
    return RelayReply::json(answer);
}

RelayReply HistoryRoutes::uploadStep(const RelayRequest &request)
{
    const std::optional<QString> device = uploader(request);
    if (!device)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    HostRef host = hostOf(*device);
    const QString conversation = decoded(request.capture(1));
    const QString step = request.capture(2);
    const Json body = request.json();
    // A host uploads only the chats of its own catalogue or work list.
    const QString thread = threadOf(host, conversation);
    const bool listed = std::any_of(host.work.begin(), host.work.end(), [&conversation](const Json &item) {
        return jsonMember(item, "conversation_id") == Json(toStd(conversation));
    });
    if (thread.isEmpty() && !listed && host.id != hostId)
        return RelayReply::error(404, QStringLiteral("Чат не найден"));
    std::vector<Json> &staged = _staged[conversation];
    const auto forget = [&] {
        for (const Json &message : staged)
            host.staged -= qint64(compactJson(message).size());
        staged.clear();
    };
    if (step == QLatin1String("begin")) {
        forget();
        Json answer = Json::object();
        answer["generation"] = jsonMember(body, "generation");
        answer["upload_id"] = RelayIdMaker::make("upload-");
        return RelayReply::json(answer);
    }
    if (step == QLatin1String("batch")) {
        for (const Json &message : jsonList(body, "messages")) {
            const qint64 size = qint64(compactJson(message).size());
            if (host.staged + size > kStagedBytesPerHost) {
                forget();
                return RelayReply::error(507, QStringLiteral("Чат слишком большой для этого сервера"));
            }
            host.staged += size;
            staged.push_back(message);
        }
        return RelayReply::json(Json::object());
    }
    if (step == QLatin1String("finish") && jsonMember(body, "failed") != Json(true)) {
        archive(host, thread, Json(staged), QStringLiteral("ready"));
        forget();
        Json left = Json::array();
        for (const Json &item : host.work) {
            if (jsonMember(item, "conversation_id") != Json(toStd(conversation)))
                left.push_back(item);
        }
        host.work = left;
    } else if (step == QLatin1String("finish")) {
        forget();
    }
    return RelayReply::json(Json::object());
}

RelayReply HistoryRoutes::catalogPageOf(const RelayRequest &request)
{
    const QString device = request.query.queryItemValue(QStringLiteral("host_id"));
    if (!reaches(request, device) || (device != hostId && !_hosts.count(device)))
        return unknownHost();
    HostRef host = hostOf(device);
    const int start = std::max(0, request.query.queryItemValue(QStringLiteral("cursor")).toInt());
    Json items = Json::array();
    int index = start;
    for (; index < int(host.catalogOrder.size()) && index < start + catalogPage; ++index) {
        const Json &item = host.catalog.at(host.catalogOrder[std::size_t(index)]);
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
    answer["protocol"] = catalogProtocol;
    answer["items"] = items;
    answer["next_cursor"] = index < int(host.catalogOrder.size()) ? Json(std::to_string(index)) : Json(nullptr);
    return RelayReply::json(answer);
}

void HistoryRoutes::addReadRoutes()
{
    _relay.route("GET", QStringLiteral("/api/vscode-history/catalog"),
                 [this](const RelayRequest &request) { return catalogPageOf(request); });
    _relay.route("GET", QStringLiteral("/api/vscode-history/resolve"), [this](const RelayRequest &request) {
        const QString device = request.query.queryItemValue(QStringLiteral("host_id"), QUrl::FullyDecoded);
        const QString thread = request.query.queryItemValue(QStringLiteral("thread_id"), QUrl::FullyDecoded);
        if (!reaches(request, device) || (device != hostId && !_hosts.count(device)))
            return RelayReply::error(404, QStringLiteral("Чат ещё не загружен"));
        HostRef host = hostOf(device);
        if (!host.catalog.count(thread))
            return RelayReply::error(404, QStringLiteral("Чат ещё не загружен"));
        Json answer = Json::object();
        answer["thread_id"] = toStd(thread);
        answer["host_id"] = toStd(device);
        answer["conversation_id"] = jsonMember(host.catalog.at(thread), "conversation_id");
        return RelayReply::json(answer);
    });
    _relay.route("GET", QStringLiteral("/api/conversations/([^/]+)/messages"), [this](const RelayRequest &request) {
        const QString id = decoded(request.capture(1));
        const Json *view = conversation(id);
        if (!archives.count(id) || !reaches(request, view ? jsonString(*view, "host_id") : hostId))
            return RelayReply::error(404, QStringLiteral("Разговор не найден"));
        return RelayReply::json(archivePage(id, archives[id], request.query));
    });
}

} // namespace tessary::localrelay
