/*
 * Keeps the tool's state in one JSON file under a root directory and supplies the file, path,
 * digest and UTF-8 helpers used around it. A store object takes an exclusive lock before it reads
 * the state and holds it until destruction, so processes using the same root take turns. Changes
 * live in memory until save() writes them out. The UTF-8 functions share one strict decoder, which
 * the validity test and the lenient conversion treat differently.
 */
#include "standinstore.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

StandinStore::StandinStore(std::string root)
    : _root(std::move(root))
{
    // The lock has its own file because save() replaces the data file by renaming, and a lock on
    // the replaced file would not hold back a process opening the new one.
    _lock = ::open((_root + "/standin-store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_lock >= 0)
        ::flock(_lock, LOCK_EX);
    std::string bytes;
    // Parsing without exceptions gives a discarded value for broken JSON. That is no object, so
    // the next test turns it into an empty store.
    if (standin::readFile(_root + "/standin-store.json", bytes))
        _data = Json::parse(bytes, nullptr, false);
    if (!_data.is_object())
        _data = Json::object();
    // Ensures the sections exist as objects, so handlers can index and iterate them without
    // checking.
    for (const char *key : {"documents", "artifacts", "saves"}) {
        if (!_data.contains(key) || !_data[key].is_object())
            _data[key] = Json::object();
    }
    if (!_data.contains("next") || !_data["next"].is_number_integer())
        _data["next"] = 1;
}

StandinStore::~StandinStore()
{
    // Closing the descriptor releases the lock.
    if (_lock >= 0)
        ::close(_lock);
}

// One counter serves all prefixes, so ids may run doc-1, art-2, save-3. The raised counter lasts
// beyond this object only if save() follows.
std::string StandinStore::nextId(const std::string &prefix)
{
    const int next = _data["next"].get<int>();
    _data["next"] = next + 1;
    return prefix + std::to_string(next);
}

void StandinStore::save() const
{
    standin::writeFileAtomically(_root + "/standin-store.json", _data.dump());
}

namespace standin {

// On failure bytes stays untouched. An empty file succeeds with an empty string.
bool readFile(const std::string &path, std::string &bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    bytes = content.str();
    return true;
}

bool writeFileAtomically(const std::string &path, const std::string &bytes)
{
    // Placed beside the target so the rename stays within one file system and readers see either
    // the old content or the new, not a part.
    const std::string temporary = path + ".standin-tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file)
            return false;
        file << bytes;
        if (!file.flush())
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool fileExists(const std::string &path)
{
    struct stat info{};
    // lstat looks at the link itself, so a dangling symbolic link counts as existing and its name
    // is not taken for a backup.
    return ::lstat(path.c_str(), &info) == 0;
}

std::string fileNameOf(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(const std::string &path)
{
    // The directory is cut off first, so the dot in "/a.b/c" is not taken for an extension.
    // "A.TXT" gives "txt".
    const std::string name = fileNameOf(path);
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos)
        return {};
    std::string extension = name.substr(dot + 1);
    for (char &c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

std::string digestOf(const std::string &bytes)
{
    // FNV-1a: the tool's confirmation token only has to change with what it covers.
    std::uint64_t hash = 1469598103934665603ULL;
    // The unsigned type keeps bytes from 0x80 up from being sign-extended into the hash. The
    // multiplication wraps modulo 2^64 by design.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    // Sixteen hex digits, zero-padded, and the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

namespace {

// The code point starting at `at` and its length in bytes, or 0 for an invalid sequence.
std::size_t decodeOne(const std::string &bytes, std::size_t at, char32_t &point)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // the string.
    if (at + length > bytes.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        // Each following byte adds six bits: D0 96 starts with 0x10, shifts to 0x400 and adds
        // 0x16, giving U+0416.
        point = (point << 6) | (byte(at + i) & 0x3F);
    }
    static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past Unicode's end. C0 80 decodes to 0 in two
    // bytes, below the 0x80 that length 2 requires.
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

bool isUtf8(const std::string &bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t point = 0;
        const std::size_t length = decodeOne(bytes, at, point);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::u32string codePoints(const std::string &utf8)
{
    std::u32string text;
    for (std::size_t at = 0; at < utf8.size();) {
        char32_t point = 0;
        const std::size_t length = decodeOne(utf8, at, point);
        text.push_back(length == 0 ? U'\uFFFD' : point);
        // After a bad byte the decoder moves on by one, so it makes progress and picks up again at
        // the next valid lead. E2 82 at the end of the text gives two U+FFFD.
        at += length == 0 ? 1 : length;
    }
    return text;
}

// The reverse of decodeOne: U+0416 is below 0x800 and becomes 0xC0 | 0x10 and 0x80 | 0x16, the
// bytes D0 96.
std::string utf8Of(const std::u32string &text)
{
    std::string bytes;
    for (char32_t point : text) {
        if (point < 0x80) {
            bytes.push_back(char(point));
        } else if (point < 0x800) {
            bytes.push_back(char(0xC0 | (point >> 6)));
            bytes.push_back(char(0x80 | (point & 0x3F)));
        } else if (point < 0x10000) {
            bytes.push_back(char(0xE0 | (point >> 12)));
            bytes.push_back(char(0x80 | ((point >> 6) & 0x3F)));
            bytes.push_back(char(0x80 | (point & 0x3F)));
        } else {
            bytes.push_back(char(0xF0 | (point >> 18)));
            bytes.push_back(char(0x80 | ((point >> 12) & 0x3F)));
            bytes.push_back(char(0x80 | ((point >> 6) & 0x3F)));
            bytes.push_back(char(0x80 | (point & 0x3F)));
        }
    }
    return bytes;
}

} // namespace standin
