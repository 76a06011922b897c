import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material

// Material's plain tooltip as an inverse surface: its body in the colour of the page's
// text, its words in the page's own colour, so that it reads as well as the page does in
// every palette. Material's own grey body, a little transparent, under the page's text
// colour left dark words on mid grey.
T.ToolTip {
    id: control

    // The page under the window's content, and its text laid over it without transparency.
    readonly property color page: T.ApplicationWindow.window ? T.ApplicationWindow.window.Material.background
                                                            : Material.background
    readonly property color body: Qt.tint(page, Material.foreground)

    x: parent ? (parent.width - implicitWidth) / 2 : 0
    y: -implicitHeight - 24

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    margins: 12
    padding: 8
    horizontalPadding: padding + 8

    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutsideParent | T.Popup.CloseOnReleaseOutsideParent

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0.0; to: 1.0; easing.type: Easing.OutQuad; duration: 150 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1.0; to: 0.0; easing.type: Easing.InQuad; duration: 75 }
    }

    contentItem: Text {
        text: control.text
        font: control.font
        wrapMode: Text.Wrap
        color: control.page
    }

    background: Rectangle {
        implicitHeight: control.Material.tooltipHeight
        color: control.body
        radius: 4
    }
}
