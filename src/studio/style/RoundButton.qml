import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import QtQuick.Controls.Material

// Material's round button, drawn like the style's Button.
T.RoundButton {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    topInset: 6
    leftInset: 6
    rightInset: 6
    bottomInset: 6
    padding: 12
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
        implicitWidth: control.Material.buttonHeight
        implicitHeight: control.Material.buttonHeight

        SoftShadow {
            anchors.fill: parent
            radius: fill.radius
            depth: 2
            strength: 0.14
            visible: control.enabled && !control.flat
        }
        Rectangle {
            id: fill
            anchors.fill: parent
            radius: control.radius
            color: !control.enabled ? control.Material.buttonDisabledColor
                   : control.highlighted ? control.Material.highlightedButtonColor
                   : control.flat ? control.Material.buttonColor
                   // Tonal, as the raised Button.
                   : Qt.tint(control.page, Qt.rgba(control.Material.accentColor.r, control.Material.accentColor.g,
                                                   control.Material.accentColor.b, 0.2))
        }
        StateLayer {
            anchors.fill: parent
            radius: fill.radius
            control: control
            tint: control.labelColour
        }
    }
}
