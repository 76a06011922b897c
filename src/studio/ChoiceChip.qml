import QtQuick
import QtQuick.Controls
import Tessary.Studio
import Tessary.Style as Style

// A Material 3 choice chip without a check mark: filled with the secondary container
// while selected, outlined otherwise. A compact chip on a panel colour of its own takes
// `fill`; its icon is a glyph (`glyph`) or a Material icon by name (`iconName`). Under the
// pointer and held down it takes the style's washes of its words' colour, which show on
// a light fill and a dark one alike.
AbstractButton {
    id: chip

    property bool selected: false
    property string glyph
    property string iconName
    property color iconColor: chip.Material.foreground
    // Transparent: the chip's own selected or outlined look.
    property color fill: "transparent"
    readonly property bool filled: fill.a > 0
    readonly property color labelColour: selected ? Theme.role(chip.ApplicationWindow.window, "onSecondaryContainer",
                                                               chip.Material.foreground)
                                                  : chip.Material.foreground

    implicitHeight: 32
    implicitWidth: row.implicitWidth + 24
    hoverEnabled: true
    Accessible.name: text

    background: Rectangle {
        radius: 8
        color: chip.filled ? chip.fill
                           : chip.selected ? Theme.role(chip.ApplicationWindow.window, "secondaryContainer", "#E8DEF8")
                                           : "transparent"
        border.width: chip.selected || chip.filled ? 0 : 1
        border.color: Theme.role(chip.ApplicationWindow.window, "outline", "#79747E")
        Style.StateLayer {
            anchors.fill: parent
            radius: parent.radius
            control: chip
            tint: chip.labelColour
        }
    }

    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Label {
                visible: chip.glyph !== ""
                text: chip.glyph
                font.pixelSize: 18
                anchors.verticalCenter: parent.verticalCenter
            }
            MaterialIcon {
                visible: chip.iconName !== ""
                name: chip.iconName
                size: 18
                color: chip.iconColor
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: chip.text
                font.pixelSize: chip.filled ? Theme.fontSmall : Theme.fontBody
                font.weight: Font.Medium
                color: chip.labelColour
                Accessible.ignored: true
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
