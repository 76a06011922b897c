#pragma once

#include "agent/chatattachmentimport.h"

namespace tessary {

// The document tool as the chat attachments use it: the verified binding and one
// `DocumentClient` call per import.
DocumentImporter documentImporter();

} // namespace tessary
