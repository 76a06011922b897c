import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import QtQuick.Controls.Material

// Material's button with its fill, its lift and its highlights drawn by plain items: a
// filled (highlighted) button in the accent with its label in the colour on the accent, a
// raised one in a tonal fill (the accent thinly over the window's page) with an outline and
// a shadow, a flat one on what lies behind it. Material's own colour for a raised button is
// its grey of the light theme, or on a dark page one all but equal to the page: there a
// raised button read as a word on the page, like a flat one.
T.Button {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    topInset: 6
    bottomInset: 6
    padding: 12
    horizontalPadding: padding - 4
    spacing: 6

    icon.width: 24
    icon.height: 24
    icon.color: labelColour

    Material.background: flat ? "transparent" : undefined

    // The window's page, whatever Material makes of the button's own background.
    readonly property color page: T.ApplicationWindow.window ? T.ApplicationWindow.window.Material.background
                                                            : Material.background
    // On the accent: white on a light page, the page's own colour on a dark one.
    readonly property color onAccent: Material.theme !== Material.Dark ? "#FFFFFF" : page

    readonly property color labelColour: !enabled ? Material.hintTextColor
                                         : flat && highlighted ? Material.accentColor
                                         : highlighted ? onAccent
                                         : Material.foreground
    readonly property color fillColour: !enabled ? Material.buttonDisabledColor
                                        : highlighted ? (checked ? Material.highlightedCheckedButtonColor
                                                                 : Material.highlightedButtonColor)
                                        : flat ? Material.buttonColor
                                        : Qt.tint(page, Qt.rgba(Material.accentColor.r, Material.accentColor.g,
                                                                Material.accentColor.b, 0.2))

    contentItem: IconLabel {
        spacing: control.spacing
        mirrored: control.mirrored
        display: control.display
        icon: control.icon
        text: control.text
        font: control.font
        color: control.labelColour
    }

    background: Item {
        implicitWidth: 64
        implicitHeight: control.Material.buttonHeight

        readonly property bool raised: control.enabled && !control.flat

        SoftShadow {
            anchors.fill: parent
            radius: fill.radius
            depth: control.down ? 4 : 3
            strength: 0.18
            visible: parent.raised
        }
        Rectangle {
            id: fill
            anchors.fill: parent
            radius: 4
            color: control.fillColour
            // A raised button's edge, so that it reads as one on any surface.
            border.width: parent.raised && !control.highlighted ? 1 : 0
            border.color: Qt.rgba(control.Material.foreground.r, control.Material.foreground.g,
                                  control.Material.foreground.b, 0.3)
        }
        // A checkable button that is not filled marks its state with a bar along its foot.
        Rectangle {
            x: fill.radius
            y: parent.height - height
            width: parent.width - 2 * fill.radius
            height: 3
            visible: control.checkable && (!control.highlighted || control.flat)
            color: control.checked && control.enabled ? control.Material.accentColor : control.Material.secondaryTextColor
        }
        StateLayer {
            anchors.fill: parent
            radius: fill.radius
            control: control
            tint: control.labelColour
        }
    }
}
