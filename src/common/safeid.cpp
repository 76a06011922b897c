/*
 * Accepts or refuses ids by length and character set; the device and JSON forms both end in the
 * QString check.
 */
#include "common/safeid.h"

namespace tessary {

bool isSafeId(const QString &id)
{
    if (id.isEmpty() || id.size() > kSafeIdLength)
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        // Spelled-out ranges keep non-ASCII letters and digits out, which
        // QChar::isLetterOrNumber() would accept.
        const bool allowed = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
                             || u == u'_' || u == u'-';
        if (!allowed)
            return false;
    }
    return true;
}

bool isDeviceId(const QString &id)
{
    return id.size() <= kDeviceIdLength && isSafeId(id);
}

bool isSafeId(const Json &id)
{
    return id.is_string() && isSafeId(fromStd(id.get<std::string>()));
}

} // namespace tessary
