#include "usage/quotasummary.h"

#include "usage/quotasnapshot.h"

#include <QStringList>
#include <cmath>

namespace tessary {

namespace {

QString wholeNumber(double value)
{
    return QString::number(std::floor(value + 0.5), 'f', 0);
}

void addShare(const Json &bucket, const char *key, QStringList &shares)
{
    const Json used = jsonMember(jsonMember(bucket, key), "usedPercent");
    if (used.is_number())
        shares << QuotaSummary::remainingShare(used);
}

} // namespace

QString QuotaSummary::remainingShare(const Json &usedPercent)
{
    const double used = usedPercent.is_number() ? usedPercent.get<double>() : 0.0;
    return wholeNumber(100.0 - used) + QLatin1Char('%');
}

QString QuotaSummary::windowLabel(const Json &minutes)
{
    if (!minutes.is_number())
        return QStringLiteral("Окно");
    const double value = minutes.get<double>();
    if (value >= 1440)
        return wholeNumber(value / 1440) + QStringLiteral(" дн.");
    if (value >= 60) {
        const bool whole = std::fmod(value, 60.0) == 0.0;
        const QString hours = whole ? wholeNumber(value / 60)
                                    : QString::number(std::floor(value / 60 * 10 + 0.5) / 10, 'f', 1);
        return hours + QStringLiteral(" ч.");
    }
    return fromStd(compactJson(minutes)) + QStringLiteral(" мин.");
}

QString QuotaSummary::summary(const Json &snapshot)
{
    QStringList shares;
    for (const Json &bucket : QuotaSnapshot::buckets(snapshot)) {
        if (!bucket.is_object())
            continue;
        addShare(bucket, "primary", shares);
        addShare(bucket, "secondary", shares);
    }
    if (shares.isEmpty())
        return QStringLiteral("Лимиты Codex недоступны");
    return QStringLiteral("Codex: осталось ") + shares.join(QStringLiteral(" / "));
}

} // namespace tessary
