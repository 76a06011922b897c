/*
 * Looks up a link's resource service by object name among its direct children, and creates a named
 * one when none is found.
 */
#include "relay/deviceresources.h"
#include "relay/networklink.h"

namespace tessary {

DeviceResources *NetworkLink::resourceService()
{
    static const QString name = QStringLiteral("resourceService");
    if (auto *service = findChild<DeviceResources *>(name, Qt::FindDirectChildrenOnly))
        return service;
    auto *service = new DeviceResources(this, this);
    service->setObjectName(name);
    return service;
}

} // namespace tessary
