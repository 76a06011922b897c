/*
 * Turns single JSON values from the relay into the Russian texts and figures the usage page shows.
 * The functions keep no state and can be called in any order. A value of the wrong kind or an
 * unfamiliar word gets a placeholder or a default wording. Inside, number and money round through
 * fixed, startedAt writes through dateTime, and long texts are cut by shortened.
 */
#include "usage/usagereportformat.h"

#include <cmath>

namespace tessary::UsageReportFormat {
namespace {

// Rounds to `digits` decimals with ties going up, as the relay's own figures are written.
QString fixed(double value, int digits)
{
    const double scale = std::pow(10.0, digits);
    // With one digit, 2.25 goes to 22.5, then 23 and "2.3", while -2.25 goes to -22 and "-2.2": a
    // tie moves towards positive infinity, not away from zero.
    return QString::number(std::floor(value * scale + 0.5) / scale, 'f', digits);
}

} // namespace

QString number(const Json &value)
{
    if (!value.is_number())
        return QStringLiteral("—");
    // Integers never pass through a double, which would lose digits above 2^53; the unsigned
    // branch keeps values beyond the qint64 range.
    if (value.is_number_integer())
        return value.is_number_unsigned() ? QString::number(value.get<quint64>()) : QString::number(value.get<qint64>());
    const double real = value.get<double>();
    if (!std::isfinite(real))
        return QStringLiteral("—");
    // A double such as 12.0 is written "12". The bound keeps the cast inside the qint64 range,
    // where it is defined.
    if (real == std::trunc(real) && std::fabs(real) < 9.0e18)
        return QString::number(qint64(real));
    return fixed(real, 1);
}

QString money(const Json &value)
{
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        return QStringLiteral("—");
    return QStringLiteral("USD ") + fixed(value.get<double>(), 6);
}

QString dateTime(const QDateTime &time)
{
    if (!time.isValid())
        return {};
    return time.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

QString startedAt(const Json &seconds)
{
    if (!seconds.is_number() || !std::isfinite(seconds.get<double>()))
        return QStringLiteral("—");
    return dateTime(QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds.get<double>() * 1000.0))));
}

QString quality(const Json &value)
{
    if (value == Json("reported"))
        return QStringLiteral("полный");
    if (value == Json("partial"))
        return QStringLiteral("частичный");
    return QStringLiteral("нет данных");
}

QString status(const Json &value)
{
    if (value == Json("running"))
        return QStringLiteral("в работе");
    if (value == Json("completed"))
        return QStringLiteral("завершено");
    if (value == Json("failed"))
        return QStringLiteral("ошибка");
    if (value == Json("interrupted"))
        return QStringLiteral("отменено");
    if (value == Json("unknown"))
        return QStringLiteral("не подтверждено");
    return QStringLiteral("—");
}

QString coverage(const Json &value)
{
    if (value == Json("has_records"))
        return QStringLiteral("Есть записи");
    if (value == Json("no_records_in_period"))
        return QStringLiteral("Нет записей за период");
    return QStringLiteral("Счётчики ещё не поступали");
}

QString operation(const Json &value)
{
    // Anything but "coding", an absent value included, takes the second wording.
    return value == Json("coding") ? QStringLiteral("кодинг") : QStringLiteral("бытовуха");
}

QString aiAccountLabel(const Json &account)
{
    if (!account.is_object())
        return QStringLiteral("Не зафиксирован");
    const Json state = jsonMember(account, "state");
    if (state == Json("mixed"))
        return QStringLiteral("Аккаунт менялся / не подтверждён");
    // Masked labels of two accounts can be equal, so the first six characters of the id tell them
    // apart.
    if (state == Json("observed"))
        return text(jsonMember(account, "label", Json(""))) + QStringLiteral(" · ") + jsonString(account, "id").left(6);
    if (jsonMember(account, "kind") == Json("apiKey"))
        return QStringLiteral("API: аккаунт не передан");
    return QStringLiteral("Не определён");
}

QString text(const Json &value)
{
    if (value.is_structured())
        return QStringLiteral("—");
    return shortened(jsonValueText(value));
}

QString shortened(const QString &text)
{
    return text.size() <= shownText ? text : text.left(shownText) + QStringLiteral("…");
}

} // namespace tessary::UsageReportFormat
