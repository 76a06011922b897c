#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QString>

struct stat;

namespace tessary {

// A file an installer recorded by its SHA-256 (a tool's runtime, a voice model): opened
// only as the regular file at the path itself, never through a link, and compared with
// the recorded digest.
class PinnedFile
{
public:
    // Whether the value is a recorded digest: 64 lowercase hex digits, nothing else.
    static bool isHexDigest(const Json &value);

    // The regular file at the path itself as an open descriptor, checked to be the very
    // file looked at; -1 when the path is no regular file or is a link. `info`, when
    // given, receives the opened file's status. The caller closes the descriptor.
    static int openRegular(const QString &path, struct stat *info = nullptr);

    // Whether `path` is a regular file with no link anywhere on the way whose content has
    // the digest `expected` (false for a digest of the wrong form). Throws
    // Failure(readMessage) when the file cannot be read to its end.
    static QCoro::Task<bool> matches(QString path, Json expected, QString readMessage);

    // Whether `path` is a regular file with no link anywhere on the way, owned by this
    // user and writable by no one else, and so is each folder from its own up to `top`:
    // a file nobody but the user can have put there or changed since. For a program the
    // installer recorded no digest of.
    static bool isUsersOwn(const QString &path, const QString &top);
};

} // namespace tessary
