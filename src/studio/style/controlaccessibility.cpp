#include "controlaccessibility.h"

#include <QAccessible>
#include <QQuickItem>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace tessary {

namespace {

// Qt's own description of an item, with the enabled state added to what it says.
class EnabledAwareItem : public QAccessibleQuickItem
{
public:
    explicit EnabledAwareItem(QQuickItem *item)
        : QAccessibleQuickItem(item)
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleQuickItem::state();
        if (!item()->isEnabled())
            state.disabled = true;
        return state;
    }
};

void announceEnabledChange(QQuickItem *item)
{
    QAccessible::State changed;
    changed.disabled = true;
    QAccessibleStateChangeEvent event(item, changed);
    QAccessible::updateAccessibility(&event);
}

// Asked before Qt's own factory for each object the bus asks about; it answers for the
// same items Qt would describe, and leaves windows and everything else to Qt.
QAccessibleInterface *describe(const QString &, QObject *object)
{
    if (!object || !object->isQuickItemType())
        return nullptr;
    auto *item = static_cast<QQuickItem *>(object);
    if (!QQuickItemPrivate::get(item)->isAccessible)
        return nullptr;
    QObject::connect(item, &QQuickItem::enabledChanged, item, [item] { announceEnabledChange(item); });
    return new EnabledAwareItem(item);
}

} // namespace

void ControlAccessibility::install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(describe);
}

} // namespace tessary
