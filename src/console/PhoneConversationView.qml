import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The remote conversation: the header with the computer and the readiness, the messages of
// the chosen folder's chat, the notice and error lines and the composer. From 900 pixels
// wide the chat list stands beside it; narrower, it opens as a side drawer. Below 450
// pixels high the header folds into its title row and the task field grows to two lines.
Item {
    id: view
    objectName: "phone-conversation"

    property PhoneScreen screen: null
    readonly property PhoneControls controls: screen ? screen.controls : null
    readonly property bool compact: height < 450
    readonly property bool wide: width >= 900

    function openSettings() {
        settingsSheet.open()
    }
    function openRequests() {
        requestSheet.open()
    }

    WorkspaceLayout {
        id: layout
    }
    PageStorage {
        id: storage
    }

    // A chat's whole history, opened from the chat list, over the whole window.
    VscodeHistoryLayer {
        id: historyLayer
    }
    Connections {
        target: view.screen
        function onHistoryOpened(page) {
            historyLayer.show(page)
        }
    }
    Connections {
        target: view.screen ? view.screen.sidebar : null
        function onDone() {
            drawer.close()
            if (view.controls)
                view.controls.showConversation()
        }
    }

    WorkspacePanels {
        id: panels
        anchors.fill: parent
        anchors.margins: layout.focused ? 2 : Theme.spacingS
        layout: layout
        wide: view.wide

        navigation: Item {
            ConversationSidebar {
                anchors.fill: parent
                anchors.margins: Theme.spacingS
                visible: view.wide
                sidebarState: view.screen ? view.screen.sidebar : null
                pageStorage: storage
            }
        }
        dialog: ColumnLayout {
            spacing: Theme.spacingS

            PhoneConversationHeader {
                Layout.fillWidth: true
                screen: view.screen
                layout: layout
                wide: view.wide
                compact: view.compact
                onSettings: view.openSettings()
                onChatList: drawer.open()
            }
            ProgressBar {
                Layout.fillWidth: true
                visible: view.controls !== null && view.controls.switching
                indeterminate: true
            }
            Label {
                objectName: "history-fragment"
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                visible: view.screen !== null && view.screen.fragmentText !== ""
                text: view.screen ? view.screen.fragmentText : ""
                font.pixelSize: Theme.fontSmall
                wrapMode: Text.Wrap
            }
            PhoneMessagesArea {
                Layout.fillWidth: true
                Layout.fillHeight: true
                screen: view.screen
                layout: layout
                storage: storage
            }
            Label {
                objectName: "phone-notice"
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                visible: view.controls !== null && view.controls.notice !== ""
                text: view.controls ? view.controls.notice : ""
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                spacing: Theme.spacingS
                // The conditions themselves: a child of a hidden row reads as hidden.
                visible: errorLine.shown || checkCommand.shown
                AbstractButton {
                    id: errorLine
                    objectName: "phone-error"
                    Layout.fillWidth: true
                    readonly property bool shown: view.screen !== null && view.screen.errorLine !== ""
                    visible: shown
                    text: view.screen ? view.screen.errorLine : ""
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    onClicked: view.openSettings()
                    // Whole, however long: the advice at its end is what the person needs.
                    contentItem: Label {
                        text: errorLine.text
                        wrapMode: Text.Wrap
                        color: Theme.role(errorLine.ApplicationWindow.window, "error", "#B3261E")
                    }
                }
                // A folder or model command the computer never confirmed: a fresh look at
                // its state, never the command again.
                FlatTextButton {
                    id: checkCommand
                    objectName: "check-command"
                    readonly property bool shown: view.controls !== null && view.controls.commandUnconfirmed
                    visible: shown
                    text: "Проверить"
                    iconName: "refresh"
                    onClicked: view.controls.checkCommand()
                }
            }
            PhoneComposerPanel {
                Layout.fillWidth: true
                screen: view.screen
                compact: view.compact
                onRequests: view.openRequests()
            }
        }
    }

    Drawer {
        id: drawer
        objectName: "phone-chat-drawer"
        width: Math.max(240, Math.min(320, view.width * 0.86))
        height: view.ApplicationWindow.window ? view.ApplicationWindow.window.height : view.height
        interactive: !view.wide
        onAboutToShow: if (view.wide) close()
        ConversationSidebar {
            anchors.fill: parent
            anchors.margins: Theme.spacingS
            sidebarState: view.screen ? view.screen.sidebar : null
            pageStorage: storage
        }
    }
    onWideChanged: if (wide) drawer.close()

    PhoneSettingsSheet {
        id: settingsSheet
        screen: view.screen
    }
    PhoneRequestSheet {
        id: requestSheet
        screen: view.screen
    }
}
