import QtQuick
import QtQuick.Controls
import Tessary.Studio

// An outlined button with a leading icon, spaced so that several flow in a wrapping row:
// 8 pixels stay free to its right and below it. The icon is a glyph (`icon`) or a Material
// icon by its name (`iconName`); a width given to the piece stretches the button.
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
            implicitWidth: row.implicitWidth
            implicitHeight: row.implicitHeight
            Row {
                id: row
                anchors.centerIn: parent
                spacing: 8
                Label {
                    visible: action.iconName === ""
                    text: action.icon
                    font.pixelSize: 18
                    color: button.Material.accent
                    anchors.verticalCenter: parent.verticalCenter
                }
                MaterialIcon {
                    visible: action.iconName !== ""
                    name: action.iconName
                    size: 18
                    color: button.Material.accent
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    text: action.text
                    color: button.Material.accent
                    Accessible.ignored: true
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        background: Rectangle {
            implicitHeight: 40
            radius: 20
            color: button.down ? Qt.rgba(0, 0, 0, 0.06) : "transparent"
            border.width: 1
            border.color: Theme.role(button.ApplicationWindow.window, "outline", "#79747E")
        }
    }
}
