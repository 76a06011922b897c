#include "usage/quotacardstate.h"

#include "usage/quotabuckets.h"
#include "common/persontime.h"
#include "usage/quotasnapshot.h"
#include "usage/quotasummary.h"

#include <QJsonDocument>
#include <QJsonObject>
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
        reset = QStringLiteral("Обновление: ") + personTime(time);
    }
    line.insert(QStringLiteral("reset"), reset);
    return line;
}

// The name a person reads for a limit. The agent's own name for it stands; where it gave
// only the limit's id (its fallback, e.g. "codex") or nothing, the card names it in plain
// words: Codex's own limit is the account's main one, any other is an additional limit,
// numbered when there are several.
bool namedByAgent(const Json &bucket)
{
    if (!bucket.contains("name") || !bucket["name"].is_string())
        return false;
    const QString name = fromStd(bucket["name"].get<std::string>()).trimmed();
    const QString id = bucket.contains("id") && bucket["id"].is_string() ? fromStd(bucket["id"].get<std::string>()) : QString();
    return !name.isEmpty() && name.compare(id, Qt::CaseInsensitive) != 0
           && name.compare(QStringLiteral("codex"), Qt::CaseInsensitive) != 0;
}

bool mainLimit(const Json &bucket)
{
    return !bucket.contains("id") || bucket["id"] == Json("codex");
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

// Nothing to list tells three different things: limits were read and there are none (an
// account or provider without them: said plainly, nothing to fix), a read failed before
// any arrived (the failure line follows), or nobody has read them (no agent connected).
QString QuotaCardState::emptyText() const
{
    if (!QuotaSnapshot::buckets(_json).empty())
        return QString();
    if (QuotaSnapshot::checkedAt(_json))
        return QStringLiteral("Этот аккаунт Codex не сообщает лимиты.");
    if (!errorText().isEmpty())
        return QStringLiteral("Лимиты пока не получены.");
    return QStringLiteral("Лимиты пока недоступны. Подключите Codex на компьютере.");
}

QVariantList QuotaCardState::buckets() const
{
    int additional = 0;
    for (const Json &bucket : QuotaSnapshot::buckets(_json))
        additional += bucket.is_object() && !namedByAgent(bucket) && !mainLimit(bucket) ? 1 : 0;
    int numbered = 0;
    QVariantList list;
    for (const Json &bucket : QuotaSnapshot::buckets(_json)) {
        if (list.size() >= kShownBuckets)
            break;
        if (!bucket.is_object())
            continue;
        QString name;
        if (namedByAgent(bucket))
            name = fromStd(bucket["name"].get<std::string>()).trimmed();
        else if (mainLimit(bucket))
            name = QStringLiteral("Основной лимит");
        else if (additional == 1)
            name = QStringLiteral("Дополнительный лимит");
        else
            name = QStringLiteral("Дополнительный лимит %1").arg(++numbered);
        QVariantList windows;
        for (const char *key : {"primary", "secondary"}) {
            if (const std::optional<QVariantMap> line = window(jsonMember(bucket, key)))
                windows.append(*line);
        }
        QVariantMap row;
        row.insert(QStringLiteral("name"), shortened(name));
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
    return stale + QStringLiteral("Проверено: ") + personTime(*checked);
}

} // namespace tessary
