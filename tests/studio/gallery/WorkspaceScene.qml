import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A whole conversation screen made of the pieces: the chat list, the dialog with its pane
// buttons and work toggle, and the project pane; narrow, the buttons open drawers.
Item {
    id: scene

    readonly property var conversation: ["desktop", "p-site"]
    readonly property var work: workspace.workStates && workspace.workFor(conversation)
    readonly property var messages: [
        { "itemId": "u1", "role": "user", "text": "Сделай страницу с меню пекарни." },
        { "itemId": "c1", "role": "assistant", "phase": "commentary", "text": "Читаю файлы проекта." },
        { "itemId": "f1", "role": "assistant", "phase": "final_answer", "text": "Готово: страница menu.html." }
    ]

    WorkspaceLayout {
        id: workspace
    }
    PageStorage {
        id: storage
    }

    WorkspacePanels {
        id: panels
        anchors.fill: parent
        layout: workspace

        navigation: Item {
            ConversationSidebar {
                anchors.fill: parent
                anchors.margins: Theme.spacingS
                sidebarState: scene.ApplicationWindow.window.sidebarState
                pageStorage: storage
            }
        }
        dialog: ColumnLayout {
            spacing: Theme.spacingS
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                Label {
                    Layout.fillWidth: true
                    text: "Сайт пекарни"
                    font.pixelSize: Theme.fontLarge
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                }
                ConversationWorkToggle {
                    layout: workspace
                    conversationKey: scene.conversation
                    hasWork: workspace.hasPublicWork(scene.messages)
                }
                WorkspacePanelActions {
                    layout: workspace
                    wide: panels.wide
                    hasProject: true
                    onNavigation: navigationDrawer.open()
                    onProject: projectDrawer.open()
                }
            }
            ListView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: Theme.spacingM
                clip: true
                model: scene.messages
                delegate: ConversationMessageCard {
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    text: modelData.text
                    isUser: modelData.role === "user"
                    phase: typeof modelData.phase === "string" ? modelData.phase : null
                    workCollapsed: scene.work.collapsed
                    storageKey: ConversationMessageStyle.keyOf(scene.conversation, modelData, index,
                                                               scene.work.generation)
                    pageStorage: storage
                }
            }
            Label {
                objectName: "gallery-record"
                Layout.fillWidth: true
                text: scene.ApplicationWindow.window.record.text
                elide: Text.ElideRight
            }
        }
        project: Panel {
            fill: Theme.white
            padding: 18
            contentItem: ColumnLayout {
                spacing: Theme.spacingM
                SectionTitle {
                    Layout.fillWidth: true
                    title: "Сведения о проекте"
                    subtitle: "/home/anna/Projects/bakery-site"
                }
                Label {
                    Layout.fillWidth: true
                    text: "Файлы сайта пекарни: страницы, фотографии и цены."
                    wrapMode: Text.Wrap
                }
                Item {
                    Layout.fillHeight: true
                }
            }
        }
    }

    Drawer {
        id: navigationDrawer
        width: 320
        height: scene.height
        ConversationSidebar {
            anchors.fill: parent
            anchors.margins: Theme.spacingS
            sidebarState: scene.ApplicationWindow.window.sidebarState
            pageStorage: storage
        }
    }
    Drawer {
        id: projectDrawer
        edge: Qt.RightEdge
        width: 320
        height: scene.height
        SectionTitle {
            anchors.fill: parent
            anchors.margins: Theme.spacingL
            title: "Сведения о проекте"
            subtitle: "/home/anna/Projects/bakery-site"
        }
    }
}
