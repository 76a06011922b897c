import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The read-aloud menu of a composer row, over the studio's or the console's read-aloud
// controls: while a reply is read, a stop button; otherwise a speaker button (marked in
// the accent colour while new replies are read automatically) whose menu reads the last
// reply, switches automatic reading and shows the player's note.
Item {
    id: control

    // speaking, automatic, canRead, note, stopTooltip, menuTooltip; readReply(), toggle(), stop().
    property QtObject controls: null
    readonly property bool speaking: controls !== null && controls.speaking
    readonly property bool automatic: controls !== null && controls.automatic

    implicitWidth: speaker.implicitWidth
    implicitHeight: speaker.implicitHeight

    IconButton {
        id: stopButton
        objectName: "read-aloud-stop"
        anchors.fill: parent
        visible: control.speaking
        hint: control.controls ? control.controls.stopTooltip : ""
        iconName: "stop_circle"
        onClicked: control.controls.stop()
    }
    IconButton {
        id: speaker
        objectName: "read-aloud"
        anchors.fill: parent
        visible: !control.speaking
        hint: control.controls ? control.controls.menuTooltip : ""
        iconName: "volume_up"
        iconColor: control.automatic ? Material.accentColor
                                              : Theme.paletteRole(speaker.ApplicationWindow.window, "ink")
        // The note or the last failure, also for who cannot see the menu.
        Accessible.description: control.controls ? control.controls.note : ""
        // The open menu says the same; no hint hangs over it.
        ToolTip.visible: hintShown && !menu.visible
        onClicked: menu.open()

        Menu {
            id: menu
            objectName: "read-aloud-menu"
            y: -implicitHeight
            width: Math.min(440, control.ApplicationWindow.window ? control.ApplicationWindow.window.width - 16 : 440)
            MenuItem {
                objectName: "read-aloud-now"
                text: "Прочитать ответ"
                enabled: control.controls !== null && control.controls.canRead
                Accessible.name: text
                onTriggered: control.controls.readReply()
            }
            MenuItem {
                objectName: "read-aloud-auto"
                text: "Автоматически читать новые ответы"
                checkable: true
                checked: control.automatic
                Accessible.name: text
                // Qt 6.4 reports no check state for a menu entry; screen readers get it here.
                Accessible.description: control.automatic ? "Включено" : "Выключено"
                onTriggered: {
                    control.controls.toggle()
                    checked = Qt.binding(() => control.automatic)
                }
            }
            MenuSeparator {}
            MenuItem {
                objectName: "read-aloud-note"
                enabled: false
                text: control.controls ? control.controls.note : ""
                Accessible.name: text
                contentItem: Label {
                    text: parent.text
                    wrapMode: Text.Wrap
                    opacity: 0.7
                    Accessible.ignored: true
                }
            }
        }
    }
}
