/*
 * Turns a JSON tree into nested QVariants by recursion, filling each container from its converted
 * children.
 */
#include "common/jsonvariant.h"

#include <QVariantList>
#include <QVariantMap>

namespace tessary {

QVariant jsonToVariant(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        // QVariantMap sorts by key, so the order the members had in the JSON is lost here.
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(fromStd(it.key()), jsonToVariant(it.value()));
        return map;
    }
    case Json::value_t::array: {
        QVariantList list;
        list.reserve(qsizetype(value.size()));
        for (const Json &item : value)
            list.append(jsonToVariant(item));
        return list;
    }
    case Json::value_t::string:
        return fromStd(value.get_ref<const std::string &>());
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return QVariant::fromValue(value.get<qint64>());
    // Kept apart from signed integers: 18446744073709551615 fits quint64 but not qint64.
    case Json::value_t::number_unsigned:
        return QVariant::fromValue(value.get<quint64>());
    case Json::value_t::number_float:
        return value.get<double>();
    // Null ends here, as do binary and discarded values.
    default:
        return {};
    }
}

} // namespace tessary
