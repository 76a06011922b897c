import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The strip between two panes that resizes the pane beside it: drag it, double-click it
// for the default width, or give it the focus (a tap) and use Left, Right and Home. Screen
// readers meet a slider named after what it resizes, whose increase always widens the pane.
Item {
    id: divider

    property string label
    // True for a divider left of the pane it resizes: dragging it left widens the pane.
    property bool mirrored: false
    // The pane's width and range, for screen readers.
    property real value
    property real from: 200
    property real to: 380
    readonly property real stepSize: 24
    readonly property bool hovered: area.containsMouse

    signal drag(real delta)
    signal reset

    implicitWidth: 14
    activeFocusOnTab: true

    Accessible.role: Accessible.Slider
    Accessible.name: label
    Accessible.focusable: true
    Accessible.onIncreaseAction: divider.drag(divider.mirrored ? -divider.stepSize : divider.stepSize)
    Accessible.onDecreaseAction: divider.drag(divider.mirrored ? divider.stepSize : -divider.stepSize)

    Keys.onPressed: event => {
        if (event.key === Qt.Key_Left)
            divider.drag(-divider.stepSize)
        else if (event.key === Qt.Key_Right)
            divider.drag(divider.stepSize)
        else if (event.key === Qt.Key_Home)
            divider.reset()
        else
            return
        event.accepted = true
    }

    Rectangle {
        // The grip; it also marks the keyboard focus.
        anchors.centerIn: parent
        width: divider.hovered || divider.activeFocus ? 4 : 2
        height: 40
        radius: width / 2
        color: Theme.paletteRole(divider.ApplicationWindow.window,
                                 divider.hovered || divider.activeFocus ? "accent" : "outline")
    }

    MouseArea {
        id: area

        // Pointer positions in the window: the divider itself moves as its pane resizes.
        property real lastX

        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.SplitHCursor
        onPressed: mouse => {
            divider.forceActiveFocus(Qt.MouseFocusReason)
            lastX = mapToItem(null, mouse.x, 0).x
        }
        onPositionChanged: mouse => {
            if (!pressed)
                return
            const x = mapToItem(null, mouse.x, 0).x
            const delta = x - lastX
            lastX = x
            if (delta !== 0)
                divider.drag(delta)
        }
        onDoubleClicked: divider.reset()
    }

    ToolTip.text: label + ": перетащите; двойное нажатие — исходный размер"
    HoverHint {
        id: hintRule
        owner: divider
        hovered: divider.hovered
        pressed: area.pressed
    }
    ToolTip.visible: hintRule.shown
    ToolTip.delay: 600
}
