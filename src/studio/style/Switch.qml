import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material

// A switch whose two states read apart at a glance: on, a track filled with the accent and
// a large knob in the colour on the accent at its end; off, an outlined track on the page
// with a small knob in the outline's colour at its start. Material's knob is lifted by a
// layer the software renderer leaves out, which left on and off a shade of grey apart.
T.Switch {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)

    padding: 8
    spacing: 8

    readonly property color onAccent: Material.theme !== Material.Dark ? "#FFFFFF"
                                      : T.ApplicationWindow.window ? T.ApplicationWindow.window.Material.background
                                      : Material.background

    indicator: Item {
        implicitWidth: 48
        implicitHeight: 28
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2

        StateLayer {
            x: -4
            y: -4
            width: parent.width + 8
            height: parent.height + 8
            radius: height / 2
            control: control
        }
        Rectangle {
            id: track
            anchors.fill: parent
            radius: height / 2
            color: control.checked ? (control.enabled ? control.Material.accentColor : control.Material.hintTextColor)
                                   : control.Material.background
            border.width: control.checked ? 0 : 2
            border.color: control.enabled ? control.Material.secondaryTextColor : control.Material.hintTextColor
        }
        Rectangle {
            readonly property real size: control.checked || control.down ? parent.height - 8 : parent.height - 14
            width: size
            height: size
            radius: size / 2
            y: (parent.height - size) / 2
            x: control.checked ? parent.width - size - 4 : (parent.height - size) / 2
            color: control.checked ? control.onAccent
                                   : (control.enabled ? control.Material.secondaryTextColor : control.Material.hintTextColor)
            Behavior on x {
                enabled: !control.pressed
                SmoothedAnimation { duration: 200 }
            }
        }
    }

    contentItem: Text {
        leftPadding: control.indicator && !control.mirrored ? control.indicator.width + control.spacing : 0
        rightPadding: control.indicator && control.mirrored ? control.indicator.width + control.spacing : 0
        text: control.text
        font: control.font
        color: control.enabled ? control.Material.foreground : control.Material.hintTextColor
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
}
