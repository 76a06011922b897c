import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A conversation of 200 messages in a list that builds only the cards in view, so cards
// scrolled away are made anew when they come back.
ColumnLayout {
    id: scene

    readonly property var conversation: ["desktop", "p-site"]
    readonly property var phases: [null, "commentary", "partial_answer", "final_answer"]
    readonly property var work: workspace.workStates && workspace.workFor(conversation)

    function message(index) {
        const kind = index % 4
        const number = index + 1
        const texts = ["Сообщение " + number + ": поправь, пожалуйста, страницу.",
                       "Сообщение " + number + ": читаю файлы и проверяю страницу.",
                       "Сообщение " + number + ": половина правок готова.",
                       "Сообщение " + number + ": правки готовы, страница обновлена."]
        return { "itemId": "m-" + index, "role": kind === 0 ? "user" : "assistant",
                 "phase": phases[kind], "text": texts[kind] }
    }

    spacing: Theme.spacingS

    WorkspaceLayout {
        id: workspace
    }
    PageStorage {
        id: storage
    }

    ConversationWorkToggle {
        Layout.leftMargin: Theme.spacingL
        Layout.topMargin: Theme.spacingS
        layout: workspace
        conversationKey: scene.conversation
        hasWork: true
    }
    ListView {
        id: list
        Layout.fillWidth: true
        Layout.fillHeight: true
        leftMargin: Theme.spacingL
        rightMargin: Theme.spacingL + 16
        spacing: Theme.spacingM
        clip: true
        model: 200
        ScrollBar.vertical: ScrollBar {
            policy: ScrollBar.AlwaysOn
            Accessible.name: "Прокрутка переписки"
        }
        delegate: ConversationMessageCard {
            required property int index
            readonly property var message: scene.message(index)
            width: ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin
            text: message.text
            isUser: message.role === "user"
            phase: message.phase
            workCollapsed: scene.work.collapsed
            storageKey: ConversationMessageStyle.keyOf(scene.conversation, message, index, scene.work.generation)
            pageStorage: storage
        }
    }
}
