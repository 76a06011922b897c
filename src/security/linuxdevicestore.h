#pragma once

#include "security/linuxsecurityingress.h"

#include <QCoroTask>
#include <QString>
#include <optional>

namespace tessary {

// The vault slots of an installation, kept by the local security broker.
class LinuxDeviceStore
{
public:
    LinuxDeviceStore(QString securityDirectory, bool brokered);

    bool brokered() const { return _brokered; }
    LinuxSecurityIngress &ingress() { return _ingress; }

    // The name given to the broker: on a console a seed slot is hidden behind a
    // ".state" name, so the broker never learns which slot holds a key.
    QString slot(const QString &name) const;
    QCoro::Task<std::optional<QString>> read(QString name);
    QCoro::Task<> write(QString name, QString text);

private:
    LinuxSecurityIngress _ingress;
    bool _brokered;
};

} // namespace tessary
