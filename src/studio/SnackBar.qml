import QtQuick
import QtQuick.Controls
import Tessary.Studio

// A short notice at the bottom of the window; a new one replaces the one shown. Each window
// has one, its notifier (AppearanceApp), which lies above every sheet, drawer and dialog:
// screens raise their notices through `Theme.notify`.
Rectangle {
    id: bar

    property string text
    property int duration: 4000

    function show(message, milliseconds) {
        bar.text = message
        hideTimer.interval = milliseconds !== undefined ? milliseconds : bar.duration
        bar.visible = true
        hideTimer.restart()
    }

    visible: false
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 16
    width: Math.min(label.implicitWidth + 32, parent ? parent.width - 32 : 560)
    height: label.implicitHeight + 28
    radius: 4
    z: 100
    color: Theme.role(bar.ApplicationWindow.window, "inverseSurface", "#313033")

    Label {
        id: label
        anchors.fill: parent
        anchors.margins: 14
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        text: bar.text
        wrapMode: Text.Wrap
        color: Theme.role(bar.ApplicationWindow.window, "onInverseSurface", "#F4EFF4")
        verticalAlignment: Text.AlignVCenter
    }

    Timer {
        id: hideTimer
        interval: bar.duration
        onTriggered: bar.visible = false
    }
}
