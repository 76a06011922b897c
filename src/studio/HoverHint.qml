import QtQuick

// When a control's hint (its tooltip) may show: while the pointer rests on the control, the
// control is on screen, and it has not been pressed since the pointer came. A press means
// the person has found what they looked for; a hint left over what the press brought (a
// new attachment, a page opened under the hand) would only cover it. A control hidden with
// its page (a page pushed away) may never hear that the pointer left, so being on screen
// is asked as well. Every control that shows a hint asks this one rule.
QtObject {
    // The control the hint belongs to.
    required property Item owner
    property bool hovered: false
    property bool pressed: false
    readonly property bool shown: hovered && !spent && owner.visible

    property bool spent: false
    onHoveredChanged: {
        if (!hovered)
            spent = false
    }
    onPressedChanged: {
        if (pressed)
            spent = true
    }
}
