import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A dialog that shows what the browser brought back (a page's text, a screenshot) in a
// scrolling area, with "Закрыть".
Dialog {
    id: dialog

    property int dialogWidth: 760
    default property alias body: area.contentData

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(dialogWidth, parent ? parent.width - 48 : dialogWidth)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: ScrollView {
        id: area
        clip: true
        contentWidth: availableWidth
    }
    footer: DialogButtonBox {
        Button {
            text: "Закрыть"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: dialog.close()
        }
    }
}
