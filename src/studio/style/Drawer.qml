import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material

// Material's drawer on a solid body, with a line and a soft shade along its open edge so
// that it stands apart from the page beside it.
T.Drawer {
    id: control

    parent: T.Overlay.overlay

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    enter: Transition { SmoothedAnimation { velocity: 5 } }
    exit: Transition { SmoothedAnimation { velocity: 5 } }

    background: Rectangle {
        // Drawers lie on the second background of the window's colour scheme
        // (AppearanceApp's "scheme"), else on Material's dialog colour.
        readonly property var scheme: T.ApplicationWindow.window ? T.ApplicationWindow.window.scheme : undefined
        color: scheme && scheme.surfaceContainer !== undefined ? scheme.surfaceContainer : control.Material.dialogColor

        readonly property bool horizontal: control.edge === Qt.LeftEdge || control.edge === Qt.RightEdge

        // The open edge: a divider, and beyond it a few fading lines as the drawer's shadow.
        Repeater {
            model: 6
            Rectangle {
                required property int index
                readonly property bool horizontal: parent.horizontal
                width: horizontal ? 1 : parent.width
                height: horizontal ? parent.height : 1
                x: control.edge === Qt.LeftEdge ? parent.width + index
                   : control.edge === Qt.RightEdge ? -1 - index : 0
                y: control.edge === Qt.TopEdge ? parent.height + index
                   : control.edge === Qt.BottomEdge ? -1 - index : 0
                color: index === 0 ? control.Material.dividerColor : Qt.rgba(0, 0, 0, 0.1 * (6 - index) / 6)
                visible: control.position > 0 || index === 0
            }
        }
    }

    T.Overlay.modal: Rectangle {
        color: control.Material.backgroundDimColor
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
    T.Overlay.modeless: Rectangle {
        color: control.Material.backgroundDimColor
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
}
