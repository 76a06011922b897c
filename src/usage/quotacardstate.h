#pragma once

#include "common/json.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// What the limits card ("Остаток лимитов Codex") shows of a quota snapshot: each limit with
// the share left in each of its windows and when that window starts afresh, the last read's
// failure and when the limits were last checked. It keeps nothing but the snapshot its
// owner hands it; the card's QML lays the lines out.
class QuotaCardState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap snapshot READ snapshot WRITE setSnapshot NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    // "" once any limit is known.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    // Per limit: {"name", "windows": [{"label", "fraction", "reset"}], "unreported"}; a
    // window's "reset" is "" when the snapshot does not say.
    Q_PROPERTY(QVariantList buckets READ buckets NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString checkedLine READ checkedLine NOTIFY changed)
public:
    explicit QuotaCardState(QObject *parent = nullptr);

    QVariantMap snapshot() const { return _snapshot; }
    void setSnapshot(const QVariantMap &snapshot);

    static QString title() { return QStringLiteral("Остаток лимитов Codex"); }
    QString emptyText() const;
    QVariantList buckets() const;
    QString errorText() const;
    QString checkedLine() const;
    // The same against a clock the caller gives.
    QString checkedLine(const QDateTime &now) const;
    // A moment as the card writes it: local "yyyy-MM-dd HH:mm:ss.zzz", then the three digits
    // of microseconds when they are not zero.
    static QString cardTime(const QDateTime &time, int microseconds = 0);

Q_SIGNALS:
    void changed();

private:
    Json _json = Json::object();
    QVariantMap _snapshot;
};

} // namespace tessary
