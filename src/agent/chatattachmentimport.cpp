/*
 * Turns the transfer ids named in a chat command into local files for the agent.
 * resolveChatAttachments() validates the ids, asks the relay for this device's transfers and then,
 * one id after another, checks the record, fetches the file, sends a receipt and offers documents
 * to the importer. The order matters: a record that deliverable() turns down is not fetched, and
 * the receipt follows the fetch. A failure at one file throws for the whole command.
 */
#include "agent/chatattachmentimport.h"

#include "common/failure.h"
#include "common/statefile.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

namespace tessary {
namespace {

const QString malformed = QStringLiteral("Некорректные вложения");
const QString unavailable = QStringLiteral("Вложение недоступно на этом компьютере");

// Gives null for an absent member and for a map that is no object, so that odd input fails the
// comparisons below instead of the lookup.
Json memberOrNull(const Json &map, const char *key)
{
    if (!map.is_object())
        return nullptr;
    const auto found = map.find(key);
    return found == map.end() ? Json(nullptr) : *found;
}

const Json *findTransfer(const Json &items, const QString &id)
{
    if (!items.is_array())
        return nullptr;
    for (const Json &item : items) {
        if (memberOrNull(item, "id") == Json(toStd(id)))
            return &item;
    }
    return nullptr;
}

bool deliverable(const Json &record, const QString &deviceId, const Json &sender)
{
    const Json state = memberOrNull(record, "state");
    // The sender has to be a string: a command without sender_id gives null, which would equal the
    // null of a record without a sender. A record already marked delivered passes too, so a
    // command can be resolved again.
    return memberOrNull(record, "host_id") == Json(toStd(deviceId)) && sender.is_string()
        && memberOrNull(record, "sender") == sender && memberOrNull(record, "direction") == Json("to_host")
        && (state == Json("ready") || state == Json("delivered"));
}

std::optional<QString> optionalText(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return fromStd(value.get<std::string>());
}

} // namespace

QStringList ChatAttachmentImport::attachmentIds(const Json &command)
{
    const Json list = memberOrNull(command, "attachments");
    if (list.is_null())
        return {};
    if (!list.is_array())
        throw Failure(malformed);
    // Forty lowercase hex digits hold no slash or dot, which lets resolveChatAttachments() use an
    // id unescaped as a file name and in a URL path.
    static const QRegularExpression idPattern(QStringLiteral("^[a-f0-9]{40}\\z"));
    QStringList ids;
    for (const Json &value : list) {
        if (!value.is_string())
            throw Failure(malformed);
        ids << fromStd(value.get<std::string>());
    }
    // The set drops repeats, so ids a, b, a give 2 against 3 and are refused.
    if (ids.size() > maxAttachments || QSet<QString>(ids.begin(), ids.end()).size() != ids.size())
        throw Failure(malformed);
    for (const QString &id : ids) {
        if (!idPattern.match(id).hasMatch())
            throw Failure(malformed);
    }
    return ids;
}

QString ChatAttachmentImport::attachmentFolder(const QString &profileDirectory)
{
    const QString folder = profileDirectory + QStringLiteral("/chat_attachments");
    if (StateFile::isSymlink(folder))
        throw Failure(QStringLiteral("Недопустимая папка вложений"));
    QDir().mkpath(folder);
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    const QString profile = QFileInfo(profileDirectory).canonicalFilePath();
    // canonicalFilePath() follows links and is empty for a path that does not exist, so a failed
    // mkpath() ends here as well. The added slash keeps /data/p10 from passing as inside /data/p1.
    if (resolved.isEmpty() || profile.isEmpty() || !resolved.startsWith(profile + QLatin1Char('/')))
        throw Failure(QStringLiteral("Вложение вне профиля"));
    return resolved;
}

QCoro::Task<QList<ChatAttachment>> ChatAttachmentImport::resolveChatAttachments(AttachmentRelay relay, Json command,
                                                                                DocumentImporter importer)
{
    const QStringList ids = attachmentIds(command);
    QList<ChatAttachment> attachments;
    if (ids.isEmpty())
        co_return attachments;
    const QString listPath = QStringLiteral("/api/transfers?host_id=")
        + QString::fromLatin1(QUrl::toPercentEncoding(relay.deviceId));
    const std::optional<Json> noBody;
    const Json listed = co_await relay.call(listPath, noBody);
    // A missing items member becomes an empty list, so the first id then fails as unavailable.
    const Json items = memberOrNull(listed, "items").is_null() ? Json::array() : listed["items"];
    const QString folder = attachmentFolder(relay.profileDirectory);
    // The parent of the profile: /data/p1 gives /data.
    const QString dataDirectory = QFileInfo(relay.profileDirectory).absolutePath();
    const Json sender = memberOrNull(command, "sender_id");
    for (const QString &id : ids) {
        const Json *found = findTransfer(items, id);
        if (!found || !deliverable(*found, relay.deviceId, sender))
            throw Failure(unavailable);
        const Json record = *found;
        const QString target = folder + QLatin1Char('/') + id;
        const QString file = co_await relay.fetch(record, target);
        Json receipt = Json::object();
        receipt["sha256"] = memberOrNull(record, "sha256");
        const QString receiptPath = QStringLiteral("/api/transfers/") + id + QStringLiteral("/receipt");
        co_await relay.call(receiptPath, receipt);
        ChatAttachment attachment;
        attachment.name = jsonString(record, "name");
        attachment.path = file;
        attachment.senderId = optionalText(sender);
        attachment.jobId = optionalText(memberOrNull(command, "job_id"));
        const ChatAttachment registered = co_await registerDocumentAttachment(dataDirectory, attachment, importer);
        attachments << registered;
    }
    co_return attachments;
}

QCoro::Task<ChatAttachment> ChatAttachmentImport::registerDocumentAttachment(QString dataDirectory,
                                                                             ChatAttachment attachment,
                                                                             DocumentImporter importer)
{
    // isDocument() goes by the name from the record, since the target path ends in a bare id.
    // Images, and importers without a binding function, leave the attachment with no document id.
    if (!attachment.isDocument() || !importer.binding)
        co_return attachment;
    const std::optional<Json> binding = co_await importer.binding(dataDirectory);
    if (!binding)
        co_return attachment;
    Json args = Json::object();
    args["path"] = toStd(attachment.path);
    args["selection_origin"] = "chat_attachment";
    const QString operation = QStringLiteral("owner_import");
    const Json result = co_await importer.call(dataDirectory, operation, args, true);
    const Json id = memberOrNull(result, "id");
    // Without this failure the attachment would go on looking like one that was not imported, and
    // its prompt entry would name no document.
    if (!id.is_string())
        throw Failure(QStringLiteral("Обработчик документов не назвал документ"));
    co_return attachment.withId(fromStd(id.get<std::string>()));
}

} // namespace tessary
