#pragma once

#include "common/json.h"

#include <QString>

namespace tessary {

// Opens a sealed sign-in result: base64url of a 12-byte nonce, the AES-256-GCM ciphertext
// and its 16-byte tag, under a 32-byte key given as base64url, with the caller's associated
// text bound in. Wrong sizes fail with "Некорректный результат входа"; a wrong key, tag or
// associated text fails the tag check; the plaintext must be a JSON object.
Json decryptIdentityResult(const QString &sealed, const QString &key, const QString &associated);

} // namespace tessary
