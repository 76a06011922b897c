import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A modal question of the network screens: a text, optionally one field, "Отмена" and a
// filled confirming button. `answered` carries the field's text (trimmed) or, without a
// field, the empty text; cancelling or dismissing answers nothing.
Dialog {
    id: dialog

    property string text
    property string fieldLabel
    property bool hiddenText: false
    property string cancelText: "Отмена"
    property string confirmText: "Продолжить"
    property bool trimAnswer: true
    signal answered(string answer)

    readonly property Item field: dialog.hiddenText ? secret : plain

    function ask() {
        plain.text = ""
        secret.text = ""
        dialog.open()
        if (dialog.fieldLabel !== "")
            dialog.field.forceActiveFocus()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(520, parent ? parent.width - 48 : 520)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: ColumnLayout {
        spacing: Theme.spacingM
        Label {
            Layout.fillWidth: true
            visible: dialog.text !== ""
            text: dialog.text
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            visible: dialog.fieldLabel !== ""
            text: dialog.fieldLabel
            font.pixelSize: Theme.fontSmall
            wrapMode: Text.Wrap
            Accessible.ignored: true
        }
        TextField {
            id: plain
            objectName: dialog.objectName !== "" && !dialog.hiddenText ? dialog.objectName + "-field" : ""
            Layout.fillWidth: true
            visible: dialog.fieldLabel !== "" && !dialog.hiddenText
            Accessible.name: dialog.fieldLabel
            onAccepted: confirm.clicked()
        }
        PasswordField {
            id: secret
            objectName: dialog.objectName !== "" && dialog.hiddenText ? dialog.objectName + "-field" : ""
            Layout.fillWidth: true
            visible: dialog.fieldLabel !== "" && dialog.hiddenText
            label: dialog.fieldLabel
            onAccepted: confirm.clicked()
        }
    }

    footer: DialogButtonBox {
        Button {
            text: dialog.cancelText
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: dialog.close()
        }
        FilledButton {
            id: confirm
            text: dialog.confirmText
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            onClicked: {
                const answer = dialog.trimAnswer ? dialog.field.text.trim() : dialog.field.text
                dialog.close()
                dialog.answered(answer)
            }
        }
    }
}
