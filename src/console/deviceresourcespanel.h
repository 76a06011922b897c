#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class NetworkLink;

// "Папки и голос на устройства": the confirmed computers of the network, each with the
// way to its granted folders, and (outside the console) this computer's own grants card,
// which the screen makes over the same link. It keeps no state of its own: the rows are
// what the link's device list holds.
class DeviceResourcesPanel : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(DeviceResourcesPanelModel)
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool showLocalSettings READ showLocalSettings NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
public:
    explicit DeviceResourcesPanel(QObject *parent = nullptr);

    static QString title() { return QStringLiteral("Папки и голос на устройства"); }
    static QString subtitle() { return QStringLiteral("Прямые действия, без ожидания Codex"); }

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    // One row per trusted, not revoked host in list order: {"id", "name", "icon"}, the name
    // "Устройство" when the record has none, the icon "windows" or "computer".
    QVariantList rows() const;
    bool showLocalSettings() const;

Q_SIGNALS:
    void changed();

private:
    QPointer<NetworkLink> _link;
};

} // namespace tessary
