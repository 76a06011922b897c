import QtQuick
import QtQuick.Controls
import Tessary.Studio

// A filled button with a leading Material icon (`iconName`), for a screen's main action.
Button {
    id: button

    property string iconName

    highlighted: true
    Accessible.name: text

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: Theme.spacingS
            MaterialIcon {
                visible: button.iconName !== ""
                name: button.iconName
                size: 18
                color: label.color
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                id: label
                text: button.text
                color: !button.enabled ? button.Material.hintTextColor : Theme.onAccent(button.ApplicationWindow.window)
                elide: Text.ElideRight
                Accessible.ignored: true
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
