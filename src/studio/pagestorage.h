#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// What the pieces of one screen remember while the screen lives, under keys of their own:
// a message card's fold, a list's scroll position. List rows are rebuilt as they scroll in
// and out; what they keep here survives that.
class PageStorage : public QObject
{
    Q_OBJECT
    QML_ELEMENT
public:
    explicit PageStorage(QObject *parent = nullptr);

    // Invalid when nothing is kept under the key (or the key is empty).
    Q_INVOKABLE QVariant value(const QString &key) const;
    // True only when the value kept under the key is the boolean true.
    Q_INVOKABLE bool flag(const QString &key) const;
    Q_INVOKABLE void setValue(const QString &key, const QVariant &value);

Q_SIGNALS:
    // The pieces that show one thing in several places (the parts of a long message) follow it.
    void valueChanged(const QString &key);

private:
    QHash<QString, QVariant> _values;
};

} // namespace tessary
