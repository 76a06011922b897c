import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The hub's navigation pane: a new idea, an existing folder, the chat list, and whether
// the agent is reachable. It sits beside the dialog in a wide window and in the drawer of
// a narrow one; both show the same state.
Rectangle {
    id: pane
    objectName: "project-sidebar"

    required property CoachHome home
    property PageStorage pageStorage: null

    readonly property ProjectSidebar sidebar: home.sidebar

    signal newProject
    signal attachFolder

    color: Theme.skinColor(pane.ApplicationWindow.window, Theme.white)
    radius: Theme.radiusL

    // A pane lower than its rows need (the connection card and the error banner above it,
    // a low window) scrolls: its rows never overlap, and the last one is reached.
    ScrollArea {
        id: scroller
        anchors.fill: parent
        anchors.margins: Theme.spacingS
        contentWidth: width
        contentHeight: Math.max(height, rows.implicitHeight - chats.implicitHeight + chats.minimumHeight)
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: rows
            width: scroller.width
            height: scroller.contentHeight
            spacing: Theme.spacingXs

            ActionButton {
                objectName: "new-idea"
                Layout.fillWidth: true
                text: "Новая идея"
                iconName: "add"
                enabled: pane.sidebar.newProjectEnabled
                onPressed: pane.newProject()
            }
            ActionButton {
                objectName: "attach-folder"
                text: "Подключить папку"
                iconName: "folder_open"
                enabled: pane.sidebar.attachFolderEnabled
                onPressed: pane.attachFolder()
            }
            ConversationSidebar {
                id: chats
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: minimumHeight
                sidebarState: pane.sidebar.chats
                pageStorage: pane.pageStorage
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.paletteRole(pane.ApplicationWindow.window, "outline")
            }
            RowLayout {
                objectName: "agent-status"
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                spacing: Theme.spacingS
                MaterialIcon {
                    name: pane.sidebar.statusLinked ? "link" : "link_off"
                    color: pane.sidebar.statusLinked ? Material.color(Material.Green)
                                                     : Theme.skinColor(pane.ApplicationWindow.window, Theme.muted)
                }
                Label {
                    Layout.fillWidth: true
                    text: pane.sidebar.statusText
                    font.pixelSize: Theme.fontSmall
                    elide: Text.ElideRight
                }
            }
            FlatTextButton {
                objectName: "disconnect-agent"
                visible: pane.sidebar.showDisconnect
                enabled: pane.sidebar.disconnectEnabled
                text: "Отключить"
                iconName: "power_settings_new"
                onClicked: pane.sidebar.disconnectAgent()
            }
            FlatTextButton {
                objectName: "assistant-settings"
                visible: pane.home.network !== null
                text: "Настройки помощника"
                iconName: "tune"
                onClicked: pane.sidebar.openSettings()
            }
        }
    }
}
