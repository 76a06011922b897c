import QtQuick
import QtQuick.Controls.Material
import Tessary.Studio

// A Material 3 choice chip without a check mark: filled with the secondary container
// while selected, outlined otherwise.
AbstractButton {
    id: chip

    property bool selected: false
    property string glyph

    implicitHeight: 32
    implicitWidth: row.implicitWidth + 24
    hoverEnabled: true

    background: Rectangle {
        radius: 8
        color: chip.selected ? Theme.role(chip.ApplicationWindow.window, "secondaryContainer", "#E8DEF8")
                             : (chip.hovered ? Qt.rgba(0, 0, 0, 0.04) : "transparent")
        border.width: chip.selected ? 0 : 1
        border.color: Theme.role(chip.ApplicationWindow.window, "outline", "#79747E")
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
            Label {
                text: chip.text
                font.pixelSize: Theme.fontBody
                font.weight: Font.Medium
                color: chip.selected ? Theme.role(chip.ApplicationWindow.window, "onSecondaryContainer", chip.Material.foreground)
                                     : chip.Material.foreground
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
