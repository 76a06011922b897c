import QtQuick

// A soft shadow around a rounded body, made of a few widening outlines that fade out and
// fall slightly below it; fill the body's parent item with it and lay the body on top.
// Material lifts its surfaces with a blur the software renderer does not draw.
Item {
    id: shadow

    property real radius: 0
    // How far the shadow reaches, in pixels.
    property int depth: 4
    // The darkness of the innermost outline.
    property real strength: 0.12

    Repeater {
        model: shadow.depth
        Rectangle {
            required property int index
            x: -index - 1
            // Rings touch the body all round, and reach a little further below it.
            y: -index
            width: shadow.width + 2 * (index + 1)
            height: shadow.height + 2 * (index + 1) + Math.min(index, 1)
            radius: shadow.radius + index + 1
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(0, 0, 0, shadow.strength * (shadow.depth - index) / shadow.depth)
        }
    }
}
