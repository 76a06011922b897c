#pragma once

#include "common/json.h"

#include <QString>

namespace tessary {

// A pasted pairing invitation link ("velmiran://pair?data=…"), checked before anything
// is stored: its form, exactly the eight keys, the validity window and the key sizes.
class PairingInvitation
{
public:
    static constexpr int linkLimit = 8192;
    static constexpr qint64 longestValidity = 660;

    // The invitation object of the link, its keys as received; throws FormatFailure.
    static Json parse(const QString &link, qint64 now);
    // Only the link's form and its "data" decoded, without the checks of its content: for
    // an invitation this installation's own broker has just made.
    static Json decode(const QString &link);
    // The eight invitation keys; a stored pending pairing holds these and more.
    static const char *const *keys();
    static constexpr int keyCount = 8;
    // Padded base64 of the standard or the URL-safe alphabet; nothing on other text.
    static std::optional<std::string> decodeKey(const Json &value);
};

} // namespace tessary
