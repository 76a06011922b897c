#pragma once

#include "common/json.h"

#include <QString>
#include <optional>

namespace tessary {

// The journals of the device resource commands, in folders of the resource root: each a
// JSON object rewritten whole (through a temporary file, flushed) at every step, owner-only,
// never through a link.
class ResourceJournal
{
public:
    // "<root>/<name>", made owner-only when missing; a link in its place is refused.
    static QString folder(const QString &root, const QString &name);
    static void write(const QString &path, const Json &journal);
    // The journal, or nothing when there is none; a damaged one is refused.
    static std::optional<Json> read(const QString &path);
    // Removes a file, quietly when it is already gone.
    static void remove(const QString &path);
};

} // namespace tessary
