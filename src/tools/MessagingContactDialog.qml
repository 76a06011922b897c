import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// "Выберите точного получателя": the contacts the search found; choosing one closes the
// dialog with it, closing it otherwise chooses nothing. The console waits meanwhile.
Dialog {
    id: dialog
    objectName: "messagingContactDialog"

    property MessagingSettingsModel model
    property bool answered: false

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(520, parent ? parent.width - 48 : 520)
    modal: true
    title: "Выберите точного получателя"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    function answer(index) {
        if (dialog.answered)
            return
        dialog.answered = true
        dialog.model.answerContact(index)
        dialog.close()
    }

    Connections {
        target: dialog.model
        function onContactsChanged() {
            if (dialog.model.choosingContact) {
                dialog.answered = false
                dialog.open()
            } else if (dialog.visible) {
                dialog.answered = true
                dialog.close()
            }
        }
    }
    onClosed: answer(-1)

    contentItem: ColumnLayout {
        spacing: 0
        Repeater {
            model: dialog.model.contactOptions
            delegate: ItemDelegate {
                id: option
                required property var modelData
                required property int index
                Layout.fillWidth: true
                text: option.modelData.label
                enabled: option.modelData.choosable
                Accessible.name: option.modelData.label.replace("\n", " ")
                onClicked: dialog.answer(option.index)
                contentItem: Label {
                    text: option.text
                    wrapMode: Text.Wrap
                    Accessible.ignored: true
                }
            }
        }
    }
    footer: DialogButtonBox {
        Button {
            text: "Закрыть"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: dialog.answer(-1)
        }
    }
}
