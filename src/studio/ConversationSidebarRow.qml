import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// One chat of the chat list: what it is called, its folder, whether it is the open one,
// and for a VS Code chat a button that opens its whole history.
ItemDelegate {
    id: row

    required property var entry
    required property bool current
    property ConversationSidebarState sidebarState

    readonly property bool hasDirectory: entry.directory !== undefined && entry.directory !== null
    readonly property bool hasHistory: entry.vscode_id !== undefined && entry.vscode_id !== null

    objectName: "sidebar-chat-" + entry.id
    enabled: !sidebarState.busy
    text: entry.label
    Accessible.name: entry.label
    Accessible.description: hasDirectory ? entry.directory : ""
    // The open chat reads as the selected one.
    Accessible.selectable: true
    Accessible.selected: current
    onClicked: {
        if (sidebarState.switchingEnabled)
            sidebarState.open(entry)
    }

    background: Rectangle {
        radius: Theme.radiusM
        color: row.current ? Theme.role(row.ApplicationWindow.window, "secondaryContainer", "#E9F1E9")
                           : (row.hovered ? Qt.rgba(0, 0, 0, 0.04) : "transparent")
    }

    contentItem: RowLayout {
        spacing: Theme.spacingS
        MaterialIcon {
            name: row.entry.from_vscode === true ? "forum" : "chat_bubble_outline"
            color: Theme.paletteRole(row.ApplicationWindow.window, "ink")
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: row.entry.label
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
            Label {
                Layout.fillWidth: true
                visible: row.hasDirectory
                text: row.hasDirectory ? row.entry.directory : ""
                elide: Text.ElideMiddle
                font.pixelSize: Theme.fontSmall
                color: Theme.paletteRole(row.ApplicationWindow.window, "muted")
            }
        }
        MaterialIcon {
            visible: row.current
            name: "check"
            color: Theme.paletteRole(row.ApplicationWindow.window, "accent")
        }
        IconButton {
            visible: row.hasHistory && row.sidebarState.canReadHistory
            hint: "Вся переписка"
            iconName: "history"
            onClicked: row.sidebarState.readHistory(row.entry)
        }
    }
}
