/*
 * Keeps values by key in one hash and signals a key only when what it holds really changes.
 */
#include "studio/pagestorage.h"

namespace tessary {

PageStorage::PageStorage(QObject *parent)
    : QObject(parent)
{
}

QVariant PageStorage::value(const QString &key) const
{
    return key.isEmpty() ? QVariant() : _values.value(key);
}

bool PageStorage::flag(const QString &key) const
{
    const QVariant kept = value(key);
    return kept.typeId() == QMetaType::Bool && kept.toBool();
}

void PageStorage::setValue(const QString &key, const QVariant &value)
{
    // An unset key reads as an invalid QVariant, so storing an invalid value there neither inserts
    // nor signals.
    if (key.isEmpty() || _values.value(key) == value)
        return;
    _values.insert(key, value);
    Q_EMIT valueChanged(key);
}

} // namespace tessary
