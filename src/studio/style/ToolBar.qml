import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material

// Material's tool bar on a solid bar with a soft shade below it.
T.ToolBar {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    Material.foreground: Material.toolTextColor

    spacing: 16

    background: Rectangle {
        implicitHeight: 48
        color: control.Material.toolBarColor

        Repeater {
            model: control.position === T.ToolBar.Footer ? 0 : 3
            Rectangle {
                required property int index
                y: parent.height + index
                width: parent.width
                height: 1
                color: Qt.rgba(0, 0, 0, 0.12 * (3 - index) / 3)
            }
        }
    }
}
