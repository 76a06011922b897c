import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// "Название сети": the network's name, at most 64 characters; an empty or blank name
// cannot be saved.
Dialog {
    id: dialog

    required property NetworkDevicesPanelModel model

    function start() {
        const content = dialog.model.nameDialog()
        title = content.title
        label.text = content.label
        field.maximumLength = content.maxLength
        field.text = content.text
        cancel.text = content.cancel
        save.text = content.confirm
        open()
    }
    function saveName() {
        if (!save.enabled)
            return
        const name = field.text
        close()
        dialog.model.saveName(name)
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(440, parent ? parent.width - 2 * Theme.spacingL : 440)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onOpened: {
        field.forceActiveFocus()
        field.selectAll()
    }

    contentItem: ColumnLayout {
        spacing: Theme.spacingXs
        Label {
            id: label
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            opacity: 0.75
        }
        TextField {
            id: field
            Layout.fillWidth: true
            Accessible.name: label.text
            onAccepted: dialog.saveName()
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
                id: cancel
                flat: true
                Keys.onReturnPressed: clicked()
                onClicked: dialog.close()
            }
            Button {
                id: save
                flat: true
                enabled: dialog.model.canSaveName(field.text)
                Keys.onReturnPressed: clicked()
                onClicked: dialog.saveName()
            }
        }
    }
}
