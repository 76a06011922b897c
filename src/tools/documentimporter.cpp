/*
 * Supplies the chat attachments with two functions over the document tool, one for the binding and
 * one for a call.
 */
#include "tools/documentimporter.h"

#include "tools/documentclient.h"
#include "tools/toolbinding.h"

namespace tessary {
namespace {

QCoro::Task<Json> importCall(QString dataDirectory, QString operation, Json args, bool owner)
{
    // Lives in this coroutine's frame, so the client lasts until its answer has arrived.
    DocumentClient client(dataDirectory);
    co_return co_await client.call(operation, args, owner);
}

} // namespace

DocumentImporter documentImporter()
{
    DocumentImporter importer;
    importer.binding = [](QString dataDirectory) { return documentBinding(dataDirectory); };
    importer.call = [](QString dataDirectory, QString operation, Json args, bool owner) {
        return importCall(dataDirectory, operation, args, owner);
    };
    return importer;
}

} // namespace tessary
