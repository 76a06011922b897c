import QtQuick
import QtQuick.Controls
import Tessary.Studio

// A compact text button with a leading icon, in the palette's accent (ink without one).
Button {
    id: button

    property string iconName
    readonly property color tint: Theme.appliedAppearance(button.ApplicationWindow.window)
                                  ? Theme.paletteRole(button.ApplicationWindow.window, "accentInk")
                                  : Theme.ink

    flat: true
    topInset: 0
    bottomInset: 0
    leftPadding: 6
    rightPadding: 10
    topPadding: 4
    bottomPadding: 4
    implicitHeight: 34
    contentItem: Row {
        spacing: 6
        opacity: button.enabled ? 1 : 0.38
        MaterialIcon {
            name: button.iconName
            size: 18
            color: button.tint
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            text: button.text
            color: button.tint
            Accessible.ignored: true
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Accessible.name: text
}
