import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material

// The hover, focus and press highlight of a control, laid over the control's own shape:
// a wash of the ripple colour while the pointer rests on it or it has the keyboard's focus,
// a second one while it is held down. Material's ripple is drawn through a layer the
// software renderer leaves out, and lands at the window's corner.
Rectangle {
    id: layer

    required property T.Control control
    property color tint: control.Material.rippleColor
    property bool held: control instanceof T.AbstractButton ? control.down : false
    property bool lit: control.enabled && (held || control.visualFocus || control.hovered)

    color: tint
    visible: lit

    Rectangle {
        anchors.fill: parent
        radius: layer.radius
        color: layer.tint
        visible: layer.held
    }
}
