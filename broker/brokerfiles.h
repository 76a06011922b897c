#pragma once

// Small file helpers of the broker: private files written whole through a flushed
// temporary sibling and a rename, and reads that refuse symbolic links.

#include <optional>
#include <string>

namespace broker {

// The whole file, or nothing when it does not exist; throws on a link or a read error.
std::optional<std::string> readFile(const std::string &path);
// Writes a mode-600 file whole: temporary sibling, flush, rename, flush of the folder.
void writePrivateFile(const std::string &path, const std::string &bytes);
// Creates the folder when missing and gives it mode 700; refuses a link or a non-folder.
void ensurePrivateDirectory(const std::string &path);
bool isRegularFile(const std::string &path);

} // namespace broker
