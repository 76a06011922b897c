import QtQuick
import QtQuick.Controls
import Tessary.Studio
import Tessary.Console

// Stops the running task of the chosen folder once; after a lost answer it only checks.
// Without a task the console may stop it cannot be pressed, and its tooltip says why (also
// while disabled, so the hover is watched around the button).
Item {
    id: control

    property PhoneTaskStop stop: null

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    Button {
        id: button
        objectName: "phone-stop"
        anchors.fill: parent
        text: control.stop ? control.stop.label : "Стоп"
        enabled: control.stop !== null && control.stop.canPress
        Accessible.name: text
        Accessible.description: control.stop ? control.stop.tooltip : ""
        onClicked: control.stop.press()
    }
    HoverHandler {
        id: hover
    }
    // A hidden control keeps no tooltip: when the turn ends the send button takes its
    // place, and the hover it had is not reset by hiding it.
    HoverHint {
        id: hintRule
        owner: control
        hovered: hover.hovered
        pressed: button.pressed
    }
    ToolTip.visible: hintRule.shown
    ToolTip.text: button.Accessible.description
    ToolTip.delay: 500
}
