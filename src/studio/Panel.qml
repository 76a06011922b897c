import QtQuick
import QtQuick.Controls
import Tessary.Studio

// A rounded, faintly bordered block on a design colour; put the child in `contentItem`.
Control {
    id: panel

    property color fill: Theme.white
    padding: 18

    background: Rectangle {
        readonly property color edge: Theme.skinColor(panel.ApplicationWindow.window, Theme.ink)
        radius: 20
        color: Theme.skinColor(panel.ApplicationWindow.window, panel.fill)
        border.width: 1
        border.color: Qt.rgba(edge.r, edge.g, edge.b, 0.07)
    }
}
