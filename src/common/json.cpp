#include "common/json.h"

#include "common/failure.h"

namespace tessary {

std::string compactJson(const Json &value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

QByteArray compactJsonBytes(const Json &value)
{
    const std::string text = compactJson(value);
    return QByteArray(text.data(), qsizetype(text.size()));
}

Json parseJson(const QByteArray &bytes, const QString &message)
{
    try {
        return Json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const Json::exception &) {
        throw Failure(message);
    }
}

Json parseJsonObject(const QByteArray &bytes, const QString &message)
{
    Json value = parseJson(bytes, message);
    if (!value.is_object())
        throw Failure(message);
    return value;
}

QString jsonString(const Json &object, const char *key, const QString &fallback)
{
    if (!object.is_object())
        return fallback;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return fallback;
    return fromStd(found->get<std::string>());
}

} // namespace tessary
