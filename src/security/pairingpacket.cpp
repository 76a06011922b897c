/*
 * Reads loosely typed JSON for the pairing steps: body throws on bad input, while the other
 * readers answer none or false, so the caller chooses what a missing or mistyped member means.
 */
#include "security/pairingpacket.h"

#include "common/failurekinds.h"
#include "security/signing.h"

namespace tessary::pairingpacket {

Json body(const Json &packet)
{
    // find is called only on an object; for other values the end iterator stands in and the next
    // check refuses the packet.
    const auto found = packet.is_object() ? packet.find("body") : packet.end();
    if (!packet.is_object() || found == packet.end() || !found->is_string())
        throw FormatFailure(QStringLiteral("Пакет подключения без содержимого"));
    const auto bytes = signing::base64DecodeEither(found->get<std::string>());
    if (!bytes)
        throw FormatFailure(QStringLiteral("Пакет подключения не в base64"));
    const Json value = parseBoundedJson(*bytes);
    if (value.is_discarded() || !value.is_object())
        throw FormatFailure(QStringLiteral("Пакет подключения не является объектом JSON"));
    return value;
}

std::optional<qint64> integer(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto found = object.find(key);
    // The number 5 passes, while 5.0 and the text "5" give none.
    if (found == object.end() || !found->is_number_integer())
        return std::nullopt;
    return found->get<qint64>();
}

bool listHolds(const Json &list, const std::string &value)
{
    if (!list.is_array())
        return false;
    for (const Json &item : list) {
        if (item.is_string() && item.get<std::string>() == value)
            return true;
    }
    return false;
}

std::optional<Json> objectAt(const Json &state, const char *key)
{
    if (!state.is_object())
        return std::nullopt;
    const auto found = state.find(key);
    if (found == state.end() || !found->is_object())
        return std::nullopt;
    // This is a copy, so an edit must be written back into the state, as PeerSigner::buildRequest
    // does.
    return *found;
}

} // namespace tessary::pairingpacket
