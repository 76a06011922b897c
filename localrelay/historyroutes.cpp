#include "localrelay/historyroutes.h"

#include "localrelay/archivepages.h"
#include "localrelay/authroutes.h"

#include <QCryptographicHash>
#include <QUrl>

namespace tessary::localrelay {
namespace {

QString decoded(const QString &segment)
{
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

} // namespace

HistoryRoutes::HistoryRoutes(RelayServer &relay, const AuthRoutes *auth)
    : _relay(relay)
    , _auth(auth)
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

QString HistoryRoutes::deviceOf(const RelayRequest &request) const
{
    if (!_auth)
        return QString();
    const auto session = _auth->sessions().find(request.bearer());
    return session == _auth->sessions().end() ? QString() : jsonString(session->second, "device_id");
}

std::vector<Json> HistoryRoutes::uploadsOf(const char *step) const
{
    std::vector<Json> found;
    for (const Json &upload : uploads) {
        if (upload["step"] == step)
            found.push_back(upload);
    }
    return found;
}

void HistoryRoutes::archiveChat(const QString &thread, const Json &messages, const QString &state)
{
    const QString id = conversationFor(hostId, thread);
    if (!catalog.count(thread)) {
        Json item = Json::object();
        item["thread_id"] = toStd(thread);
        item["conversation_id"] = toStd(id);
        catalog[thread] = item;
        catalogOrder.push_back(thread);
    }
    std::vector<Json> &items = archives[id];
    items.clear();
    for (const Json &message : messages) {
        Json item = message;
        item["sequence"] = qint64(items.size()) + 1;
        items.push_back(item);
    }
    Json view = Json::object();
    view["conversation_id"] = toStd(id);
    view["host_id"] = toStd(hostId);
    view["thread_id"] = toStd(thread);
    view["history_paging"] = "before-v1";
    view["history_total"] = qint64(items.size());
    view["history_state"] = toStd(state);
    view["history_mutable"] = true;
    view["cached_history"] = true;
    view["messages"] = Json::array();
    _relay.state().conversations[id] = view;
}

Json *HistoryRoutes::conversation(const QString &id)
{
    const auto found = _relay.state().conversations.find(id);
    return found == _relay.state().conversations.end() ? nullptr : &found->second;
}

void HistoryRoutes::addUploadRoutes()
{
    _relay.route("POST", QStringLiteral("/api/conversations/archive"), [this](const RelayRequest &request) {
        archivePosts.push_back(request.json());
        Json answer = Json::object();
        answer["id"] = "archive-" + std::to_string(++_archived);
        return RelayReply::json(answer);
    });
    _relay.route("POST", QStringLiteral("/api/vscode-history/catalog"), [this](const RelayRequest &request) {
        const Json body = request.json();
        catalogPosts.push_back(body);
        // This relay keeps one host's chats: the computer that first uploads them.
        const QString device = deviceOf(request);
        if (!device.isEmpty() && catalog.empty())
            hostId = device;
        Json matched = Json::array();
        for (const Json &item : jsonMember(body, "items")) {
            const QString thread = jsonString(item, "thread_id");
            Json kept = item;
            kept["conversation_id"] = toStd(conversationFor(hostId, thread));
            if (!catalog.count(thread))
                catalogOrder.push_back(thread);
            catalog[thread] = kept;
            Json pair = Json::object();
            pair["id"] = toStd(thread);
            pair["conversation_id"] = kept["conversation_id"];
            matched.push_back(pair);
        }
        Json answer = Json::object();
        answer["protocol"] = catalogProtocol;
        answer["items"] = matched;
        return RelayReply::json(answer);
    });
    _relay.route("GET", QStringLiteral("/api/vscode-history/work"), [this](const RelayRequest &) {
        Json answer = Json::object();
        answer["protocol"] = workProtocol;
        answer["items"] = work;
        return RelayReply::json(answer);
    });
    _relay.route("POST", QStringLiteral("/api/vscode-history/([^/]+)/(begin|batch|finish|load)"),
                 [this](const RelayRequest &request) { return uploadStep(request); });
}

RelayReply HistoryRoutes::uploadStep(const RelayRequest &request)
{
    const QString conversation = decoded(request.capture(1));
    const QString step = request.capture(2);
    const Json body = request.json();
    Json record = Json::object();
    record["step"] = toStd(step);
    record["conversation"] = toStd(conversation);
    record["body"] = body;
    uploads.push_back(record);
    if (step == QLatin1String("begin")) {
        _staged[conversation].clear();
        Json answer = Json::object();
        answer["generation"] = jsonMember(body, "generation");
        answer["upload_id"] = "upload-" + std::to_string(++_begun);
        return RelayReply::json(answer);
    }
    if (step == QLatin1String("batch")) {
        for (const Json &message : jsonMember(body, "messages"))
            _staged[conversation].push_back(message);
        return RelayReply::json(Json::object());
    }
    if (step == QLatin1String("finish") && jsonMember(body, "failed") != Json(true)) {
        QString thread;
        for (const auto &[id, item] : catalog) {
            if (jsonMember(item, "conversation_id") == Json(toStd(conversation)))
                thread = id;
        }
        archiveChat(thread, Json(_staged[conversation]));
        Json left = Json::array();
        for (const Json &item : work) {
            if (jsonMember(item, "conversation_id") != Json(toStd(conversation)))
                left.push_back(item);
        }
        work = left;
    }
    return RelayReply::json(Json::object());
}

RelayReply HistoryRoutes::catalogPageOf(const RelayRequest &request) const
{
    if (request.query.queryItemValue(QStringLiteral("host_id")) != hostId) {
        if (deviceOf(request).isEmpty())
            return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
        // A device that has uploaded nothing yet has no chats here: an empty catalogue,
        // not a failure.
        Json empty = Json::object();
        empty["protocol"] = catalogProtocol;
        empty["items"] = Json::array();
        empty["next_cursor"] = nullptr;
        return RelayReply::json(empty);
    }
    const int start = request.query.queryItemValue(QStringLiteral("cursor")).toInt();
    Json items = Json::array();
    int index = start;
    for (; index < int(catalogOrder.size()) && index < start + catalogPage; ++index) {
        const Json &item = catalog.at(catalogOrder[std::size_t(index)]);
        Json chat = Json::object();
        chat["id"] = item["thread_id"];
        chat["vscode_id"] = item["thread_id"];
        chat["name"] = jsonMember(item, "title");
        chat["archived"] = jsonMember(item, "archived") == Json(true);
        chat["updated_at"] = jsonMember(item, "native_revision");
        chat["conversation_id"] = item["conversation_id"];
        items.push_back(chat);
    }
    Json answer = Json::object();
    answer["protocol"] = catalogProtocol;
    answer["items"] = items;
    answer["next_cursor"] = index < int(catalogOrder.size()) ? Json(std::to_string(index)) : Json(nullptr);
    return RelayReply::json(answer);
}

void HistoryRoutes::addReadRoutes()
{
    _relay.route("GET", QStringLiteral("/api/vscode-history/catalog"),
                 [this](const RelayRequest &request) { return catalogPageOf(request); });
    _relay.route("GET", QStringLiteral("/api/vscode-history/resolve"), [this](const RelayRequest &request) {
        const QString host = request.query.queryItemValue(QStringLiteral("host_id"), QUrl::FullyDecoded);
        const QString thread = request.query.queryItemValue(QStringLiteral("thread_id"), QUrl::FullyDecoded);
        if (host != hostId || !catalog.count(thread))
            return RelayReply::error(404, QStringLiteral("Чат ещё не загружен"));
        Json answer = Json::object();
        answer["thread_id"] = toStd(thread);
        answer["host_id"] = toStd(host);
        answer["conversation_id"] = catalog.at(thread)["conversation_id"];
        return RelayReply::json(answer);
    });
    _relay.route("GET", QStringLiteral("/api/conversations/([^/]+)/messages"), [this](const RelayRequest &request) {
        const QString id = decoded(request.capture(1));
        if (!archives.count(id))
            return RelayReply::error(404, QStringLiteral("Разговор не найден"));
        return RelayReply::json(archivePage(id, archives[id], request.query));
    });
}

} // namespace tessary::localrelay
