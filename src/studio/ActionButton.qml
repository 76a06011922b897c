import QtQuick
import QtQuick.Controls
import Tessary.Studio

// An outlined button with a leading icon, spaced so that several flow in a wrapping row:
// 8 pixels stay free to its right and below it. The icon is a glyph (`icon`) or a Material
// icon by its name (`iconName`); a width given to the piece stretches the button, and one
// narrower than its label wraps the label.
Item {
    id: action

    property string text
    property string icon: "→"
    property string iconName
    signal pressed

    // Faded while disabled, so a person sees that it waits.
    opacity: enabled ? 1 : 0.38
    implicitWidth: button.implicitWidth + 8
    implicitHeight: button.implicitHeight + 8

    Button {
        id: button
        width: action.width - 8
        height: action.height - 8
        flat: true
        text: action.text
        onClicked: action.pressed()
        Accessible.name: action.text
        contentItem: Item {
            id: face
            readonly property real iconWidth: action.iconName === "" ? glyph.implicitWidth : symbol.implicitWidth
            implicitWidth: iconWidth + row.spacing + caption.implicitWidth
            implicitHeight: Math.max(glyph.visible ? glyph.implicitHeight : symbol.implicitHeight, caption.implicitHeight)
            // Given less than its label needs (a narrow pane), the label wraps onto more
            // lines inside the outline instead of running past it. Plain positioning, not a
            // layout: a layout measures the wrapped label lazily and would make every
            // column that adds up button heights re-enter its own binding.
            Row {
                id: row
                anchors.centerIn: parent
                spacing: 8
                Label {
                    id: glyph
                    visible: action.iconName === ""
                    text: action.icon
                    font.pixelSize: 18
                    color: button.Material.accent
                    anchors.verticalCenter: parent.verticalCenter
                }
                MaterialIcon {
                    id: symbol
                    visible: action.iconName !== ""
                    name: action.iconName
                    size: 18
                    color: button.Material.accent
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    id: caption
                    width: Math.max(0, Math.min(implicitWidth, face.width - face.iconWidth - row.spacing))
                    text: action.text
                    color: button.Material.accent
                    wrapMode: Text.Wrap
                    Accessible.ignored: true
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        background: Rectangle {
            implicitHeight: 40
            radius: 20
            // Material's state layers in the colour of the label: seen on light and dark
            // pages alike, where a dark wash only on press vanished on dark ones.
            readonly property color wash: button.Material.accent
            color: !button.enabled ? "transparent"
                   : button.down ? Qt.rgba(wash.r, wash.g, wash.b, 0.2)
                   : button.hovered || button.visualFocus ? Qt.rgba(wash.r, wash.g, wash.b, 0.08)
                   : "transparent"
            border.width: 1
            border.color: Theme.role(button.ApplicationWindow.window, "outline", "#79747E")
        }
    }
}
