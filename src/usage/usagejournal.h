#pragma once

#include "common/json.h"

#include <QString>
#include <optional>

namespace tessary {

// The agent's own session journals as the usage audit reads them: only ".jsonl" files
// inside the agent home's "sessions" or "archived_sessions", never through a link, and
// at most their last 16 MiB.
namespace UsageJournal {

constexpr qint64 window = 16777216;

// "CODEX_HOME", else "HOME" followed by "/.codex".
QString agentHome();

// One turn's audit record from the journal at `path` (as the agent named it), or none when
// the journal is not one to read here (outside the folders, a link, another file type,
// missing) or gives no counts for the turn. Throws when reading it fails. Blocking: meant
// for a worker thread.
std::optional<Json> audit(const QString &path, const QString &home, const QString &turn);

} // namespace UsageJournal
} // namespace tessary
