#pragma once

#include "common/json.h"

#include <QByteArray>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessary {

// Reads the text of the ledger's file in one pass, in time linear in its size: the rows
// are taken one by one as the text goes by, and no object of any size is searched key by
// key (the key-ordered JSON map would cost the square of its keys). What is taken is
// bounded: at most `rowLimit` rows, `rowValueLimit` values in one row and `valueLimit`
// values in all; reading stops at the first bound and keeps what it has. Duplicate keys
// behave as a whole-text parse has them: the last value, at the place of the first.
class UsageLedgerReader
{
public:
    static constexpr std::size_t rowLimit = 20000;
    static constexpr std::size_t rowValueLimit = 20000;
    static constexpr std::size_t valueLimit = 3000000;

    enum class Outcome {
        Read,        // the whole text was read
        Bounded,     // a bound was reached; what came before it is kept
        NotLedger,   // not JSON, nested too deep, or not an object at the top
    };

    struct Content
    {
        Outcome outcome = Outcome::NotLedger;
        Json schema;
        Json scope;
        Json device;
        // Whether "rows" was met and was an object (its last occurrence counts).
        bool rowsObject = false;
        std::vector<std::pair<std::string, Json>> rows;
    };

    static Content read(const QByteArray &text);

    // The reader's side of the JSON library's event interface; not for callers.
    using string_t = Json::string_t;
    bool null();
    bool boolean(bool value);
    bool number_integer(Json::number_integer_t value);
    bool number_unsigned(Json::number_unsigned_t value);
    bool number_float(Json::number_float_t value, const string_t &text);
    bool string(string_t &value);
    bool binary(Json::binary_t &value);
    bool start_object(std::size_t count);
    bool key(string_t &name);
    bool end_object();
    bool start_array(std::size_t count);
    bool end_array();
    bool parse_error(std::size_t position, const std::string &token, const nlohmann::detail::exception &error);

private:
    // Where a value that begins goes.
    enum class Place { Top, TopMember, Row, Inside };
    // One open array or object of the value being built; large objects get a key index.
    struct Open
    {
        Json *container;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    UsageLedgerReader() = default;
    Place place() const;
    bool value(Json made);
    bool opened(Json made);
    bool rowBegins();
    bool counted();
    Json *addToOpen(Json made);
    Json *addMember(Open &open, Json made);
    void finishBuilt();
    void keepRow(std::string key, Json row);

    Content _content;
    // Top level: open once the outer object began; `_inRows` while inside "rows".
    bool _topOpen = false;
    bool _topClosed = false;
    bool _inRows = false;
    std::string _topKey;
    std::string _rowKey;
    std::string _memberKey;
    // The value being built (a member of the top level or one row) and its open containers.
    Json _built;
    std::vector<Open> _open;
    std::unordered_map<std::string, std::size_t> _rowPlaces;
    std::size_t _values = 0;
    std::size_t _rowValues = 0;
    bool _bounded = false;
};

} // namespace tessary
