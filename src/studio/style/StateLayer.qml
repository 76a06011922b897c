import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material

// The hover, focus and press highlight of a control, laid over the control's own shape, as
// Material's state layers: a wash of the colour of the control's content (its label on a
// filled button, the page's text elsewhere) while the pointer rests on it or it has the
// keyboard's focus, and a second one over it while it is held down. A wash of the content's
// colour shows on every fill: on a dark fill it lightens, on a light one it darkens, where
// a fixed dark ripple all but vanished on dark fills. Material's ripple is drawn through a
// layer the software renderer leaves out, and lands at the window's corner.
Rectangle {
    id: layer

    required property T.Control control
    // The colour of what the control shows on its fill; the washes are thin layers of it.
    property color tint: control.Material.foreground
    property bool held: control instanceof T.AbstractButton ? control.down : false
    property bool lit: control.enabled && (held || control.visualFocus || control.hovered)

    // Material's hover layer; the press adds its own over it, so that the three states
    // (at rest, under the pointer, held) each differ from the one before.
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.08)
    visible: lit

    Rectangle {
        anchors.fill: parent
        radius: layer.radius
        color: Qt.rgba(layer.tint.r, layer.tint.g, layer.tint.b, 0.12)
        visible: layer.held
    }
}
