#include "common/failure.h"

#include <nlohmann/json.hpp>

namespace tessary {

QString failureText(const std::exception &error)
{
    if (const auto *failure = dynamic_cast<const Failure *>(&error))
        return failure->message();
    // The JSON library's own English text names its internals, not what went wrong for
    // the person: a value of an unexpected shape is data in the wrong format.
    if (dynamic_cast<const nlohmann::json::exception *>(&error))
        return QStringLiteral("Получены данные в неверном формате. Повторите действие позже");
    return QString::fromUtf8(error.what());
}

QString failureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return failureText(error);
    } catch (...) {
        return QStringLiteral("Неизвестная ошибка");
    }
}

} // namespace tessary
