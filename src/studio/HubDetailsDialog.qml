import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The hub's read-only text dialog: explanations, agent actions and error details, in text a
// person can select and copy, scrolling when long.
Dialog {
    id: dialog
    objectName: "details-dialog"

    property string body

    function show(heading, text) {
        dialog.title = heading
        dialog.body = text
        dialog.open()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(680 + leftPadding + rightPadding, parent.width - 2 * Theme.spacingL)
    height: Math.min(implicitHeight, parent.height - 2 * Theme.spacingL)

    contentItem: Flickable {
        id: scroller
        implicitHeight: text.implicitHeight
        contentHeight: text.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        SelectableText {
            id: text
            objectName: "details-text"
            width: scroller.width
            text: dialog.body
            color: dialog.Material.foreground
            font.pixelSize: Theme.fontBody
        }
    }

    footer: DialogButtonBox {
        FlatTextButton {
            text: "Понятно"
            iconName: "check"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
