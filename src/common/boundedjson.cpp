#include "common/boundedjson.h"

#include "common/jsonoutsidestrings.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary {

bool jsonNestingWithin(std::string_view text, int limit)
{
    int depth = 0;
    return jsonOutsideStrings(text, [&](char c) {
        if (c == '[' || c == '{')
            return ++depth <= limit;
        if (c == ']' || c == '}')
            --depth;
        return true;
    });
}

namespace {

using Value = nlohmann::ordered_json;
// The members of an object being read, in their order. Unlike the library's own map, whose
// pairs hold a const key and so are copied (values and all) whenever its vector grows,
// these move.
using Members = std::vector<std::pair<std::string, Value>>;

// Where each key of one object stands among its members, for objects too large to search
// key by key: open addressing over member positions, each beside its key's hash, so a key
// is found in constant time, unequal keys are told apart without reading them, and the
// table grows without hashing a key twice.
class KeyIndex
{
public:
    // Small objects are searched directly; from this many members on, through the table.
    static constexpr size_t kFrom = 16;

    // The position of an earlier member with the key of member `position`, or none, in
    // which case `position` is entered.
    std::optional<size_t> enter(const Members &members, size_t position)
    {
        if (_slots.empty()) {
            if (members.size() < kFrom)
                return searched(members, position);
            for (size_t entered = 0; entered < position; ++entered)
                grow(Slot{std::uint32_t(entered + 1), hashOf(members[entered].first)});
        }
        const std::string &key = members[position].first;
        const std::uint32_t hash = hashOf(key);
        const size_t mask = _slots.size() - 1;
        for (size_t slot = hash & mask; _slots[slot].position != 0; slot = (slot + 1) & mask) {
            const Slot &taken = _slots[slot];
            if (taken.hash == hash && members[taken.position - 1].first == key)
                return taken.position - 1;
        }
        grow(Slot{std::uint32_t(position + 1), hash});
        return std::nullopt;
    }

private:
    struct Slot
    {
        std::uint32_t position = 0;   // a member's position plus one; 0 is empty
        std::uint32_t hash = 0;
    };

    static std::uint32_t hashOf(const std::string &key) { return std::uint32_t(std::hash<std::string>{}(key)); }

    static std::optional<size_t> searched(const Members &members, size_t position)
    {
        for (size_t earlier = 0; earlier < position; ++earlier) {
            if (members[earlier].first == members[position].first)
                return earlier;
        }
        return std::nullopt;
    }

    // Enters a slot whose key is not in the table, keeping the table at most half full.
    void grow(Slot entry)
    {
        if ((_count + 1) * 2 > _slots.size()) {
            std::vector<Slot> old(std::max<size_t>(64, _slots.size() * 2));
            old.swap(_slots);
            for (const Slot &slot : old) {
                if (slot.position != 0)
                    place(slot);
            }
        }
        place(entry);
        ++_count;
    }

    void place(Slot entry)
    {
        const size_t mask = _slots.size() - 1;
        size_t slot = entry.hash & mask;
        while (_slots[slot].position != 0)
            slot = (slot + 1) & mask;
        _slots[slot] = entry;
    }

    std::vector<Slot> _slots;
    size_t _count = 0;
};

// One array or object still open while its text is read.
struct OpenValue
{
    explicit OpenValue(bool isObject)
        : object(isObject)
    {
    }

