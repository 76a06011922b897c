#include "usage/quotacardstate.h"

#include "usage/quotabuckets.h"
#include "usage/quotasnapshot.h"
#include "usage/quotasummary.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cmath>
#include <optional>

namespace tessary {

namespace {

// A snapshot from another computer (the console shows a host's) is drawn as far as it has
// the form of one: more limits than any account has are not drawn, nor more text than a
// line holds.
constexpr int kShownBuckets = 20;
constexpr int kShownText = 200;

QString shortened(const QString &text)
{
    return text.size() <= kShownText ? text : text.left(kShownText) + QStringLiteral("…");
}

Json fromMap(const QVariantMap &map)
{
    const Json value = tryParseJson(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
    return value.is_object() ? value : Json::object();
}

// A window as the card draws it; none unless it has a used share it can show.
std::optional<QVariantMap> window(const Json &value)
{
    const Json record = quotaWindowRecord(value);
    if (!record.is_object())
        return std::nullopt;
    const Json used = jsonMember(record, "usedPercent");
    QVariantMap line;
    line.insert(QStringLiteral("label"), quotaWindow(jsonMember(record, "windowDurationMins"))
                                             + QStringLiteral(": осталось ") + QuotaSummary::remainingShare(used));
    line.insert(QStringLiteral("fraction"), (100.0 - used.get<double>()) / 100.0);
    QString reset;
    // The record keeps only a reset time a date can be written for.
    const Json resets = jsonMember(record, "resetsAt");
    if (resets.is_number()) {
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(resets.get<double>() * 1000.0)));
        reset = QStringLiteral("Обновление: ") + QuotaCardState::cardTime(time);
    }
    line.insert(QStringLiteral("reset"), reset);
    return line;
}

// The digits of "checked_at" beyond its milliseconds ("…05.123456Z" gives 456): the card
// writes a check time as precisely as it was stamped.
int microsecondsOf(const Json &snapshot)
{
    static const QRegularExpression fraction(QStringLiteral("T\\d\\d:\\d\\d:\\d\\d\\.(\\d+)"));
    const Json checked = jsonMember(snapshot, "checked_at");
    if (!checked.is_string())
        return 0;
    const QRegularExpressionMatch match = fraction.match(fromStd(checked.get<std::string>()));
    if (!match.hasMatch())
        return 0;
    return (match.captured(1) + QStringLiteral("000000")).mid(3, 3).toInt();
}

// The limit's name as the bucket carries it ("limitName", else "limitId", else "Codex");
// a host's snapshot without a name of text reads as the agent's own default.
QString bucketName(const Json &bucket)
{
    const Json name = jsonMember(bucket, "name");
    return name.is_string() ? fromStd(name.get<std::string>()) : QStringLiteral("Codex");
}

} // namespace

QuotaCardState::QuotaCardState(QObject *parent)
    : QObject(parent)
{
}

void QuotaCardState::setSnapshot(const QVariantMap &snapshot)
{
    if (snapshot == _snapshot)
        return;
    _snapshot = snapshot;
    _json = fromMap(snapshot);
    Q_EMIT changed();
}

QString QuotaCardState::emptyText() const
{
    return QuotaSnapshot::buckets(_json).empty() ? QStringLiteral("Лимиты пока недоступны. Подключите Codex на компьютере.")
                                                 : QString();
}

QVariantList QuotaCardState::buckets() const
{
    QVariantList list;
    for (const Json &bucket : QuotaSnapshot::buckets(_json)) {
        if (list.size() >= kShownBuckets)
            break;
        if (!bucket.is_object())
            continue;
        QVariantList windows;
        for (const char *key : {"primary", "secondary"}) {
            if (const std::optional<QVariantMap> line = window(jsonMember(bucket, key)))
                windows.append(*line);
        }
        QVariantMap row;
        row.insert(QStringLiteral("name"), shortened(bucketName(bucket)));
        row.insert(QStringLiteral("windows"), windows);
        row.insert(QStringLiteral("unreported"), windows.isEmpty());
        list.append(row);
    }
    return list;
}

QString QuotaCardState::errorText() const
{
    const Json error = jsonMember(_json, "error");
    return error.is_null() ? QString() : shortened(jsonValueText(error));
}

QString QuotaCardState::checkedLine() const
{
    return checkedLine(QDateTime::currentDateTimeUtc());
}

QString QuotaCardState::checkedLine(const QDateTime &now) const
{
    const std::optional<QDateTime> checked = QuotaSnapshot::checkedAt(_json);
    if (!checked)
        return QString();
    const QString stale = QuotaSnapshot::isStale(*checked, now) ? QStringLiteral("Данные устарели. ") : QString();
    return stale + QStringLiteral("Проверено: ") + cardTime(*checked, microsecondsOf(_json));
}

QString QuotaCardState::cardTime(const QDateTime &time, int microseconds)
{
    QString text = time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (microseconds > 0)
        text += QStringLiteral("%1").arg(microseconds, 3, 10, QLatin1Char('0'));
    return text;
}

} // namespace tessary
