#pragma once

#include "agent/chatattachment.h"
#include "common/json.h"

#include <QList>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <optional>

namespace tessary {

// What attaching needs of the layers above the workspace, handed in so the workspace
// never reaches up to them: the relay link's calls and file download, and the document
// tool. The relay and tools subsystems make these from their own objects.
struct AttachmentRelay
{
    QString deviceId;           // this computer's id on the relay
    QString profileDirectory;
    std::function<QCoro::Task<Json>(QString path, std::optional<Json> body)> call;
    std::function<QCoro::Task<QString>(Json item, QString folder)> fetch;
};

struct DocumentImporter
{
    // The verified binding, none when the tool is not installed; throws when damaged.
    std::function<QCoro::Task<std::optional<Json>>(QString dataDirectory)> binding;
    std::function<QCoro::Task<Json>(QString dataDirectory, QString operation, Json args, bool owner)> call;
};

// Attachments of instructions: relayed transfers fetched into the profile, and document
// files imported into the document tool so the agent can open them by id.
class ChatAttachmentImport
{
public:
    static constexpr int maxAttachments = 5;

    // The attachments a relayed command lists, downloaded, confirmed and imported, in
    // the command's order; no relay call for a command without any.
    static QCoro::Task<QList<ChatAttachment>> resolveChatAttachments(AttachmentRelay relay, Json command,
                                                                     DocumentImporter importer);
    // The attachment with its document id when it is a document and the tool is installed.
    static QCoro::Task<ChatAttachment> registerDocumentAttachment(QString dataDirectory, ChatAttachment attachment,
                                                                  DocumentImporter importer);

    // The checked list of transfer ids of a command; throws on a malformed one.
    static QStringList attachmentIds(const Json &command);
    // "chat_attachments" in the profile, created, with links resolved; throws when unsafe.
    static QString attachmentFolder(const QString &profileDirectory);
};

} // namespace tessary
