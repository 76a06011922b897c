#include "localrelay/jsoncost.h"

#include "common/jsonoutsidestrings.h"

namespace tessary::localrelay {
namespace {

// A value's slot and the block an object, array or string takes, with what the allocator
// and a growing container add.
constexpr qint64 kPerValue = 64;

} // namespace

// One pass: the values are counted by what opens or separates them outside strings; the
// text itself is counted twice (a string's characters and its container's spare room).
qint64 JsonCost::ofText(QByteArrayView text)
{
    qint64 values = 1;
    jsonOutsideStrings(std::string_view(text.data(), size_t(text.size())), [&](char c) {
        values += c == '{' || c == '[' || c == ',' || c == ':' ? 1 : 0;
        return true;
    });
    return 2 * qint64(text.size()) + kPerValue * values;
}

qint64 JsonCost::of(const Json &value)
{
    qint64 cost = kPerValue;
    if (value.is_string())
        return cost + 2 * qint64(value.get_ref<const std::string &>().size());
    if (value.is_object()) {
        for (const auto &[key, member] : value.items())
            cost += kPerValue + 2 * qint64(key.size()) + of(member);
    } else if (value.is_array()) {
        for (const Json &element : value)
            cost += of(element);
    }
    return cost;
}

} // namespace tessary::localrelay
