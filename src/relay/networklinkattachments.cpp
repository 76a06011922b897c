// The relay side of chat attachments: the link hands its calls and the file exchange to
// the workspace's attachment import.
#include "common/failure.h"
#include "relay/fileexchange.h"
#include "relay/networklink.h"

#include <QPointer>

namespace tessary {
namespace {

// Wraps the link's HTTP call and file download as free coroutines, which attachmentRelay() packs
// into an AttachmentRelay for the import. The link is held weakly, and linkCall turns a vanished
// one into a failure before asking anything.
QCoro::Task<Json> linkCall(QPointer<NetworkLink> link, QString path, std::optional<Json> body)
{
    if (!link)
        throw Failure(QStringLiteral("Связь с сервером закрыта"));
    co_return co_await link->call(path, body);
}

QCoro::Task<QString> linkFetch(QPointer<NetworkLink> link, Json item, QString folder)
{
    FileExchange exchange(link);
    co_return co_await exchange.fetch(item, folder);
}

} // namespace

AttachmentRelay NetworkLink::attachmentRelay()
{
    AttachmentRelay relay;
    // The device id and profile folder are copied here, whereas the two callbacks use the link as
    // it is at each call.
    relay.deviceId = _deviceId;
    relay.profileDirectory = profileDirectory();
    const QPointer<NetworkLink> self(this);
    relay.call = [self](QString path, std::optional<Json> body) { return linkCall(self, path, body); };
    relay.fetch = [self](Json item, QString folder) { return linkFetch(self, item, folder); };
    return relay;
}

QCoro::Task<QList<ChatAttachment>> NetworkLink::resolveChatAttachments(Json command)
{
    const AttachmentRelay relay = attachmentRelay();
    // Copied before the wait, so a later setDocumentImporter does not change a resolution already
    // running.
    const DocumentImporter importer = _documentImporter;
    co_return co_await ChatAttachmentImport::resolveChatAttachments(relay, command, importer);
}

} // namespace tessary