    bool object;
    Value::array_t items;
    Members members;
    KeyIndex keys;
    Value *slot = nullptr;   // the member whose value comes next
};

// Builds the value of a text from the reader's events, in time linear in the text: the
// library's own builder looks every key up in the object's vector (n² for n keys). Keys
// keep their first place, and a repeated key takes its last value, as with the library.
class LinearBuilder
{
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    explicit LinearBuilder(int depthLimit)
        : _depthLimit(depthLimit)
    {
    }

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool value) { return put(Value(value)); }
    bool number_integer(number_integer_t value) { return put(Value(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Value(value)); }
    bool number_float(number_float_t value, const string_t &) { return put(Value(value)); }
    bool string(string_t &value) { return put(Value(std::move(value))); }
    bool binary(binary_t &) { return false; }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    bool key(string_t &key)
    {
        OpenValue &top = _open.back();
        top.members.emplace_back(std::move(key), Value());
        const size_t position = top.members.size() - 1;
        if (const std::optional<size_t> earlier = top.keys.enter(top.members, position)) {
            top.members.pop_back();
            top.slot = &top.members[*earlier].second;
        } else {
            top.slot = &top.members.back().second;
        }
        return true;
    }

    bool end_object()
    {
        Value object(Value::value_t::object);
        auto &members = object.get_ref<Value::object_t &>();
        Members &read = _open.back().members;
        members.reserve(read.size());
        for (auto &[key, value] : read)
            members.emplace_back(std::move(key), std::move(value));
        _open.pop_back();
        return put(std::move(object));
    }

    bool end_array()
    {
        Value array(std::move(_open.back().items));
        _open.pop_back();
        return put(std::move(array));
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

    Value take() { return std::move(_root); }

private:
    bool open(bool object)
    {
        if (int(_open.size()) >= _depthLimit)
            return false;
        _open.emplace_back(object);
        return true;
    }

    bool put(Value value)
    {
        if (_open.empty()) {
            _root = std::move(value);
            return true;
        }
        OpenValue &top = _open.back();
        if (top.object)
            *top.slot = std::move(value);
        else
            top.items.push_back(std::move(value));
        return true;
    }

    int _depthLimit;
    // A deque: opening an inner value must not move the outer ones, whose next member's
    // place is held by address.
    std::deque<OpenValue> _open;
    Value _root;
};

// Builds the value in place, as the library's own builder does, for text whose objects are
// all small: a key is looked up among at most `KeyIndex::kFrom` members, so the time stays
// linear in the text. The first object that grows past that stops the reading, and the
// text is read again by the linear builder. Most lines of the agent's stream are a few
// small objects, which this reads without the linear builder's bookkeeping of open values.
class SmallObjectsBuilder
{
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    explicit SmallObjectsBuilder(int depthLimit)
        : _depthLimit(depthLimit)
    {
    }

    bool null() { return put(Value(nullptr)) != nullptr; }
    bool boolean(bool value) { return put(Value(value)) != nullptr; }
    bool number_integer(number_integer_t value) { return put(Value(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return put(Value(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t &) { return put(Value(value)) != nullptr; }
    bool string(string_t &value) { return put(Value(std::move(value))) != nullptr; }
    bool binary(binary_t &) { return false; }

    bool start_object(std::size_t) { return open(Value::value_t::object); }
    bool start_array(std::size_t) { return open(Value::value_t::array); }

    bool key(string_t &key)
    {
        Open &top = _open.back();
        if (++top.keys > KeyIndex::kFrom) {
            _large = true;
            return false;
        }
        auto &members = top.value->get_ref<Value::object_t &>();
        for (auto &member : members) {
            // A repeated key keeps its first place and takes the last value.
            if (member.first == key) {
                _slot = &member.second;
                return true;
            }
        }
        if (members.size() == members.capacity())
            grow(members);
        members.emplace_back(std::move(key), Value());
        _slot = &members.back().second;
        return true;
    }

    bool end_object()
    {
        _open.pop_back();
        return true;
    }
    bool end_array()
    {
        _open.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

    // The reading stopped at an object too large for this builder, not at bad text.
    bool large() const { return _large; }
    Value take() { return std::move(_root); }

private:
    struct Open
    {
        Value *value;
        size_t keys;
    };

    // The library's map holds its keys const, so a vector that grows by itself would copy
    // every member's value, nested ones and all; here the values move and only keys are
    // copied.
    static void grow(Value::object_t &members)
    {
        Value::object_t grown;
        grown.reserve(std::max<size_t>(4, members.size() * 2));
        for (auto &member : members)
            grown.emplace_back(member.first, std::move(member.second));
        members.swap(grown);
    }

    bool open(Value::value_t type)
    {
        if (int(_open.size()) >= _depthLimit)
            return false;
        Value *made = put(Value(type));
        _open.push_back(Open{made, 0});
        return true;
    }

    // Where the value now lies: its place in the open array or object, or the root.
    Value *put(Value value)
    {
        if (_open.empty()) {
            _root = std::move(value);
            return &_root;
        }
        Value &top = *_open.back().value;
        if (top.is_array()) {
            auto &items = top.get_ref<Value::array_t &>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *_slot = std::move(value);
        return _slot;
    }

    int _depthLimit;
    // Open values are held by address: an inner value is only ever added to the innermost
    // open one, so the places of the outer ones do not move while they are open.
    std::vector<Open> _open;
    Value *_slot = nullptr;   // the member whose value comes next
    bool _large = false;
    Value _root;
};

template<typename Builder>
bool readWith(std::string_view text, Builder &builder)
{
    try {
        return nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::ordered_json::exception &) {
        return false;
    }
}

} // namespace

nlohmann::ordered_json parseBoundedJson(std::string_view text)
{
    const Value discarded(Value::value_t::discarded);
    {
        SmallObjectsBuilder small(kJsonNestingLimit);
        if (readWith(text, small))
            return small.take();
        if (!small.large())
            return discarded;
    }
    LinearBuilder builder(kJsonNestingLimit);
    if (!readWith(text, builder))
        return discarded;
    return builder.take();
}

} // namespace tessary
