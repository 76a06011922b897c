import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// A question about one device, answered with a button: the device confirmation, the
// lifecycle actions and the explanation of another device's rights. Its texts come from
// the panel model; "Отмена", a tap outside and Escape close it and nothing happens.
Dialog {
    id: dialog

    property string text
    property string cancelText
    property string confirmText
    // Run on consent; dropped when the dialog closes otherwise.
    property var action: null

    // Shows `content` ({"title", "text", "cancel", "confirm"}); an empty map means the
    // question is not offered for that device, and nothing opens.
    function ask(content, onConsent) {
        if (!content || content.title === undefined)
            return
        title = content.title
        text = content.text
        cancelText = content.cancel !== undefined ? content.cancel : ""
        confirmText = content.confirm
        action = onConsent
        open()
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(480, parent ? parent.width - 2 * Theme.spacingL : 480)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onOpened: (cancel.visible ? cancel : confirm).forceActiveFocus()
    onClosed: action = null

    contentItem: Flickable {
        implicitHeight: Math.min(message.implicitHeight, 360)
        contentHeight: message.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}
        Label {
            id: message
            width: parent.width
            text: dialog.text
            wrapMode: Text.Wrap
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
                visible: dialog.cancelText !== ""
                flat: true
                text: dialog.cancelText
                Keys.onReturnPressed: clicked()
                onClicked: dialog.close()
            }
            Button {
                id: confirm
                flat: true
                text: dialog.confirmText
                Keys.onReturnPressed: clicked()
                onClicked: {
                    const consent = dialog.action
                    dialog.close()
                    if (consent)
                        consent()
                }
            }
        }
    }
}
