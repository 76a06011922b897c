import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The narrow layout's way to the result panel: a bottom sheet 80 per cent of the window's
// height that holds the same panel.
Drawer {
    id: sheet
    objectName: "project-info-sheet"

    required property ResultPanel panel

    parent: Overlay.overlay
    edge: Qt.BottomEdge
    width: parent ? parent.width : 0
    height: parent ? parent.height * sheet.panel.sheetHeightShare : 0
    background: Rectangle {
        color: Theme.skinColor(sheet.ApplicationWindow.window, Theme.white)
        radius: Theme.radiusL
    }

    Loader {
        anchors.fill: parent
        active: sheet.visible
        sourceComponent: ResultPanelView {
            panel: sheet.panel
        }
    }
}
