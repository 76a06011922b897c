import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The dialog's panel in the pane row: rounded, on the palette's second background, edged
// in its accent and lifted by a soft shadow. Children go inside, kept clear of the corners.
Item {
    id: surface

    default property alias content: inner.data
    readonly property int radius: 18

    // The shadow: a few widening, fading outlines below the panel.
    Repeater {
        model: 4
        Rectangle {
            required property int index
            x: -index
            y: -index + 2
            width: surface.width + 2 * index
            height: surface.height + 2 * index
            radius: surface.radius + index
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(0, 0, 0, 0.07 - index * 0.015)
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: surface.radius
        color: Theme.paletteRole(surface.ApplicationWindow.window, "backgroundAlt")
        border.width: 1
        border.color: Theme.paletteRole(surface.ApplicationWindow.window, "accent")
    }
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: surface.radius / 2
        clip: true
    }
}
