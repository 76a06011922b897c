#pragma once

#include <QString>
#include <optional>

namespace tessary::historyOwner {

// Which relay account and network the profile's local conversation history belongs to,
// kept as {"scope": "<relay base>|<network id>"} so a second account never mixes its
// history into the first one's.
QString fileName();
QString scope(const QString &relayBase, const QString &network);

// The scope the profile's file names; nothing when there is no file. A linked file fails
// with `message`, a damaged one with a FormatFailure of `message`.
std::optional<QString> read(const QString &profileDirectory, const QString &message);

} // namespace tessary::historyOwner
