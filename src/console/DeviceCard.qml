import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// One device as every list of the network panel shows it: a round avatar in the device's
// status colour, its name, its presence, platform and use, and its short number. The
// whole card is one button that opens the device's details.
Panel {
    id: card

    // A card map of NetworkDevicesPanelModel: id, icon, online, title, presence, platform, code.
    required property var device
    signal activated

    readonly property color status: device.online ? Theme.statusOnline : Theme.statusOffline
    readonly property color mutedColour: Theme.skinColor(card.ApplicationWindow.window, Theme.muted)

    padding: 0
    contentItem: ItemDelegate {
        id: tap
        objectName: "deviceCard"
        padding: Theme.spacingL
        text: card.device.title
        onClicked: card.activated()
        background: Rectangle {
            radius: 20
            color: tap.down ? Qt.rgba(0, 0, 0, 0.06) : (tap.hovered || tap.visualFocus ? Qt.rgba(0, 0, 0, 0.03) : "transparent")
        }
        Accessible.name: card.device.title
        Accessible.description: card.device.presence + " · " + card.device.platform + " · " + card.device.code

        contentItem: RowLayout {
            spacing: Theme.spacingM

            Rectangle {
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
                Layout.alignment: Qt.AlignTop
                radius: 22
                color: Qt.rgba(card.status.r, card.status.g, card.status.b, 0.12)
                DeviceIcon {
                    anchors.centerIn: parent
                    form: card.device.icon
                    size: 24
                    color: card.status
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: card.device.title
                    font.pixelSize: Theme.fontLarge
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "devicePresence"
                    Layout.fillWidth: true
                    text: card.device.presence
                    color: card.status
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: card.device.platform
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: card.device.code
                    font.pixelSize: Theme.fontSmall
                    color: card.mutedColour
                    wrapMode: Text.WrapAnywhere
                }
            }
            MaterialIcon {
                name: "chevron_right"
                color: card.mutedColour
            }
        }
    }
}
