// The file-transfer family (announce, upload, download, receipt, list, delete) and the
// dictations that ride on transfers of kind "dictation" (list, claim, result, state).
#include "localrelay/relayserver.h"

#include "common/crypto.h"
#include "localrelay/relaylater.h"

#include <QDateTime>
#include <QRegularExpression>

namespace tessary::localrelay {
namespace {

// This is 25 * 1024 * 1024 bytes. An announced size may equal it but not pass it, and as an upload
// must be exactly as long as announced, it bounds the content too.
const qint64 maxTransfer = 26214400;

// Lowercase digits only: the digest is later compared as plain text, so one spelling has to hold
// throughout.
bool isHex(const Json &value, int length)
{
    static const QRegularExpression hex(QStringLiteral("^[a-f0-9]+$"));
    if (!value.is_string())
        return false;
    const QString text = fromStd(value.get<std::string>());
    return text.size() == length && hex.match(text).hasMatch();
}

QString newTransferId()
{
    // Twenty random bytes give forty lowercase hex digits, the form the routes' `[a-f0-9]{40}`
    // patterns take. A change of length here has to be made in those patterns too, or no request
    // would find its transfer.
    return QString::fromLatin1(crypto::secureRandom(20).toHex());
}

} // namespace

// Builds the item from defaults that describe `content`, then lets every member of `fields`
// replace them. An announcement comes with empty content, so its size, sha256 and "uploading"
// state come from `fields`. The transfer gets its host's network and no user here; the announce
// route sets both afterwards.
Json RelayServer::makeTransfer(const QString &name, const QByteArray &content, const Json &fields)
{
    Json item = Json::object();
    item["id"] = toStd(newTransferId());
    // Whose it is first, as the relay has always listed it.
    for (const char *key : {"host_id", "sender"}) {
        if (fields.contains(key))
            item[key] = fields[key];
    }
    item["direction"] = "to_host";
    item["name"] = toStd(name);
    item["size"] = content.size();
    item["sha256"] = toStd(resourceHash(content));
    item["state"] = "ready";
    for (const auto &[key, value] : fields.items())
        item[key] = value;
    // The id is read back after `fields` was applied, so the map's key and the listed id agree
    // even where `fields` brought an id of its own.
    const QString id = fromStd(item["id"].get<std::string>());
    Transfer transfer{item, content, networkOfDevice(jsonString(item, "host_id")), QDateTime::currentSecsSinceEpoch(), QString()};
    _state.transfers[id] = std::move(transfer);
    _state.transferOrder.push_back(id);
    changed("transfers", id);
    // An announcement has no bytes yet; its content is reported as changed by the upload instead.
    if (!content.isEmpty())
        changed("transfer_contents", id);
    return item;
}

// Transfers live a day at most; the order list keeps only the ids still held.
void RelayServer::pruneTransfers()
{
    const qint64 oldest = QDateTime::currentSecsSinceEpoch() - kTransferLife;
    std::erase_if(_state.transfers, [&](const auto &entry) {
        // A transfer created exactly at the cutoff second stays for now.
        if (entry.second.created >= oldest)
            return false;
        // A dictation shares its transfer's id and has no lifetime of its own, so it goes in the
        // same step.
        _state.dictations.erase(entry.first);
        changed("transfers", entry.first);
        changed("transfer_contents", entry.first);
        return true;
    });
    // This comes after the erasing above, since it keeps an id by whether the map still has it.
    std::erase_if(_state.transferOrder, [this](const QString &id) { return !_state.transfers.count(id); });
}

namespace {

// Who may touch a transfer: a device of its network (files go both ways between a
// computer and the network's other devices), and for some steps only its sender or the
// computer it is listed for.
enum class Party
{
    Network,
    Sender,
    Host
};

// The network check comes before the role, so a sender or host that is now in another network is
// refused. An empty network matches nothing, or two devices without a network would count as
// sharing one.
bool party(const RelayServer::Caller &caller, const RelayServer::Transfer &transfer, Party who)
{
    if (caller.network.isEmpty() || caller.network != transfer.network)
        return false;
    switch (who) {
    case Party::Network: return true;
    case Party::Sender: return jsonString(transfer.item, "sender") == caller.device;
    case Party::Host: return jsonString(transfer.item, "host_id") == caller.device;
    }
    return false;
}

// An id that does not exist and a transfer the caller has no part in get this same answer, so a
// caller cannot tell one from the other.
RelayReply missing()
{
    return RelayReply::error(404, QStringLiteral("Передача не найдена"));
}

} // namespace

// Kept before a restart, the content is read from where it was kept, off the relay's
// thread (megabytes of it would keep every user waiting), and answered once it is read;
// one that is not kept there whole is no transfer's.
RelayReply RelayServer::keptContent(const RelayRequest &request, qint64 size)
{
    const QString id = request.capture(1);
    // The first request for an id makes its entry here; later ones find it and either share the
    // bytes already read or join those waiting.
    ReadContent &share = _readContents[id];
    // Bytes of a finished read answer at once. The size test also keeps an entry whose read
    // failed, and which is therefore empty, from being served as content.
    if (!share.reading && qint64(share.bytes.size()) == size && size > 0)
        return RelayReply::text(200, share.bytes, "application/octet-stream");
    auto later = std::make_shared<RelayLater>();
    if (!share.reading) {
        // The read ends later, when the relay may already be gone; the guarded pointer turns the
        // callback into nothing then.
        QPointer<RelayServer> self(this);
        const bool queued = _keptContent(request.user, id, [self, id, size](std::optional<QByteArray> kept, bool read) {
            if (self)
                self->finishRead(id, size, kept, read);
        });
        // Nothing was marked as reading, so the next request for this content tries to queue the
        // read again.
        if (!queued)
            return RelayReply::error(503, QStringLiteral("Сервер занят. Повторите позже"));
        // From here on, requests for the same content only add themselves to `waiting`: ten
        // clients asking during one read cost one read.
        share.reading = true;
        share.bytes.clear();
    }
    share.waiting.push_back(later);
    return RelayLater::pending(later);
}

// Ends a read begun by keptContent and gives all who waited the same reply. A read that failed is
// a 500, which may pass; a content that is not there, or whose length differs from the announced
// one (600 bytes kept of 1000), is a 404.
void RelayServer::finishRead(const QString &id, qint64 size, const std::optional<QByteArray> &kept, bool read)
{
    const auto found = _readContents.find(id);
    if (found == _readContents.end())
        return;
    // The list is moved out before anyone is answered, so the entry is ready for a new read and no
    // waiter can be answered a second time.
    const std::vector<std::shared_ptr<RelayLater>> waiting = std::exchange(found->second.waiting, {});
    found->second.reading = false;
    RelayReply reply;
    if (!read) {
        reply = RelayReply::error(500, QStringLiteral("Сервер не смог выполнить запрос. Повторите позже"));
    } else if (!kept || qint64(kept->size()) != size) {
        reply = missing();
    } else {
        // Shared only while the transfer is still there: one deleted meanwhile is answered
        // to those who asked before, and read by no one after.
        if (_state.transfers.count(id))
            found->second.bytes = *kept;
        reply = RelayReply::text(200, *kept, "application/octet-stream");
    }
    for (const std::shared_ptr<RelayLater> &each : waiting)
        each->finish(reply);
}

// A content read back is let go once no answer carries it any more, or its transfer went;
// the allocator is told, so that the pages of tens of megabytes go back to the system.
void RelayServer::forgetReadContents()
{
    qint64 freed = 0;
    std::erase_if(_readContents, [this, &freed](const auto &entry) {
        // QByteArray shares its bytes by reference count, and detached means this map has the only
        // reference left. An entry being read has to stay, because finishRead finds its waiting
        // clients there. Dropping an entry whose transfer went does not cut off answers under way:
        // they hold references of their own.
        const bool goes = !entry.second.reading && (entry.second.bytes.isDetached() || !_state.transfers.count(entry.first));
        if (goes)
            freed += entry.second.bytes.size();
        return goes;
    });
    letGo(freed);
}

void RelayServer::addTransferRoutes()
{
    // Announcing records only the description, in state "uploading", and reserves its room; the
    // bytes follow with the PUT under the returned id.
    route("POST", QStringLiteral("/api/transfers"), [this](const RelayRequest &request) {
        const std::optional<Caller> from = caller(request);
        if (!from)
            return RelayReply::error(401, QStringLiteral("Войдите снова"));
        const Json &body = request.json();
        if (!body.is_object() || !jsonIsString(body, "name") || !isHex(jsonMember(body, "sha256"), 64)
            || jsonString(body, "name").size() > 255)
            return RelayReply::error(422, QStringLiteral("Некорректная передача"));
        const Json size = jsonMember(body, "size");
        // Zero is refused, so each announced transfer has content to upload, and an empty content
        // beside a positive size can later mean that the bytes are not in memory.
        if (!size.is_number_integer() || size.get<qint64>() < 1 || size.get<qint64>() > maxTransfer)
            return RelayReply::error(422, QStringLiteral("Недопустимый размер"));
        const QString host = jsonString(body, "host_id");
        if (!reaches(*from, host))
            return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
        // Outlived transfers go before the sums below are made, or they would still take up room.
        pruneTransfers();
        const QString network = from->network;
        // What the network, the announcing user of the computer (whatever accounts it
        // uses) and all hold: none of one user's transfers leave another without room.
        qint64 held = 0;
        qint64 heldHere = 0;
        qint64 heldByUser = 0;
        int countHere = 0;
        for (const auto &[id, transfer] : _state.transfers) {
            // Announced sizes are summed, not bytes received, so several announcements cannot
            // together claim more than there is before any of them is uploaded.
            const qint64 bytes = jsonMember(transfer.item, "size").is_number_integer() ? transfer.item["size"].get<qint64>() : 0;
            // The owner's transfers are bounded by its own share only, outside the whole.
            held += transfer.user == _owner ? 0 : bytes;
            heldByUser += transfer.user == request.user ? bytes : 0;
            if (transfer.network == network) {
                heldHere += bytes;
                ++countHere;
            }
        }
        // The new size is added before comparing, so a transfer that fills a byte bound exactly is
        // still taken. The number of transfers is compared without the new one, hence `>=` there.
        if (countHere >= kTransfersPerNetwork || heldHere + size.get<qint64>() > kTransferBytesPerNetwork
            || heldByUser + size.get<qint64>() > kTransferBytesPerUser || (request.user != _owner && held + size.get<qint64>() > kTransferBytesInAll))
            return RelayReply::error(507, QStringLiteral("На сервере нет места для передачи. Удалите полученные файлы и повторите"));
        Json fields = Json::object();
        // Only these four members are taken over from the body. One of a wrong type, or a string
        // over 200 bytes, is dropped without refusing the announcement; `photo` may also be an
        // object of up to 4096 bytes as compact JSON.
        for (const char *key : {"host_id", "direction", "kind", "photo"}) {
            const Json value = jsonMember(body, key);
            if (value.is_string() && value.get<std::string>().size() <= 200)
                fields[key] = value;
            else if (std::string_view(key) == "photo" && value.is_object() && compactJson(value).size() <= 4096)
                fields[key] = value;
        }
        // These replace makeTransfer's defaults, which would describe an empty content that is
        // ready. The sender is the calling device as its session gives it, so the body cannot name
        // another.
        fields["size"] = size;
        fields["sha256"] = body["sha256"];
        fields["state"] = "uploading";
        fields["sender"] = toStd(from->device);
        Json item = makeTransfer(jsonString(body, "name"), QByteArray(), fields);
        // makeTransfer took the network from the host and left the user empty. Both are set from
        // the request, as the sums above are made by these two fields and party() compares the
        // network.
        Transfer &made = _state.transfers[jsonString(item, "id")];
        made.network = network;
        made.user = request.user;
        return RelayReply::json(item);
    });
    route("PUT", QStringLiteral("/api/transfers/([a-f0-9]{40})/content"), [this](const RelayRequest &request) {
        const auto found = _state.transfers.find(request.capture(1));
        const std::optional<Caller> from = caller(request);
        if (found == _state.transfers.end() || !from || !party(*from, found->second, Party::Sender))
            return missing();
        Json &item = found->second.item;
        // The state leaves "uploading" only once, so a content cannot be replaced after others may
        // have fetched it.
        if (item.value("state", Json()) != "uploading")
            return RelayReply::error(409, QStringLiteral("Передача уже загружена"));
        // The length is compared first, so a body of the wrong size is refused without asking for
        // its hash. A refused upload leaves the state alone, and the sender may try again.
        if (request.body.size() != item["size"].get<qint64>()
            || request.bodyHash() != fromStd(item["sha256"].get<std::string>()))
            return RelayReply::error(409, QStringLiteral("Содержимое не совпадает"));
        found->second.content = request.body;
        item["state"] = "ready";
        // The dictation comes into being with its recording, not with the announcement, so a
        // computer cannot claim one that has no sound yet.
        if (item.value("kind", Json()) == "dictation")
            _state.dictations[request.capture(1)] = Json::object({{"state", "pending"}});
        changed("transfers", request.capture(1));
        changed("transfer_contents", request.capture(1));
        // Once kept in its file the content is read from there when asked for, as after a
        // restart: the relay holds no user's files in memory for the day they may wait.
        if (_keptContent) {
            // The callback carries the id and looks the transfer up again, since it may be deleted
            // or outlived before the content is kept, and an iterator would then dangle.
            _whenKept.push_back([this, id = request.capture(1)] {
                const auto uploaded = _state.transfers.find(id);
                if (uploaded != _state.transfers.end())
                    uploaded->second.content.clear();
            });
        }
        return RelayReply::json(item);
    });
    route("GET", QStringLiteral("/api/transfers/([a-f0-9]{40})/content"), [this](const RelayRequest &request) {
        const auto found = _state.transfers.find(request.capture(1));
        const std::optional<Caller> from = caller(request);
        // The lookup is tested first, as the later conditions read through it. A transfer still
        // uploading is answered like one that does not exist.
        if (found == _state.transfers.end() || found->second.item["state"] == "uploading" || !from
            || !party(*from, found->second, Party::Network))
            return missing();
        // Nothing in memory beside a size other than 0 means the bytes were put away, so they are
        // read back. A transfer of size 0 is answered below with its empty content.
        if (found->second.content.isEmpty() && _keptContent && jsonMember(found->second.item, "size") != Json(0))
            return keptContent(request, found->second.item["size"].get<qint64>());
        return RelayReply::text(200, found->second.content, "application/octet-stream");
    });
    route("POST", QStringLiteral("/api/transfers/([a-f0-9]{40})/receipt"), [this](const RelayRequest &request) {
        const auto found = _state.transfers.find(request.capture(1));
        const std::optional<Caller> from = caller(request);
        const Json &body = request.json();
        if (found == _state.transfers.end() || !from || !party(*from, found->second, Party::Network))
            return missing();
        // The receiver repeats the digest to show that it got this very content.
        if (!body.is_object() || jsonMember(body, "sha256") != found->second.item["sha256"])
            return RelayReply::error(409, QStringLiteral("Хеш не совпадает"));
        // The transfer stays listed, now as delivered, and keeps its room until it is deleted or
        // outlived.
        found->second.item["state"] = "delivered";
        changed("transfers", request.capture(1));
        return RelayReply::json(found->second.item);
    });
    route("GET", QStringLiteral("/api/transfers"), [this](const RelayRequest &request) {
        const QString host = request.query.queryItemValue(QStringLiteral("host_id"), QUrl::FullyDecoded);
        const std::optional<Caller> from = caller(request);
        if (!from || !reaches(*from, host))
            return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
        Json items = Json::array();
        // The order list gives the items in the order they were made; the map is keyed by random
        // ids and could not.
        for (const QString &id : _state.transferOrder) {
            const auto found = _state.transfers.find(id);
            // Recordings sent for recognition are listed as dictations, not as files.
            if (found != _state.transfers.end() && found->second.item.value("host_id", Json()) == toStd(host)
                && found->second.network == from->network
                && found->second.item.value("kind", Json()) != "dictation")
                items.push_back(found->second.item);
        }
        Json answer = Json::object();
        answer["items"] = items;
        return RelayReply::json(answer);
    });
    route("DELETE", QStringLiteral("/api/transfers/([a-f0-9]{40})"), [this](const RelayRequest &request) {
        const auto found = _state.transfers.find(request.capture(1));
        const std::optional<Caller> from = caller(request);
        if (found == _state.transfers.end() || !from || !party(*from, found->second, Party::Network))
            return missing();
        // The iterator is dead after this line, so the steps below take the id from the request.
        _state.transfers.erase(found);
        _state.dictations.erase(request.capture(1));
        std::erase(_state.transferOrder, request.capture(1));
        changed("transfers", request.capture(1));
        changed("transfer_contents", request.capture(1));
        return RelayReply::json(Json::object());
    });
}

void RelayServer::addDictationRoutes()
{
    // Lists recordings still waiting for a computer: a claim moves the state off "pending", which
    // takes the dictation off this list. Both the transfer and its dictation have to exist, as the
    // state is in one and the host in the other.
    route("GET", QStringLiteral("/api/dictations"), [this](const RelayRequest &request) {
        const QString host = request.query.queryItemValue(QStringLiteral("host_id"), QUrl::FullyDecoded);
        const std::optional<Caller> from = caller(request);
        if (!from || !reaches(*from, host))
            return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
        Json items = Json::array();
        for (const QString &id : _state.transferOrder) {
            const auto transfer = _state.transfers.find(id);
            const auto dictation = _state.dictations.find(id);
            if (transfer != _state.transfers.end() && dictation != _state.dictations.end()
                && transfer->second.network == from->network
                && dictation->second.value("state", Json()) == "pending"
                && transfer->second.item.value("host_id", Json()) == toStd(host))
                items.push_back(transfer->second.item);
        }
        return RelayReply::json(Json::object({{"items", items}}));
    });
    // Only the computer a recording is for recognises it; its network reads the outcome.
    const auto dictationOf = [this](const RelayRequest &request, Party who) -> Json * {
        // The returned pointer leads into the stored dictation, so what the routes write through
        // it is kept. It holds only until that entry is erased. Null covers an unknown id, no
        // session and a caller without the asked role alike.
        const auto transfer = _state.transfers.find(request.capture(1));
        const auto found = _state.dictations.find(request.capture(1));
        const std::optional<Caller> from = caller(request);
        if (found == _state.dictations.end() || transfer == _state.transfers.end() || !from
            || !party(*from, transfer->second, who))
            return nullptr;
        return &found->second;
    };
    // The helper is captured by value, because it is a local of this function and the handler runs
    // long after the function returned.
    route("POST", QStringLiteral("/api/dictations/([a-f0-9]{40})/claim"), [this, dictationOf](const RelayRequest &request) {
        Json *found = dictationOf(request, Party::Host);
        if (!found)
            return RelayReply::error(404, QStringLiteral("Диктовка не найдена"));
        // Of two claims for one dictation the first moves it to "processing" and the second gets
        // this 409, so it is recognised once.
        if (found->value("state", Json()) != "pending")
            return RelayReply::error(409, QStringLiteral("Диктовка уже взята"));
        (*found)["state"] = "processing";
        // A dictation's change is reported under its transfer's id and as the transfer's, here as
        // with the upload and the result.
        changed("transfers", request.capture(1));
        return RelayReply::json(*found);
    });
    route("POST", QStringLiteral("/api/dictations/([a-f0-9]{40})/result"), [this, dictationOf](const RelayRequest &request) {
        Json *found = dictationOf(request, Party::Host);
        const Json &body = request.json();
        if (!found)
            return RelayReply::error(404, QStringLiteral("Диктовка не найдена"));
        if (!body.is_object())
            return RelayReply::error(422, QStringLiteral("Некорректный результат"));
        const Json error = jsonMember(body, "error");
        // A result that names neither `text` nor `error` counts as done with empty text, as for a
        // recording without speech.
        const Json text = jsonMember(body, "text", Json(""));
        if ((body.contains("error") && !error.is_string()) || !text.is_string() || compactJson(body).size() > 64 * 1024)
            return RelayReply::error(422, QStringLiteral("Некорректный результат"));
        // The presence of `error` decides, even when it is an empty string; a text sent beside it
        // is ignored.
        if (body.contains("error")) {
            (*found)["state"] = "error";
            (*found)["error"] = error;
        } else {
            (*found)["state"] = "done";
            (*found)["text"] = text;
        }
        changed("transfers", request.capture(1));
        return RelayReply::json(*found);
    });
    route("GET", QStringLiteral("/api/dictations/([a-f0-9]{40})"), [this, dictationOf](const RelayRequest &request) {
        Json *found = dictationOf(request, Party::Network);
        if (!found)
            return RelayReply::error(404, QStringLiteral("Диктовка не найдена"));
        // A copy, so that the id goes into the answer and not into the stored dictation.
        Json answer = *found;
        answer["id"] = toStd(request.capture(1));
        return RelayReply::json(answer);
    });
}

} // namespace tessary::localrelay
