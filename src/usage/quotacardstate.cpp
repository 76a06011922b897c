#include "usage/quotacardstate.h"

#include "usage/quotasnapshot.h"
#include "usage/quotasummary.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cmath>

namespace tessary {

namespace {

Json fromMap(const QVariantMap &map)
{
    return parseJson(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

QVariantMap window(const Json &record)
{
    const Json used = record["usedPercent"];
    QVariantMap line;
    line.insert(QStringLiteral("label"), quotaWindow(record.contains("windowDurationMins") ? record["windowDurationMins"] : Json())
                                             + QStringLiteral(": осталось ") + QuotaSummary::remainingShare(used));
    line.insert(QStringLiteral("fraction"), (100.0 - (used.is_number() ? used.get<double>() : 0.0)) / 100.0);
    QString reset;
    if (record.contains("resetsAt") && record["resetsAt"].is_number()) {
        const qint64 ms = qint64(std::llround(record["resetsAt"].get<double>() * 1000.0));
        reset = QStringLiteral("Обновление: ") + QuotaCardState::cardTime(QDateTime::fromMSecsSinceEpoch(ms));
    }
    line.insert(QStringLiteral("reset"), reset);
    return line;
}

// The digits after the seconds beyond the milliseconds ("…05.123456Z" gives 456).
int microsecondsOf(const Json &snapshot)
{
    static const QRegularExpression fraction(QStringLiteral("T\\d\\d:\\d\\d:\\d\\d\\.(\\d+)"));
    const QString text = fromStd(snapshot["checked_at"].get<std::string>());
    const QRegularExpressionMatch match = fraction.match(text);
    if (!match.hasMatch())
        return 0;
    const QString digits = (match.captured(1) + QStringLiteral("000000")).left(6);
    return digits.mid(3).toInt();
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
        if (!bucket.is_object())
            continue;
        QVariantList windows;
        for (const char *key : {"primary", "secondary"}) {
            if (bucket.contains(key) && bucket[key].is_object())
                windows.append(window(bucket[key]));
        }
        QVariantMap row;
        row.insert(QStringLiteral("name"), bucket.contains("name") && bucket["name"].is_string()
                                               ? fromStd(bucket["name"].get<std::string>())
                                               : QStringLiteral("Codex"));
        row.insert(QStringLiteral("windows"), windows);
        row.insert(QStringLiteral("unreported"), windows.isEmpty());
        list.append(row);
    }
    return list;
}

QString QuotaCardState::errorText() const
{
    if (!_json.contains("error") || _json["error"].is_null())
        return QString();
    return _json["error"].is_string() ? fromStd(_json["error"].get<std::string>()) : fromStd(compactJson(_json["error"]));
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
