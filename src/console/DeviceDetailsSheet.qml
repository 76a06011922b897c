import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The details of one device, in a sheet that rises from the bottom of the window: what the
// device is, its full number to copy, and what may be done with it from here. Every action
// closes the sheet before its own dialog opens. Escape, a tap outside or a drag down close
// it.
Drawer {
    id: sheet

    required property NetworkDevicesPanelModel model
    property bool busy: false
    property string deviceId
    // Read again whenever the link brings a new device list.
    readonly property var info: {
        sheet.model.knownCards
        return sheet.deviceId !== "" ? sheet.model.details(sheet.deviceId) : ({})
    }
    readonly property color mutedColour: Theme.skinColor(sheet.ApplicationWindow.window, Theme.muted)

    signal approveRequested(string deviceId)
    signal lifecycleRequested(string deviceId, string action)
    signal accessRequested(string deviceId)
    // This computer's permissions page, asked for by its rights row or its button.
    signal accessPageRequested
    signal settingsRequested(string deviceId)

    function show(id) {
        deviceId = id
        open()
    }

    edge: Qt.BottomEdge
    parent: T.Overlay.overlay
    width: parent ? parent.width : 0
    height: parent ? Math.min(parent.height * 0.9, column.implicitHeight + 2 * Theme.spacingL) : 0
    modal: true
    focus: true

    onOpened: scroller.contentY = 0
    onClosed: deviceId = ""

    background: Rectangle {
        color: Theme.paletteRole(sheet.ApplicationWindow.window, "backgroundAlt")
        radius: Theme.radiusL
        // Square lower corners: the sheet stands on the window's edge.
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: parent.radius
            color: parent.color
        }
    }

    ScrollArea {
        id: scroller
        anchors.fill: parent
        contentHeight: column.implicitHeight + 2 * Theme.spacingL
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(640, scroller.width - 2 * Theme.spacingXl)
            x: (scroller.width - width) / 2
            y: Theme.spacingS
            spacing: Theme.spacingS

            // The drag handle.
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: Theme.spacingS
                width: 36
                height: 4
                radius: 2
                color: sheet.mutedColour
                opacity: 0.6
            }

            RowLayout {
                spacing: Theme.spacingM
                DeviceIcon {
                    form: sheet.info.icon !== undefined ? sheet.info.icon : ""
                    size: 40
                    color: Theme.paletteRole(sheet.ApplicationWindow.window, "ink")
                }
                Label {
                    Layout.fillWidth: true
                    text: sheet.info.title !== undefined ? sheet.info.title : ""
                    font.pixelSize: Theme.fontTitle
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
            }
            Label {
                Layout.fillWidth: true
                text: sheet.info.presence !== undefined ? sheet.info.presence : ""
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: sheet.info.platform !== undefined ? sheet.info.platform : ""
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        text: "Номер устройства"
                        font.weight: Font.DemiBold
                    }
                    SelectableText {
                        Layout.fillWidth: true
                        text: sheet.info.id !== undefined ? sheet.info.id : ""
                        color: sheet.mutedColour
                        wrapMode: TextEdit.WrapAnywhere
                        Accessible.description: "Номер устройства"
                    }
                }
                IconButton {
                    iconName: "content_copy"
                    hint: "Скопировать номер"
                    onClicked: sheet.model.copyDeviceId(sheet.deviceId)
                }
            }

            Label {
                Layout.fillWidth: true
                text: sheet.info.account !== undefined ? sheet.info.account : ""
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: sheet.info.network !== undefined ? sheet.info.network : ""
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: sheet.info.usage !== undefined ? sheet.info.usage : ""
                wrapMode: Text.Wrap
            }

            MenuSeparator {
                Layout.fillWidth: true
                visible: sheet.info.accessRow === true
            }
            ItemDelegate {
                Layout.fillWidth: true
                visible: sheet.info.accessRow === true
                leftPadding: 0
                rightPadding: 0
                text: "Права доступа"
                font.weight: Font.Bold
                Accessible.name: text
                onClicked: {
                    const id = sheet.deviceId
                    if (sheet.info.self === true) {
                        sheet.close()
                        sheet.accessPageRequested()
                    } else {
                        sheet.accessRequested(id)
                    }
                }
                contentItem: RowLayout {
                    Label {
                        Layout.fillWidth: true
                        text: "Права доступа"
                        font.weight: Font.Bold
                    }
                    MaterialIcon {
                        name: "chevron_right"
                    }
                }
            }

            Label {
                Layout.fillWidth: true
                text: sheet.info.trustLine !== undefined ? sheet.info.trustLine : ""
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: sheet.info.accessNote !== undefined ? sheet.info.accessNote : ""
                color: sheet.mutedColour
                wrapMode: Text.Wrap
            }

            ActionButton {
                visible: sheet.info.showLocalButtons === true
                text: "Настроить разрешения здесь"
                iconName: "admin_panel_settings"
                onPressed: {
                    sheet.close()
                    sheet.accessPageRequested()
                }
            }
            ActionButton {
                visible: sheet.info.showLocalButtons === true
                enabled: !sheet.busy
                text: "Настройки этого устройства"
                icon: "⚙"
                opacity: enabled ? 1 : 0.38
                onPressed: {
                    const id = sheet.deviceId
                    sheet.close()
                    sheet.settingsRequested(id)
                }
            }

            Label {
                Layout.fillWidth: true
                visible: text !== ""
                text: sheet.info.otherNote !== undefined ? sheet.info.otherNote : ""
                wrapMode: Text.Wrap
            }
            MenuSeparator {
                Layout.fillWidth: true
                visible: sheet.info.showActions === true
            }
            FilledButton {
                visible: sheet.info.canApprove === true
                enabled: !sheet.busy
                text: "Подтвердить устройство"
                onClicked: {
                    const id = sheet.deviceId
                    sheet.close()
                    sheet.approveRequested(id)
                }
            }
            Flow {
                Layout.fillWidth: true
                visible: sheet.info.showActions === true
                spacing: Theme.spacingXs
                Repeater {
                    model: sheet.info.lifecycleButtons !== undefined ? sheet.info.lifecycleButtons : []
                    delegate: ActionButton {
                        required property var modelData
                        enabled: !sheet.busy
                        opacity: enabled ? 1 : 0.38
                        text: modelData.label
                        icon: lifecycleGlyph.actionGlyph(modelData.action)
                        onPressed: {
                            // Closing empties the list this button is made from: it is gone,
                            // and the sheet's name with it, before the request goes out.
                            const target = sheet
                            const id = sheet.deviceId
                            const action = modelData.action
                            target.close()
                            target.lifecycleRequested(id, action)
                        }
                    }
                }
            }
        }
    }

    QtObject {
        id: lifecycleGlyph
        function actionGlyph(action) {
            switch (action) {
            case "disconnect": return "⎋"
            case "block": return "⊘"
            case "unblock": return "✓"
            case "restore": return "↺"
            default: return "✕"
            }
        }
    }
}
