import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material

// The body of a dialog, pop-up or menu: solid in the dialog colour, edged by a thin line
// and lifted by a soft shadow, so that it stands apart from the page it lies over.
Item {
    id: body

    property real radius: 4
    // Dialogs lie on the surface of the window's colour scheme (AppearanceApp's "scheme"),
    // else on Material's dialog colour.
    readonly property var scheme: T.ApplicationWindow.window ? T.ApplicationWindow.window.scheme : undefined
    property color colour: scheme && scheme.surface !== undefined ? scheme.surface : Material.dialogColor

    SoftShadow {
        anchors.fill: parent
        radius: body.radius
        depth: 6
        strength: 0.16
    }
    Rectangle {
        anchors.fill: parent
        radius: body.radius
        color: body.colour
        border.width: 1
        border.color: body.Material.dividerColor
    }
}
