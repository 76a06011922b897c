import QtQuick
import QtQuick.Controls
import Tessary.Studio

// Read-only text a person can select with the mouse and copy, with the usual menu on the
// right button.
TextEdit {
    id: body

    readOnly: true
    selectByMouse: true
    persistentSelection: true
    wrapMode: TextEdit.Wrap
    textFormat: TextEdit.PlainText
    readonly property color accent: Theme.paletteRole(body.ApplicationWindow.window, "accent")
    selectionColor: Qt.rgba(accent.r, accent.g, accent.b, 0.25)
    selectedTextColor: color

    // Read out as text that can be selected, not as a field to type in.
    Accessible.role: Accessible.EditableText
    Accessible.readOnly: true
    Accessible.selectableText: true
    Accessible.name: text

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        cursorShape: Qt.IBeamCursor
        onClicked: mouse => {
            menu.active = true
            menu.item.popup()
        }
    }
    // Made on the first right click: a long conversation makes many of these texts, and
    // most never open their menu.
    Loader {
        id: menu
        active: false
        sourceComponent: Menu {
            parent: body
            MenuItem {
                text: "Копировать"
                enabled: body.selectedText !== ""
                onTriggered: body.copy()
            }
            MenuItem {
                text: "Выделить всё"
                onTriggered: body.selectAll()
            }
        }
    }
}
