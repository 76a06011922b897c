#pragma once

#include <QString>
#include <optional>

namespace tessary::filepath {

// The path with every link resolved; nothing when it does not resolve, with errno as the
// system left it so the caller can say why.
std::optional<QString> real(const QString &path);

// Absolute and cleaned, with no look at the disk: links stay as they are.
QString normalisedAbsolute(const QString &path);

// True when the path names itself: absolute, clean and without a link on the way.
bool isCanonical(const QString &path);

// Everything before the last separator, trailing separators dropped; "/" when only the
// root is left, "." when there is no separator at all.
QString lexicalParent(const QString &path);

} // namespace tessary::filepath
