import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The studio hub, the main window's page: the top bar, and on the workspace tab the
// connection card, the error banner, the explanation strip and the three panes; below 900
// pixels the project sidebar lives in a drawer. What it shows comes from the hub's state
// (CoachHome); what the hub asks the window for (a snack bar, a text dialog, the naming
// dialog) arrives as its signals.
Page {
    id: hub
    objectName: "studioHub"

    required property CoachHome home
    // The learning tab's content: the tab selector and the ways into it appear once it is
    // given.
    property Component learningTab: null
    // The project pane (wide) or sheet (narrow) beside the dialog, once it is given.
    property Component projectPane: null
    // The composer's dictation control, once it is given.
    property Component voiceControl: null

    // The settings page has its VS Code chats section, so the bar offers the way there.
    property bool chatsOffered: false

    readonly property bool learningOffered: learningTab !== null
    // Content the hub made for a while (the learning tab) is gone: the window may hand
    // back the memory it held.
    signal contentReleased
    readonly property bool hasProjectPane: projectPane !== null

    function newProject() {
        newProjectDialog.open()
    }
    function attachFolder() {
        attachFolderDialog.open()
    }

    padding: 0
    background: Rectangle {
        color: Theme.skinColor(hub.ApplicationWindow.window, Theme.paper)
    }

    header: HubTopBar {
        home: hub.home
        learningOffered: hub.learningOffered
        chatsOffered: hub.chatsOffered
    }

    PageStorage {
        id: storage
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            // Narrow windows carry the version under the bar instead of in it.
            objectName: "version-strip"
            visible: !hub.home.titled
            Layout.fillWidth: true
            implicitHeight: stripLabel.implicitHeight + Theme.spacingXs
            DesktopVersionLabel {
                id: stripLabel
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                opacity: 0.8
            }
        }

        Loader {
            objectName: "learning-tab"
            visible: hub.home.tab === 1
            active: hub.home.tab === 1 && hub.learningOffered
            onActiveChanged: if (!active) hub.contentReleased()
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: hub.learningTab
        }

        ColumnLayout {
            objectName: "workspace-tab"
            visible: hub.home.tab === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: Theme.spacingM
            spacing: Theme.spacingS

            HubConnectionCard {
                objectName: "connection-card"
                visible: hub.home.connection.shown && hub.home.fullConnectionCard
                Layout.fillWidth: true
                card: hub.home.connection
            }
            RowLayout {
                objectName: "connection-compact"
                visible: hub.home.connection.shown && !hub.home.fullConnectionCard
                Layout.fillWidth: true
                spacing: Theme.spacingXs
                HubConnectButton {
                    Layout.fillWidth: true
                    card: hub.home.connection
                }
                IconButton {
                    objectName: "connection-settings"
                    visible: hub.home.network !== null
                    iconName: "help"
                    hint: "Настроить связь"
                    onClicked: hub.home.connection.configure()
                }
            }
            HubErrorBanner {
                visible: hub.home.showErrorBanner
                Layout.fillWidth: true
                home: hub.home
                onAttachFolder: hub.attachFolder()
            }
            HubFlowStrip {
                visible: !hub.home.layout.focused
                Layout.fillWidth: true
                home: hub.home
            }
            WorkspacePanels {
                id: panels
                objectName: "workspace-panels-flex"
                Layout.fillWidth: true
                Layout.fillHeight: true
                layout: hub.home.layout
                wide: hub.home.wide
                project: hub.hasProjectPane ? projectHolder.item : null
                navigation: ProjectSidebarPane {
                    home: hub.home
                    pageStorage: storage
                    onNewProject: hub.newProject()
                    onAttachFolder: hub.attachFolder()
                }
                dialog: ConversationColumnPane {
                    home: hub.home
                    wide: hub.home.wide
                    hasProjectPane: hub.hasProjectPane
                    learningOffered: hub.learningOffered
                    pageStorage: storage
                    voiceControl: hub.voiceControl
                    onNavigation: chatDrawer.open()
                    onProject: hub.home.resultPanel.openProjectInfo()
                    onNewProject: hub.newProject()
                    onModelSettings: modelSheet.open()
                }
            }
            Loader {
                id: projectHolder
                active: hub.hasProjectPane
                visible: false
                sourceComponent: hub.projectPane
            }
        }
    }

    Drawer {
        id: chatDrawer
        objectName: "chat-drawer"
        parent: Overlay.overlay
        edge: Qt.LeftEdge
        width: Math.min(340, hub.width * 0.85)
        height: parent ? parent.height : 0
        interactive: !hub.home.wide
        ProjectSidebarPane {
            anchors.fill: parent
            home: hub.home
            pageStorage: storage
            onNewProject: {
                chatDrawer.close()
                hub.newProject()
            }
            onAttachFolder: {
                chatDrawer.close()
                hub.attachFolder()
            }
        }
    }

    Connections {
        target: hub.home
        // Above the drawer and every sheet: the window's one notifier.
        function onSnack(message) {
            Theme.notify(hub.ApplicationWindow.window, message)
        }
        function onDetailsRequested(title, body) {
            detailsDialog.show(title, body)
        }
        function onNewProjectRequested() {
            hub.newProject()
        }
        // The settings page or the documents go over the hub: the drawer gives way.
        function onNetworkPageRequested() {
            chatDrawer.close()
        }
        function onDocumentsRequested() {
            chatDrawer.close()
        }
        // Grown wide, the window shows the chat list beside the dialog: no drawer then.
        function onWidthChanged() {
            if (hub.home.wide) {
                chatDrawer.close()
                projectSheet.close()
            }
        }
    }
    Connections {
        target: hub.home.resultPanel
        function onProjectInfoRequested() {
            if (hub.hasProjectPane)
                projectSheet.open()
        }
    }
    Connections {
        // A successful switch closes the narrow window's drawer.
        target: hub.home.sidebar.chats
        function onDone() {
            chatDrawer.close()
        }
    }
    Connections {
        // A chat's whole history covers the window: the drawer steps aside while it is up
        // (a screen reader would otherwise still find the list under it) and comes back
        // with it, so that the person returns to the hub as it was.
        target: hub.home.sidebar
        function onHistoryOpened(page) {
            if (!chatDrawer.opened || !page)
                return
            chatDrawer.close()
            page.closed.connect(function() {
                if (!hub.home.wide)
                    chatDrawer.open()
            })
        }
    }

    HubDetailsDialog {
        id: detailsDialog
    }
    NewProjectDialog {
        id: newProjectDialog
        sidebar: hub.home.sidebar
    }
    AttachFolderDialog {
        id: attachFolderDialog
        sidebar: hub.home.sidebar
    }
    OpenVscodeChatDialog {
        sidebar: hub.home.sidebar
    }
    QuestionAnswersDialog {
        conversation: hub.home.conversation
    }
    ProjectInfoSheet {
        id: projectSheet
        panel: hub.home.resultPanel
    }
    ModelSettingsSheet {
        id: modelSheet
        controls: hub.home.conversation.modelControls
    }
}
