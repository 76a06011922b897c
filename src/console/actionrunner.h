#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>

namespace tessary {

// What holds a device panel: it runs the panel's relay actions under its busy flag and
// shows their failures. The device page is one (a second action while one runs is
// dropped); the network page in its desktop layout is another.
class ActionRunner : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a page that runs device actions is one")
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    using Action = std::function<QCoro::Task<>()>;

    using QObject::QObject;

    virtual bool busy() const = 0;
    virtual void run(Action action) = 0;

Q_SIGNALS:
    void busyChanged();
};

} // namespace tessary
