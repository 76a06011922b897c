#pragma once

#include "common/json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <optional>

namespace tessary::relayvalues {

// Reading relay answers the way the console reads them: a missing key, or a value of
// another type, counts as absent; a value is true only when it is the boolean true.

inline Json member(const Json &map, const char *key)
{
    if (!map.is_object())
        return nullptr;
    const auto found = map.find(key);
    return found == map.end() ? Json(nullptr) : *found;
}

inline bool isTrue(const Json &map, const char *key)
{
    return member(map, key) == Json(true);
}

inline QString textOf(const Json &value)
{
    return value.is_string() ? fromStd(value.get<std::string>()) : QString();
}

inline std::optional<QString> optionalText(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return fromStd(value.get<std::string>());
}

inline QString orNull(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("null");
}

inline Json jsonOrNull(const std::optional<QString> &value)
{
    return value ? Json(toStd(*value)) : Json(nullptr);
}

inline QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A value the screen passed (a chat record, a request id) as JSON.
inline Json fromVariant(const QVariant &value)
{
    const QJsonArray wrapped{QJsonValue::fromVariant(value)};
    return parseJson(QJsonDocument(wrapped).toJson(QJsonDocument::Compact)).at(0);
}

} // namespace tessary::relayvalues
