import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// "Это устройство": this device's name, form and who uses it, sent to the relay on
// "Сохранить"; a blank name cannot be saved.
Dialog {
    id: dialog

    required property NetworkDevicesPanelModel model
    property var content: ({})

    function start(deviceId) {
        const offered = dialog.model.localSettingsDialog(deviceId)
        if (offered.title === undefined)
            return
        content = offered
        name.text = offered.name
        form.currentIndex = Math.max(0, form.indexOfValue(offered.form))
        usage.currentIndex = Math.max(0, usage.indexOfValue(offered.usage))
        open()
    }
    function saveSettings() {
        if (!save.enabled)
            return
        const chosen = [name.text, form.currentValue, usage.currentValue]
        close()
        dialog.model.saveLocalSettings(chosen[0], chosen[1], chosen[2])
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(480, parent ? parent.width - 2 * Theme.spacingL : 480)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    title: content.title !== undefined ? content.title : ""

    onOpened: name.forceActiveFocus()

    contentItem: Flickable {
        implicitHeight: Math.min(fields.implicitHeight, 420)
        contentHeight: fields.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: fields
            width: parent.width
            spacing: Theme.spacingS

            Label {
                text: dialog.content.nameLabel !== undefined ? dialog.content.nameLabel : ""
            }
            TextField {
                id: name
                Layout.fillWidth: true
                maximumLength: dialog.content.maxLength !== undefined ? dialog.content.maxLength : 64
                Accessible.name: dialog.content.nameLabel !== undefined ? dialog.content.nameLabel : ""
                onAccepted: dialog.saveSettings()
            }
            Label {
                text: dialog.content.formLabel !== undefined ? dialog.content.formLabel : ""
            }
            ComboBox {
                id: form
                Layout.fillWidth: true
                model: dialog.content.forms !== undefined ? dialog.content.forms : []
                textRole: "label"
                valueRole: "value"
                Accessible.name: dialog.content.formLabel !== undefined ? dialog.content.formLabel : ""
            }
            Label {
                text: dialog.content.usageLabel !== undefined ? dialog.content.usageLabel : ""
            }
            ComboBox {
                id: usage
                Layout.fillWidth: true
                model: dialog.content.usages !== undefined ? dialog.content.usages : []
                textRole: "label"
                valueRole: "value"
                Accessible.name: dialog.content.usageLabel !== undefined ? dialog.content.usageLabel : ""
            }
            Label {
                Layout.fillWidth: true
                text: dialog.content.note !== undefined ? dialog.content.note : ""
                wrapMode: Text.Wrap
                opacity: 0.75
            }
        }
    }

    // The answers at the lower right, as Material dialogs place them.
    footer: Item {
        implicitHeight: answers.implicitHeight + Theme.spacingS
        RowLayout {
            id: answers
            anchors.right: parent.right
            anchors.rightMargin: Theme.spacingM
            spacing: Theme.spacingXs
            Button {
                flat: true
                text: dialog.content.cancel !== undefined ? dialog.content.cancel : ""
                Keys.onReturnPressed: clicked()
                onClicked: dialog.close()
            }
            Button {
                id: save
                flat: true
                text: dialog.content.confirm !== undefined ? dialog.content.confirm : ""
                enabled: dialog.model.canSaveName(name.text)
                Keys.onReturnPressed: clicked()
                onClicked: dialog.saveSettings()
            }
        }
    }
}
