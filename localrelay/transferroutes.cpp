// The file-transfer family (announce, upload, download, receipt, list, delete) and the
// dictations that ride on transfers of kind "dictation" (list, claim, result, state).
#include "localrelay/relayserver.h"

#include "common/crypto.h"

#include <QRegularExpression>

namespace tessary::localrelay {
namespace {

const qint64 maxTransfer = 26214400;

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
    return QString::fromLatin1(crypto::secureRandom(20).toHex());
}

} // namespace

Json RelayServer::addTransfer(const QString &name, const QByteArray &content, const Json &fields)
{
    Json item = Json::object();
    item["id"] = toStd(newTransferId());
    item["host_id"] = "host-1";
    item["sender"] = toStd(_deviceId);
    item["direction"] = "to_host";
    item["name"] = toStd(name);
    item["size"] = content.size();
    item["sha256"] = toStd(resourceHash(content));
    item["state"] = "ready";
    for (const auto &[key, value] : fields.items())
        item[key] = value;
    const QString id = fromStd(item["id"].get<std::string>());
    _state.transfers[id] = Transfer{item, content};
    _state.transferOrder.push_back(id);
    return item;
}

void RelayServer::addTransferRoutes()
{
    route("POST", QStringLiteral("/api/transfers"), [this](const RelayRequest &request) {
        const Json body = request.json();
        if (!body.is_object() || !body.value("name", Json()).is_string() || !isHex(body.value("sha256", Json()), 64))
            return RelayReply::error(422, QStringLiteral("Некорректная передача"));
        const Json size = body.value("size", Json());
        if (!size.is_number_integer() || size.get<qint64>() < 1 || size.get<qint64>() > maxTransfer)
            return RelayReply::error(422, QStringLiteral("Недопустимый размер"));
        Json fields = Json::object();
        for (const char *key : {"host_id", "direction", "kind", "photo"}) {
            if (body.contains(key))
                fields[key] = body[key];
        }
        fields["size"] = size;
        fields["sha256"] = body["sha256"];
        fields["state"] = "uploading";
        Json item = addTransfer(fromStd(body["name"].get<std::string>()), QByteArray(), fields);
        return RelayReply::json(item);
    });
    route("PUT", QStringLiteral("/api/transfers/([a-f0-9]{40})/content"), [this](const RelayRequest &request) {
        const auto found = _state.transfers.find(request.capture(1));
        if (found == _state.transfers.end())
            return RelayReply::error(404, QStringLiteral("Передача не найдена"));
        Json &item = found->second.item;
        if (request.body.size() != item["size"].get<qint64>()
            || resourceHash(request.body) != fromStd(item["sha256"].get<std::string>()))
            return RelayReply::error(409, QStringLiteral("Содержимое не совпадает"));
        found->second.content = request.body;
        item["state"] = "ready";
        if (item.value("kind", Json()) == "dictation")
            _state.dictations[request.capture(1)] = Json::object({{"state", "pending"}});
        return RelayReply::json(item);
    });
    route("GET", QStringLiteral("/api/transfers/([a-f0-9]{40})/content"), [this](const RelayRequest &request) {
        const auto found = _state.transfers.find(request.capture(1));
        if (found == _state.transfers.end() || found->second.item["state"] == "uploading")
            return RelayReply::error(404, QStringLiteral("Передача не найдена"));
        return RelayReply::text(200, found->second.content, "application/octet-stream");
    });
    route("POST", QStringLiteral("/api/transfers/([a-f0-9]{40})/receipt"), [this](const RelayRequest &request) {
        const auto found = _state.transfers.find(request.capture(1));
        const Json body = request.json();
        if (found == _state.transfers.end())
            return RelayReply::error(404, QStringLiteral("Передача не найдена"));
        if (!body.is_object() || body.value("sha256", Json()) != found->second.item["sha256"])
            return RelayReply::error(409, QStringLiteral("Хеш не совпадает"));
        found->second.item["state"] = "delivered";
        Json receipt = body;
        receipt["id"] = toStd(request.capture(1));
        _state.receipts.push_back(receipt);
        return RelayReply::json(found->second.item);
    });
    route("GET", QStringLiteral("/api/transfers"), [this](const RelayRequest &request) {
        const QString host = request.query.queryItemValue(QStringLiteral("host_id"), QUrl::FullyDecoded);
        Json items = Json::array();
        for (const QString &id : _state.transferOrder) {
            const auto found = _state.transfers.find(id);
            // Recordings sent for recognition are listed as dictations, not as files.
            if (found != _state.transfers.end() && found->second.item.value("host_id", Json()) == toStd(host)
                && found->second.item.value("kind", Json()) != "dictation")
                items.push_back(found->second.item);
        }
        Json answer = Json::object();
        answer["items"] = items;
        return RelayReply::json(answer);
    });
    route("DELETE", QStringLiteral("/api/transfers/([a-f0-9]{40})"), [this](const RelayRequest &request) {
        if (!_state.transfers.erase(request.capture(1)))
            return RelayReply::error(404, QStringLiteral("Передача не найдена"));
        _state.dictations.erase(request.capture(1));
        return RelayReply::json(Json::object());
    });
}

