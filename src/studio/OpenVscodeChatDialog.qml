import QtQuick
import QtQuick.Controls
import Tessary.Studio

// "Открыть исходный чат?": asked before a VS Code chat is continued in its folder. Any way
// out but "Открыть чат" answers no.
Dialog {
    id: dialog
    objectName: "vscode-chat-dialog"

    required property ProjectSidebar sidebar

    readonly property bool asked: sidebar.vscodeQuestion.title !== undefined
    property bool answered: false

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(520, parent.width - 2 * Theme.spacingL)
    title: asked ? sidebar.vscodeQuestion.title : ""

    onAskedChanged: {
        if (asked) {
            answered = false
            open()
        } else {
            close()
        }
    }
    onAccepted: {
        answered = true
        sidebar.answerVscodeQuestion(true)
    }
    onClosed: {
        if (!answered && asked)
            sidebar.answerVscodeQuestion(false)
    }

    contentItem: Label {
        text: dialog.asked ? dialog.sidebar.vscodeQuestion.text : ""
        wrapMode: Text.Wrap
    }

    footer: DialogButtonBox {
        FlatTextButton {
            text: "Отмена"
            iconName: "close"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            text: "Открыть чат"
            Accessible.name: text
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
