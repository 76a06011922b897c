/*
 * Presents the hosts of the network as rows for the screen, built anew from the link's device list
 * at each read. The link's change signal is passed on as this object's own, which is what makes
 * the bound properties read again.
 */
#include "console/deviceresourcespanel.h"

#include "relay/linkdevices.h"
#include "relay/networklink.h"

#include <QVariantMap>

namespace tessary {

DeviceResourcesPanel::DeviceResourcesPanel(QObject *parent)
    : QObject(parent)
{
}

void DeviceResourcesPanel::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    // Drops the old link's connections first, or its changes would go on refreshing this panel.
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
    _link = link;
    if (link)
        connect(link, &NetworkLink::changed, this, &DeviceResourcesPanel::changed);
    Q_EMIT changed();
}

bool DeviceResourcesPanel::showLocalSettings() const
{
    return _link && !_link->controlOnly();
}

QVariantList DeviceResourcesPanel::rows() const
{
    QVariantList rows;
    if (!_link)
        return rows;
    for (const Json &device : LinkDevices::of(_link)->devices()) {
        // The object test comes first because value() throws on any other JSON type. "trusted"
        // must be exactly true, so a record without it is left out, while a missing "revoked" does
        // not exclude the device.
        if (!device.is_object() || device.value("kind", Json()) != "host" || device.value("trusted", Json()) != Json(true)
            || device.value("revoked", Json()) == Json(true))
            continue;
        const QString name = jsonString(device, "name");
        QVariantMap row;
        row[QStringLiteral("id")] = jsonString(device, "id");
        row[QStringLiteral("name")] = name.isEmpty() ? QStringLiteral("Устройство") : name;
        row[QStringLiteral("icon")] = jsonString(device, "platform") == QLatin1String("windows") ? QStringLiteral("windows")
                                                                                             : QStringLiteral("computer");
        rows.append(row);
    }
    return rows;
}

NetworkLink *DeviceResourcesPanel::link() const
{
    return _link.data();
}

} // namespace tessary
