#pragma once

#include "common/json.h"
#include "localrelay/relayrequest.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <optional>

// What the sign-in families check of what a device sends and how they refuse it: ids,
// keys and digests of the form the relay takes, signed contexts, result keys, and the
// refusals they share. Each is a few lines; they live here so that every family checks
// the same way.
namespace tessary::localrelay::authchecks {

qint64 nowSeconds();

QString text(const Json &map, const char *key);

// The signed object's body when its signature verifies under the key and the body is
// exactly the given context, else none.
std::optional<Json> provenBody(const Json &proof, const QString &publicKey, const Json &context);

QString proofHash(const Json &proof);

RelayReply refused(int status, const char *detail);

RelayReply badSignIn();

RelayReply waitFirst(qint64 seconds);

// A result key as a device sends it: base64url that decodes; empty for anything else.
QByteArray resultKey(const Json &body);

// Whether the value is a string the whole of which the pattern matches; patterns are
// made once by their callers (making one costs far more than a match).
bool matches(const Json &value, const QRegularExpression &pattern);

// Whether the value is a raw Ed25519 key in standard base64.
bool isPublicKey(const Json &value);

// Whether the value is a request id of the form a device makes one.
bool isRequestId(const Json &value);

// Whether the value is a SHA-256 digest in lowercase hexadecimal.
bool isDigest(const Json &value);

// What a remembered sign-in's begin must hold: a request id, the device's key, the hash
// of the result key and a secret of its own; a name and kind when given are short.
bool validBegin(const Json &body);

QString sourceOf(const RelayRequest &request);

} // namespace tessary::localrelay::authchecks
