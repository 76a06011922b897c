import QtQuick
import QtQuick.Controls
import Tessary.Studio

// A compact round button showing only an icon; its hint is its tooltip and the name a
// screen reader says.
ToolButton {
    id: button

    property string iconName
    property string hint
    property color iconColor: Theme.paletteRole(button.ApplicationWindow.window, "ink")
    // A control that a page or an action has made inert keeps no hint hanging over it.
    readonly property bool hintShown: hintRule.shown && enabled && hint !== ""

    text: hint
    display: AbstractButton.IconOnly
    contentItem: MaterialIcon {
        name: button.iconName
        color: button.iconColor
        opacity: button.enabled ? 1 : 0.38
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    ToolTip.text: hint
    ToolTip.visible: hintShown
    ToolTip.delay: 500
    Accessible.name: hint

    HoverHint {
        id: hintRule
        owner: button
        hovered: button.hovered
        pressed: button.pressed
    }
}
