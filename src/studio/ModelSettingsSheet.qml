import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The bottom sheet of the conversation's model and reasoning effort; it follows the
// controller while open and may grow to the window's height.
Drawer {
    id: sheet
    objectName: "model-sheet"

    // The conversation's ModelControls.
    required property var controls

    parent: Overlay.overlay
    edge: Qt.BottomEdge
    width: parent ? parent.width : 0
    height: Math.min(choosers.implicitHeight + 2 * Theme.spacingXl, parent ? parent.height : 0)
    background: Rectangle {
        color: Theme.skinColor(sheet.ApplicationWindow.window, Theme.white)
        radius: Theme.radiusL
    }

    ScrollArea {
        id: scroller
        anchors.fill: parent
        anchors.margins: Theme.spacingXl
        contentHeight: choosers.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        ModelControlsView {
            id: choosers
            width: Math.min(scroller.width, 560)
            x: (scroller.width - width) / 2
            controls: sheet.controls
        }
    }
}
