import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// "Папки и голос на устройства": the confirmed computers of the network, each with the way
// to its granted folders, and, outside the console, this computer's own grants card. It
// draws what the link holds and never refreshes the link itself. A computer's folders open
// as a page over the whole window; Escape or its back arrow closes it.
ColumnLayout {
    id: panel
    objectName: "deviceResourcesPanel"

    property NetworkLink link: null
    readonly property DeviceResourcesPanelModel model: resources
    readonly property color mutedColour: Theme.skinColor(panel.ApplicationWindow.window, Theme.muted)

    spacing: Theme.spacingM

    DeviceResourcesPanelModel {
        id: resources
        link: panel.link
    }

    Panel {
        Layout.fillWidth: true
        contentItem: ColumnLayout {
            spacing: Theme.spacingS

            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingM
                MaterialIcon {
                    Layout.alignment: Qt.AlignTop
                    name: "devices"
                    size: 28
                    color: Theme.paletteRole(panel.ApplicationWindow.window, "accent")
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: resources.title
                        font.pixelSize: Theme.fontLarge
                        font.weight: Font.Bold
                        wrapMode: Text.Wrap
                    }
                    Label {
                        Layout.fillWidth: true
                        text: resources.subtitle
                        color: panel.mutedColour
                        wrapMode: Text.Wrap
                    }
                }
            }

            Repeater {
                model: resources.rows
                delegate: RowLayout {
                    id: row
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: Theme.spacingM
                    Accessible.role: Accessible.Grouping
                    Accessible.name: modelData.name

                    MaterialIcon {
                        name: row.modelData.icon === "windows" ? "desktop_windows" : "computer"
                        size: 24
                        color: Theme.paletteRole(panel.ApplicationWindow.window, "ink")
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.name
                        font.pixelSize: Theme.fontLarge
                        wrapMode: Text.Wrap
                    }
                    IconButton {
                        iconName: "folder_open"
                        hint: "Папки устройства"
                        Accessible.description: row.modelData.name
                        onClicked: browserPage.show(row.modelData.id, row.modelData.name)
                    }
                    IconButton {
                        iconName: "record_voice_over"
                        hint: "Сказать на устройство"
                        Accessible.description: row.modelData.name
                        onClicked: voiceDialog.show(row.modelData.id, row.modelData.name)
                    }
                }
            }
        }
    }

    Loader {
        Layout.fillWidth: true
        active: resources.showLocalSettings
        visible: active
        sourceComponent: LocalResourceSettings {
            link: panel.link
        }
    }

    VoiceMessageDialog {
        id: voiceDialog
        link: panel.link
    }

    Popup {
        id: browserPage

        property string deviceId
        property string deviceName

        function show(id, name) {
            deviceId = id
            deviceName = name
            open()
        }

        parent: T.Overlay.overlay
        x: 0
        y: 0
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        padding: 0
        // The page inside draws its own background; no card edge around it.
        background: Item {}
        modal: true
        focus: true
        // The browser itself takes Escape, so that the page decides what it means.
        closePolicy: Popup.NoAutoClose

        // Made when the page opens and gone when it closes: answers still to come are dropped.
        contentItem: Loader {
            active: browserPage.visible
            focus: true
            sourceComponent: ResourceBrowser {
                focus: true
                link: panel.link
                deviceId: browserPage.deviceId
                deviceName: browserPage.deviceName
                onCloseRequested: browserPage.close()
            }
        }
    }
}
