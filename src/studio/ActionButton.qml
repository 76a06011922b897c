import QtQuick
import QtQuick.Controls.Material
import Tessary.Studio

// An outlined button with a leading icon, spaced so that several flow in a wrapping row.
Item {
    id: action

    property string text
    property string icon: "→"
    signal pressed

    implicitWidth: button.implicitWidth + 8
    implicitHeight: button.implicitHeight + 8

    Button {
        id: button
        flat: true
        // Drawn by the content below; here it names the button for screen readers.
        text: action.text
        Accessible.name: action.text
        onClicked: action.pressed()
        contentItem: Row {
            spacing: 8
            Label {
                text: action.icon
                font.pixelSize: 18
                color: button.Material.accent
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: action.text
                color: button.Material.accent
                anchors.verticalCenter: parent.verticalCenter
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
