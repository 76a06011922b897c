import QtQuick
import QtQuick.Controls
import Tessary.Studio

// A Material 3 choice chip without a check mark: filled with the secondary container
// while selected, outlined otherwise. A compact chip on a panel colour of its own takes
// `fill`; its icon is a glyph (`glyph`) or a Material icon by name (`iconName`).
AbstractButton {
    id: chip

    property bool selected: false
    property string glyph
    property string iconName
    property color iconColor: chip.Material.foreground
    // Transparent: the chip's own selected or outlined look.
    property color fill: "transparent"
    readonly property bool filled: fill.a > 0

    implicitHeight: 32
    implicitWidth: row.implicitWidth + 24
    hoverEnabled: true
    Accessible.name: text

    background: Rectangle {
        radius: 8
        color: chip.filled ? chip.fill
                           : chip.selected ? Theme.role(chip.ApplicationWindow.window, "secondaryContainer", "#E8DEF8")
                                           : (chip.hovered ? Qt.rgba(0, 0, 0, 0.04) : "transparent")
        border.width: chip.selected || chip.filled ? 0 : 1
        border.color: Theme.role(chip.ApplicationWindow.window, "outline", "#79747E")
        Rectangle {
            // The pressed and focused hint over a filled chip.
            anchors.fill: parent
            radius: parent.radius
            visible: chip.filled && (chip.hovered || chip.visualFocus)
            color: Qt.rgba(0, 0, 0, chip.down ? 0.1 : 0.05)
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
                color: chip.selected ? Theme.role(chip.ApplicationWindow.window, "onSecondaryContainer", chip.Material.foreground)
                                     : chip.Material.foreground
                Accessible.ignored: true
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
