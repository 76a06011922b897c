import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// Material's number field with its step buttons highlighted where they are.
T.SpinBox {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentItem.implicitWidth + up.implicitIndicatorWidth + down.implicitIndicatorWidth)
    implicitHeight: Math.max(implicitContentHeight + topPadding + bottomPadding,
                             implicitBackgroundHeight,
                             up.implicitIndicatorHeight,
                             down.implicitIndicatorHeight)

    spacing: 6
    topPadding: 8
    bottomPadding: 16
    leftPadding: control.mirrored ? (up.indicator ? up.indicator.width : 0) : (down.indicator ? down.indicator.width : 0)
    rightPadding: control.mirrored ? (down.indicator ? down.indicator.width : 0) : (up.indicator ? up.indicator.width : 0)

    validator: IntValidator {
        locale: control.locale.name
        bottom: Math.min(control.from, control.to)
        top: Math.max(control.from, control.to)
    }

    contentItem: TextInput {
        text: control.displayText
        font: control.font
        color: enabled ? control.Material.foreground : control.Material.hintTextColor
        selectionColor: control.Material.textSelectionColor
        selectedTextColor: control.Material.foreground
        horizontalAlignment: Qt.AlignHCenter
        verticalAlignment: Qt.AlignVCenter
        cursorDelegate: CursorDelegate {}
        readOnly: !control.editable
        validator: control.validator
        inputMethodHints: control.inputMethodHints
    }

    component StepSign: Item {
        id: step
        property T.SpinBox spin
        property bool pressed
        property bool hovered
        property bool plus
        implicitWidth: spin.Material.touchTarget
        implicitHeight: spin.Material.touchTarget
        height: spin.height
        width: height

        StateLayer {
            x: step.spin.spacing
            y: step.spin.spacing
            width: parent.width - 2 * step.spin.spacing
            height: parent.height - 2 * step.spin.spacing
            radius: 4
            control: step.spin
            held: step.pressed
            lit: step.spin.enabled && (step.pressed || step.hovered || step.spin.visualFocus)
        }
        Rectangle {
            anchors.centerIn: parent
            width: Math.min(parent.width / 3, parent.height / 3)
            height: 2
            color: step.enabled ? step.spin.Material.foreground : step.spin.Material.spinBoxDisabledIconColor
        }
        Rectangle {
            anchors.centerIn: parent
            visible: step.plus
            width: 2
            height: Math.min(parent.width / 3, parent.height / 3)
            color: step.enabled ? step.spin.Material.foreground : step.spin.Material.spinBoxDisabledIconColor
        }
    }

    up.indicator: StepSign {
        x: control.mirrored ? 0 : control.width - width
        spin: control
        plus: true
        pressed: control.up.pressed
        hovered: control.up.hovered
    }
    down.indicator: StepSign {
        x: control.mirrored ? control.width - width : 0
        spin: control
        pressed: control.down.pressed
        hovered: control.down.hovered
    }

    background: Item {
        implicitWidth: 192
        implicitHeight: control.Material.touchTarget

        Rectangle {
            x: parent.width / 2 - width / 2
            y: parent.y + parent.height - height - control.bottomPadding / 2
            width: control.availableWidth
            height: control.activeFocus ? 2 : 1
            color: control.activeFocus ? control.Material.accentColor : control.Material.hintTextColor
        }
    }
}
