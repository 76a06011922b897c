#pragma once

// What the stand-in document tool keeps between its runs: the imported documents, the
// composed results and the prepared saves, in "<root>/standin-store.json". Each run holds
// an exclusive lock on the store for its whole life, so runs that overlap take turns.

#include <nlohmann/json.hpp>

#include <string>

using Json = nlohmann::ordered_json;

class StandinStore
{
public:
    explicit StandinStore(std::string root);
    ~StandinStore();
    StandinStore(const StandinStore &) = delete;
    StandinStore &operator=(const StandinStore &) = delete;

    // {"next": n, "documents": {id: …}, "artifacts": {id: …}, "saves": {id: …}}
    Json &data() { return _data; }
    // A fresh id with this prefix ("doc-", "art-", "save-").
    std::string nextId(const std::string &prefix);
    void save() const;

private:
    std::string _root;
    int _lock = -1;
    Json _data;
};

// Small helpers the operations share.
namespace standin {
bool readFile(const std::string &path, std::string &bytes);
bool writeFileAtomically(const std::string &path, const std::string &bytes);
bool fileExists(const std::string &path);
// Lowercase extension after the last dot of the file name, "" when there is none.
std::string extensionOf(const std::string &path);
std::string fileNameOf(const std::string &path);
// An opaque digest of the bytes, as 16 hexadecimal digits.
std::string digestOf(const std::string &bytes);
bool isUtf8(const std::string &bytes);
// The text decoded into code points (invalid bytes become U+FFFD).
std::u32string codePoints(const std::string &utf8);
std::string utf8Of(const std::u32string &text);
} // namespace standin
