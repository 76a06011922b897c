#pragma once

// Small file helpers of the broker: private files written whole through a flushed
// temporary sibling and a rename, and reads that refuse symbolic links.

#include <optional>
#include <string>

namespace broker {

// The largest state file the broker keeps: its keys, grants and seen commands are a few
// kilobytes; a file far beyond is no state of this broker's.
constexpr long long largestStateFile = 4 * 1024 * 1024;

// The whole file, or nothing when it does not exist; throws, without waiting and without
// reading past `maxBytes`, on a link, on anything but a regular file (a FIFO, a device),
// on a larger file and on a read error.
std::optional<std::string> readFile(const std::string &path, long long maxBytes = largestStateFile);
// Writes a mode-600 file whole: temporary sibling, flush, rename, flush of the folder.
void writePrivateFile(const std::string &path, const std::string &bytes);
// Creates the folder when missing and gives it mode 700; refuses a link or a non-folder.
void ensurePrivateDirectory(const std::string &path);
bool isRegularFile(const std::string &path);

} // namespace broker
