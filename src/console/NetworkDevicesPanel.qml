import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// The devices of the network: the network card, every known device, the ban list and the
// forgotten devices, with the details sheet and the dialogs of each change. Its holder
// gives the link and its action runner (the device page, or the network page in its
// desktop layout); every change goes to the relay through that runner, and the controls
// are disabled while the holder is busy.
ColumnLayout {
    id: panel
    objectName: "networkDevicesPanel"

    property NetworkLink link: null
    property ActionRunner runner: null
    property bool busy: runner ? runner.busy : false
    readonly property NetworkDevicesPanelModel model: devices
    readonly property color mutedColour: Theme.skinColor(panel.ApplicationWindow.window, Theme.muted)

    // This computer's permissions page: its holder opens it.
    signal accessPageRequested

    spacing: Theme.spacingM

    NetworkDevicesPanelModel {
        id: devices
        link: panel.link
        runner: panel.runner
        busy: panel.busy
    }

    function lifecycle(deviceId, action) {
        confirm.ask(devices.lifecycleDialog(deviceId, action), function() { devices.lifecycle(deviceId, action) })
    }

    Panel {
        Layout.fillWidth: true
        contentItem: RowLayout {
            spacing: Theme.spacingM
            MaterialIcon {
                Layout.alignment: Qt.AlignTop
                name: "hub"
                size: 28
                color: Theme.paletteRole(panel.ApplicationWindow.window, "accent")
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "networkTitle"
                    Layout.fillWidth: true
                    text: devices.networkTitle
                    font.pixelSize: Theme.fontLarge
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "networkSubtitle"
                    Layout.fillWidth: true
                    text: devices.networkSubtitle
                    color: panel.mutedColour
                    wrapMode: Text.Wrap
                }
            }
            IconButton {
                visible: devices.canEditName
                enabled: !panel.busy
                iconName: "edit"
                hint: "Название сети"
                onClicked: nameDialog.start()
            }
        }
    }

    SectionTitle {
        Layout.fillWidth: true
        Layout.topMargin: Theme.spacingS
        title: "Мои устройства"
        subtitle: "Нажмите на устройство: сведения, настройки и управление подключением."
    }

    Repeater {
        model: devices.knownCards
        delegate: DeviceCard {
            required property var modelData
            Layout.fillWidth: true
            device: modelData
            onActivated: sheet.show(modelData.id)
        }
    }

    Label {
        Layout.fillWidth: true
        text: "Забыть — убрать из списка с возможностью восстановления. Бан — запретить подключение до разблокировки."
        color: panel.mutedColour
        wrapMode: Text.Wrap
    }

    CollapsibleSection {
        objectName: "banList"
        Layout.fillWidth: true
        title: "Бан-лист"

        Label {
            Layout.fillWidth: true
            visible: devices.blockedCards.length === 0
            text: "Заблокированных устройств нет"
            color: panel.mutedColour
            wrapMode: Text.Wrap
        }
        Repeater {
            model: devices.blockedCards
            delegate: ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: Theme.spacingXs
                DeviceCard {
                    Layout.fillWidth: true
                    device: modelData
                    onActivated: sheet.show(modelData.id)
                }
                FlatTextButton {
                    enabled: !panel.busy
                    iconName: "lock_open"
                    text: "Разблокировать"
                    Accessible.description: modelData.title
                    onClicked: panel.lifecycle(modelData.id, "unblock")
                }
            }
        }
    }

    CollapsibleSection {
        objectName: "forgottenDevices"
        Layout.fillWidth: true
        visible: devices.hasArchived
        title: "Забытые устройства"

        Repeater {
            model: devices.archivedCards
            delegate: ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: Theme.spacingXs
                DeviceCard {
                    Layout.fillWidth: true
                    device: modelData
                    onActivated: sheet.show(modelData.id)
                }
                FlatTextButton {
                    visible: modelData.restorable
                    enabled: !panel.busy
                    iconName: "restore"
                    text: "Восстановить"
                    Accessible.description: modelData.title
                    onClicked: panel.lifecycle(modelData.id, "restore")
                }
            }
        }
    }

    DeviceDetailsSheet {
        id: sheet
        model: devices
        busy: panel.busy
        onApproveRequested: deviceId => confirm.ask(devices.approveDialog(deviceId), function() { devices.approve(deviceId) })
        onLifecycleRequested: (deviceId, action) => panel.lifecycle(deviceId, action)
        onAccessRequested: deviceId => confirm.ask(devices.accessDialog(deviceId), null)
        onAccessPageRequested: panel.accessPageRequested()
        onSettingsRequested: deviceId => settingsDialog.start(deviceId)
    }

    DeviceConfirmDialog {
        id: confirm
    }

    NetworkNameDialog {
        id: nameDialog
        model: devices
    }

    DeviceSettingsDialog {
        id: settingsDialog
        model: devices
    }
}
