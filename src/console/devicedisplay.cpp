/*
 * Reads one device record and derives the texts, the icon name and the list membership shown for
 * it. The functions keep no state and change nothing, so they can be called in any order; the
 * clock enters only through the moment passed for the presence line. The "access_state" text and
 * the "revoked" flag are weighed together, and a blocked state outranks a revoked flag both in the
 * presence line and in the sorting into lists.
 */
#include "console/devicedisplay.h"

#include <QTextBoundaryFinder>
#include <cmath>

namespace tessary {
namespace {



// Strict test: the number 1 or the text "true" does not count, only the JSON boolean.
bool isTrue(const Json &device, const char *key)
{
    return jsonMember(device, key) == Json(true);
}

// The first `count` user-perceived characters.
QString firstCharacters(const QString &value, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, value);
    int taken = 0;
    while (taken < count && finder.toNextBoundary() != -1)
        ++taken;
    // Fewer steps than asked means the text ran out, so it is returned whole. Otherwise the finder
    // stands right after the last wanted character, and its position is in UTF-16 units, as left()
    // expects.
    return taken < count ? value : value.left(finder.position());
}

QString twoDigits(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

QString deviceCode(const Json &device)
{
    if (jsonMember(device, "display_id").is_string())
        return jsonString(device, "display_id");
    QString id = jsonString(device, "id");
    // The prefix has to go before the dashes do, or it would no longer match.
    // "install-1a2b-3c4d-5e6f-7a8b" becomes "1a2b3c4d5e6f7a8b" and then "1A2B3C4D5E6F".
    if (id.startsWith(QLatin1String("install-")))
        id.remove(0, 8);
    id.remove(QLatin1Char('-'));
    return firstCharacters(id.toUpper(), 12);
}

QString devicePlatform(const Json &device)
{
    const QString platform = jsonString(device, "platform");
    if (platform == QLatin1String("android"))
        return QStringLiteral("Android");
    if (platform == QLatin1String("linux"))
        return QStringLiteral("Linux");
    if (platform == QLatin1String("windows"))
        return QStringLiteral("Windows");
    if (platform == QLatin1String("macos"))
        return QStringLiteral("macOS");
    if (platform == QLatin1String("ios"))
        return QStringLiteral("iOS");
    return QStringLiteral("Платформа не указана");
}

QString devicePresence(const Json &device, const QDateTime &now)
{
    const QString access = jsonString(device, "access_state");
    if (access == QLatin1String("blocked"))
        return QStringLiteral("Заблокировано");
    if (access == QLatin1String("forgotten"))
        return QStringLiteral("Забыто");
    // Tested after the blocked and forgotten states, so a revoked device in one of those shows the
    // more specific text.
    if (isTrue(device, "revoked") || access == QLatin1String("signed_out"))
        return QStringLiteral("Вход отключён");
    if (isTrue(device, "online"))
        return jsonString(device, "presence_source") == QLatin1String("recent_contact") ? QStringLiteral("Недавно на связи")
                                                                                  : QStringLiteral("Онлайн");
    const Json seen = jsonMember(device, "last_seen");
    if (!seen.is_number() || seen.get<double>() <= 0)
        return QStringLiteral("Не в сети · время неизвестно");
    // The record holds seconds, possibly with a fraction: 1700000000.25 becomes 1700000000250 ms.
    const QDateTime contact = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seen.get<double>() * 1000.0)));
    const qint64 age = contact.msecsTo(now);
    // A contact later than `now`, as when two clocks disagree, gives a negative age and also lands
    // here.
    if (age < 60000)
        return QStringLiteral("Было на связи только что");
    // Whole minutes, rounded down: 90000 ms gives 1 and 3599999 ms gives 59.
    if (age < 3600000)
        return QStringLiteral("Было на связи %1 мин. назад").arg(age / 60000);
    const QDateTime local = contact.toLocalTime();
    return QStringLiteral("Было на связи %1.%2.%3 в %4:%5")
        .arg(twoDigits(local.date().day()), twoDigits(local.date().month()), QString::number(local.date().year()),
             twoDigits(local.time().hour()), twoDigits(local.time().minute()));
}

QString deviceIcon(const Json &device)
{
    static const QStringList forms = {QStringLiteral("phone"), QStringLiteral("tablet"), QStringLiteral("laptop"),
                                      QStringLiteral("desktop")};
    const QString form = jsonString(device, "form");
    if (forms.contains(form))
        return form;
    return jsonString(device, "kind") == QLatin1String("host") ? QStringLiteral("computer") : QStringLiteral("device");
}

bool isBlockedDevice(const Json &device)
{
    return jsonString(device, "access_state") == QLatin1String("blocked");
}

bool isKnownDevice(const Json &device)
{
    const QString access = jsonString(device, "access_state");
    return !isTrue(device, "revoked") && access != QLatin1String("blocked") && access != QLatin1String("forgotten");
}

bool isArchivedDevice(const Json &device)
{
    const QString access = jsonString(device, "access_state");
    // A device that is both revoked and blocked is neither known nor archived; isBlockedDevice()
    // is the test that finds it.
    return access == QLatin1String("forgotten") || (isTrue(device, "revoked") && access != QLatin1String("blocked"));
}

} // namespace tessary
