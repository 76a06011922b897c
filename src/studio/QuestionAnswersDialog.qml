import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// "Вопрос от Codex": every question of the request with its options and an answer field.
// "Позже" leaves the request waiting; "Ответить" sends every field as it stands.
Dialog {
    id: dialog
    objectName: "question-dialog"

    required property ConversationColumn conversation

    readonly property QuestionAnswers question: conversation.question

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(600, parent.width - 2 * Theme.spacingL)
    height: Math.min(implicitHeight, parent.height - 2 * Theme.spacingL)
    title: "Вопрос от Codex"

    onQuestionChanged: {
        if (question)
            open()
        else
            close()
    }
    onAccepted: conversation.sendQuestionAnswers()
    // Closed any other way, the request stays queued for a later answer.
    onRejected: conversation.closeQuestion()

    contentItem: Flickable {
        id: scroller
        implicitHeight: questions.implicitHeight
        contentHeight: questions.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: questions
            width: scroller.width
            spacing: Theme.spacingS
            Repeater {
                model: dialog.question ? dialog.question.questions : []
                delegate: ColumnLayout {
                    id: entry
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    Layout.bottomMargin: Theme.spacingL
                    spacing: Theme.spacingXs
                    Label {
                        Layout.fillWidth: true
                        text: entry.modelData.question
                        wrapMode: Text.Wrap
                    }
                    Repeater {
                        model: entry.modelData.options ? entry.modelData.options : []
                        delegate: FlatTextButton {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            text: modelData.text
                            iconName: "radio_button_unchecked"
                            onClicked: dialog.question.chooseOption(entry.index, index)
                        }
                    }
                    TextField {
                        Layout.fillWidth: true
                        placeholderText: "Ваш ответ"
                        text: dialog.question ? dialog.question.answers[entry.index] : ""
                        Accessible.name: "Ваш ответ"
                        Accessible.description: entry.modelData.question
                        onTextEdited: dialog.question.setAnswer(entry.index, text)
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        FlatTextButton {
            text: "Позже"
            iconName: "schedule"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            text: "Ответить"
            Accessible.name: text
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
