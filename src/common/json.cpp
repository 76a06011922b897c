/*
 * Writes compact JSON, parses it and reads single members leniently. parseJsonObject builds on
 * parseJson, which builds on tryParseJson and turns a discarded value into Failure. The member
 * readers go through jsonFind and answer with a fallback or an empty value when the kind is wrong.
 */
#include "common/json.h"

#include "common/failure.h"

namespace tessary {

std::string compactJson(const Json &value)
{
    // Indent -1 keeps everything on one line; the strict handler makes dump throw on a string that
    // is not valid UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

QByteArray compactJsonBytes(const Json &value)
{
    const std::string text = compactJson(value);
    return QByteArray(text.data(), qsizetype(text.size()));
}

Json parseJson(const QByteArray &bytes, const QString &message)
{
    Json value = tryParseJson(bytes);
    if (value.is_discarded())
        throw Failure(message);
    return value;
}

Json tryParseJson(QByteArrayView bytes)
{
    return parseBoundedJson(std::string_view(bytes.data(), size_t(bytes.size())));
}

Json parseJsonObject(const QByteArray &bytes, const QString &message)
{
    Json value = parseJson(bytes, message);
    if (!value.is_object())
        throw Failure(message);
    return value;
}

Json jsonList(const Json &object, const char *key)
{
    // An absent member comes back as null, which is no array, so it ends in the same empty list.
    Json value = jsonMember(object, key);
    return value.is_array() ? value : Json::array();
}

QString jsonValueText(const Json &value)
{
    if (value.is_string())
        return fromStd(value.get<std::string>());
    if (value.is_null())
        return {};
    return fromStd(compactJson(value));
}

Json jsonMember(const Json &object, const char *key, const Json &fallback)
{
    const Json *value = jsonFind(object, key);
    return value ? *value : fallback;
}

bool jsonIsString(const Json &object, const char *key)
{
    const Json *value = jsonFind(object, key);
    return value && value->is_string();
}

bool jsonIsObject(const Json &object, const char *key)
{
    const Json *value = jsonFind(object, key);
    return value && value->is_object();
}

bool jsonIsTrue(const Json &object, const char *key)
{
    const Json *value = jsonFind(object, key);
    // The kind is checked first because get<bool>() throws on anything but a boolean; the number 1
    // therefore reads as false.
    return value && value->is_boolean() && value->get<bool>();
}

Json jsonObject(const Json &object, const char *key)
{
    const Json *value = jsonFind(object, key);
    return value && value->is_object() ? *value : Json::object();
}

QString jsonString(const Json &object, const char *key, const QString &fallback)
{
    const Json *value = jsonFind(object, key);
    // get_ref borrows the string without copying it, but throws on another kind, so is_string must
    // come first.
    return value && value->is_string() ? fromStd(value->get_ref<const std::string &>()) : fallback;
}

std::string jsonText(const Json &object, const char *key)
{
    const Json *value = jsonFind(object, key);
    return value && value->is_string() ? value->get_ref<const std::string &>() : std::string();
}

} // namespace tessary
