/*
 * Builds the text that ties a profile's local history to a relay base and network, and reads the
 * stored one back from a small JSON file.
 */
#include "security/historyowner.h"

#include "common/failurekinds.h"
#include "common/json.h"
#include "common/statefile.h"

#include <QDir>

namespace tessary::historyOwner {

QString fileName()
{
    return QStringLiteral("conversation-source-owner.json");
}

QString scope(const QString &relayBase, const QString &network)
{
    return relayBase + QLatin1Char('|') + network;
}

std::optional<QString> read(const QString &profileDirectory, const QString &message)
{
    const auto bytes = StateFile::read(QDir(profileDirectory).filePath(fileName()), message, 64 * StateFile::KiB);
    if (!bytes)
        return std::nullopt;
    // Only parsing failures become a FormatFailure; those of the file read above pass unchanged.
    try {
        return jsonString(parseJsonObject(*bytes), "scope");
    } catch (const Failure &) {
        throw FormatFailure(message);
    }
}

} // namespace tessary::historyOwner
