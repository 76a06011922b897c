#pragma once

#include <QByteArray>
#include <QString>

namespace tessary::crypto {

QByteArray sha256(const QByteArray &bytes);
QByteArray hmacSha256(const QByteArray &key, const QByteArray &message);
// Bytes from the operating system's secure source; throws when it fails.
QByteArray secureRandom(int count);

QByteArray base64UrlEncode(const QByteArray &bytes);
// Accepts padded and unpadded text; throws Failure on characters outside the alphabet.
QByteArray base64UrlDecode(const QByteArray &text);

// Comparison whose time does not depend on where the inputs differ.
bool constantTimeEqual(const QByteArray &left, const QByteArray &right);

} // namespace tessary::crypto

namespace tessary {

// Lowercase hex SHA-256 of the bytes.
QString resourceHash(const QByteArray &bytes);
// `count` secure random bytes as unpadded base64url.
QString deviceRandom(int count);

} // namespace tessary
