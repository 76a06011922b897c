#pragma once

#include "common/boundedjson.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <nlohmann/json.hpp>
#include <string>

namespace tessary {

// Key order and 64-bit integers survive a read and a write with this type.
using Json = nlohmann::ordered_json;

// No blanks between tokens; only the double quote, the backslash and control
// characters are escaped, everything else is written as raw UTF-8.
std::string compactJson(const Json &value);
QByteArray compactJsonBytes(const Json &value);

// Strict parse of UTF-8 text; throws Failure with `message` on any error, text nested
// deeper than kJsonNestingLimit included.
Json parseJson(const QByteArray &bytes, const QString &message = QStringLiteral("Неверный JSON"));
// Like parseJson, but the value must be an object.
Json parseJsonObject(const QByteArray &bytes, const QString &message = QStringLiteral("Неверный JSON"));

// The same without a throw: a discarded value (`is_discarded()`, neither object nor array)
// for anything parseJson refuses.
Json tryParseJson(QByteArrayView bytes);

inline std::string toStd(const QString &text) { return text.toStdString(); }
inline QString fromStd(const std::string &text) { return QString::fromStdString(text); }

// Reading one member of a JSON map, the same way everywhere: a value that is not a map,
// or a map without the member, reads as absent, and nothing throws.
// The member in place, or none: read without a copy (a streamed answer's every event and
// a long history's every item go through here). Inline, as the callers' loops are hot.
inline const Json *jsonFind(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}
// The member as it is, or `fallback` (null unless given) when it is absent.
Json jsonMember(const Json &object, const char *key, const Json &fallback = Json());
// Whether the member is present and of that kind (true: the JSON value true).
bool jsonIsString(const Json &object, const char *key);
bool jsonIsObject(const Json &object, const char *key);
bool jsonIsTrue(const Json &object, const char *key);
// The member when it is a map, else an empty map.
Json jsonObject(const Json &object, const char *key);
// The value of a string member, or `fallback` when it is missing or not a string.
QString jsonString(const Json &object, const char *key, const QString &fallback = {});
// The same as UTF-8 bytes, the empty text when it is missing or not a string.
std::string jsonText(const Json &object, const char *key);

// A list member; an empty list when it is missing or not a list.
Json jsonList(const Json &object, const char *key);
// Any value as text: a string as it is, null as "", anything else as its compact JSON.
QString jsonValueText(const Json &value);

} // namespace tessary