void RelayServer::addDictationRoutes()
{
    route("GET", QStringLiteral("/api/dictations"), [this](const RelayRequest &request) {
        const QString host = request.query.queryItemValue(QStringLiteral("host_id"), QUrl::FullyDecoded);
        Json items = Json::array();
        for (const QString &id : _state.transferOrder) {
            const auto transfer = _state.transfers.find(id);
            const auto dictation = _state.dictations.find(id);
            if (transfer != _state.transfers.end() && dictation != _state.dictations.end()
                && dictation->second.value("state", Json()) == "pending"
                && transfer->second.item.value("host_id", Json()) == toStd(host))
                items.push_back(transfer->second.item);
        }
        return RelayReply::json(Json::object({{"items", items}}));
    });
    route("POST", QStringLiteral("/api/dictations/([a-f0-9]{40})/claim"), [this](const RelayRequest &request) {
        const auto found = _state.dictations.find(request.capture(1));
        if (found == _state.dictations.end())
            return RelayReply::error(404, QStringLiteral("Диктовка не найдена"));
        if (found->second.value("state", Json()) != "pending")
            return RelayReply::error(409, QStringLiteral("Диктовка уже взята"));
        found->second["state"] = "processing";
        return RelayReply::json(found->second);
    });
    route("POST", QStringLiteral("/api/dictations/([a-f0-9]{40})/result"), [this](const RelayRequest &request) {
        const auto found = _state.dictations.find(request.capture(1));
        const Json body = request.json();
        if (found == _state.dictations.end())
            return RelayReply::error(404, QStringLiteral("Диктовка не найдена"));
        if (!body.is_object())
            return RelayReply::error(422, QStringLiteral("Некорректный результат"));
        if (body.contains("error")) {
            found->second["state"] = "error";
            found->second["error"] = body["error"];
        } else {
            found->second["state"] = "done";
            found->second["text"] = body.value("text", Json(""));
        }
        return RelayReply::json(found->second);
    });
    route("GET", QStringLiteral("/api/dictations/([a-f0-9]{40})"), [this](const RelayRequest &request) {
        const auto found = _state.dictations.find(request.capture(1));
        if (found == _state.dictations.end())
            return RelayReply::error(404, QStringLiteral("Диктовка не найдена"));
        if (found->second.value("state", Json()) == "pending" && _state.dictationAnswer.is_object()) {
            const Json &answer = _state.dictationAnswer;
            found->second["state"] = answer.contains("error") ? "error" : "done";
            for (const auto &[key, value] : answer.items())
                found->second[key] = value;
        }
        Json answer = found->second;
        answer["id"] = toStd(request.capture(1));
        return RelayReply::json(answer);
    });
}

} // namespace tessary::localrelay
