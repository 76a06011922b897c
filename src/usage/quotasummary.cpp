/*
 * Formats quota numbers as short Russian texts. summary() collects one share per window through
 * addShare() and remainingShare(), while windowLabel() works on its own; each result depends on
 * the arguments alone.
 */
#include "usage/quotasummary.h"

#include "usage/quotabuckets.h"
#include "usage/quotasnapshot.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

namespace tessary {

namespace {

// Adding 0.5 before floor() rounds halves up, so 62.5 becomes 63.
QString wholeNumber(double value)
{
    return QString::number(std::floor(value + 0.5), 'f', 0);
}

void addShare(const Json &bucket, const char *key, QStringList &shares)
{
    // The number is checked here because remainingShare() reads anything else as nothing used and
    // would show an unknown window as "100%".
    const Json used = jsonMember(jsonMember(bucket, key), "usedPercent");
    if (used.is_number())
        shares << QuotaSummary::remainingShare(used);
}

} // namespace

QString QuotaSummary::remainingShare(const Json &usedPercent)
{
    const double given = usedPercent.is_number() ? usedPercent.get<double>() : 0.0;
    const double used = std::isfinite(given) ? std::clamp(given, 0.0, 100.0) : 0.0;
    return wholeNumber(100.0 - used) + QLatin1Char('%');
}

QString QuotaSummary::windowLabel(const Json &minutes)
{
    // A length no limit has is drawn as no length at all, never as its hundreds of digits.
    const double value = minutes.is_number() ? minutes.get<double>() : -1.0;
    if (!std::isfinite(value) || value < 0 || value > kLongestQuotaWindowMins)
        return QStringLiteral("Окно");
    if (value >= 1440)
        return wholeNumber(value / 1440) + QStringLiteral(" дн.");
    if (value >= 60) {
        const bool whole = std::fmod(value, 60.0) == 0.0;
        // Whole hours are written without a decimal, others with one: 120 gives "2 ч." and 90
        // gives "1.5 ч.". The choice is made before rounding, so 61 minutes reads "1.0 ч.".
        const QString hours = whole ? wholeNumber(value / 60)
                                    : QString::number(std::floor(value / 60 * 10 + 0.5) / 10, 'f', 1);
        return hours + QStringLiteral(" ч.");
    }
    // Here the decimal is decided after rounding: 45.25 becomes 45.3 and keeps it, while 45.01
    // becomes 45 and loses it.
    const double tenths = std::floor(value * 10 + 0.5) / 10;
    return QString::number(tenths, 'f', std::fmod(tenths, 1.0) == 0.0 ? 0 : 1) + QStringLiteral(" мин.");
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
