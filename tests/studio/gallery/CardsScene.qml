import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// Every kind of message card, with the conversation's work toggle above them.
Flickable {
    id: scene

    readonly property var conversation: ["desktop", "p-site"]
    readonly property var messages: [
        { "itemId": "u1", "role": "user", "text": "Сделай, пожалуйста, страницу с меню пекарни и ценами. Фото лежат в папке images." },
        { "itemId": "c1", "role": "assistant", "phase": "commentary", "text": "Читаю файлы проекта и смотрю, где лежат фотографии." },
        { "itemId": "p1", "role": "assistant", "phase": "partial_answer", "text": "Страница меню готова наполовину: есть разделы «Хлеб» и «Выпечка»." },
        { "itemId": "f1", "role": "assistant", "phase": "final_answer", "text": "Готово: страница menu.html со всеми разделами и ценами. Откройте её в браузере: фотографии из папки images подписаны, цены взяты из прайса, а разделы идут в том же порядке, что и на витрине пекарни." },
        { "itemId": "a1", "role": "assistant", "text": "Напишите, если нужно поменять цены или порядок разделов." },
        { "itemId": "r1", "role": "assistant", "phase": "review", "text": "Проверяю оформление страницы перед отправкой." },
        { "itemId": "s1", "role": "assistant", "phase": "partial_answer", "streaming": true, "text": "Добавляю раздел «Торты»" },
        { "itemId": "s2", "role": "user", "streaming": true, "text": "И ещё раздел с кофе." },
        { "itemId": "e1", "role": "assistant", "phase": "commentary", "text": "" }
    ]

    contentHeight: column.implicitHeight + 2 * Theme.spacingXl
    clip: true
    ScrollBar.vertical: ScrollBar {}

    WorkspaceLayout {
        id: workspace
    }
    PageStorage {
        id: storage
    }

    ColumnLayout {
        id: column
        x: Theme.spacingXl
        y: Theme.spacingXl
        width: scene.width - 2 * Theme.spacingXl
        spacing: Theme.spacingM

        ConversationWorkToggle {
            layout: workspace
            conversationKey: scene.conversation
            hasWork: workspace.hasPublicWork(scene.messages)
        }
        Repeater {
            model: scene.messages
            ConversationMessageCard {
                required property var modelData
                required property int index
                readonly property var work: workspace.workStates && workspace.workFor(scene.conversation)
                Layout.fillWidth: true
                text: modelData.text
                isUser: modelData.role === "user"
                phase: typeof modelData.phase === "string" ? modelData.phase : null
                streaming: modelData.streaming === true
                workCollapsed: work.collapsed
                storageKey: ConversationMessageStyle.keyOf(scene.conversation, modelData, index, work.generation)
                pageStorage: storage
            }
        }
    }
}
