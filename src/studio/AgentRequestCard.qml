import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The agent's oldest waiting request, on the warning colour: a question to answer, or a
// real action on this computer to allow once or refuse. Later requests wait their turn.
Rectangle {
    id: card
    objectName: "request-card"

    required property ConversationColumn conversation

    implicitHeight: column.implicitHeight + 2 * Theme.spacingM
    radius: Theme.radiusM
    color: Theme.skinColor(card.ApplicationWindow.window, Theme.warning)
    Accessible.role: Accessible.Grouping
    Accessible.name: conversation.requestTitle

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.spacingM
        spacing: Theme.spacingXs

        Label {
            objectName: "request-title"
            Layout.fillWidth: true
            text: card.conversation.requestTitle
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: card.conversation.requestText
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            FlatTextButton {
                visible: card.conversation.requestIsQuestion
                height: 48
                text: "Ответить"
                iconName: "question_answer"
                onClicked: card.conversation.openQuestion()
            }
            FlatTextButton {
                visible: !card.conversation.requestIsQuestion
                height: 48
                text: "Посмотреть действие"
                iconName: "visibility"
                onClicked: card.conversation.showRequestAction()
            }
            FilledButton {
                objectName: "approve-once"
                visible: !card.conversation.requestIsQuestion
                text: "Разрешить один раз"
                Accessible.name: text
                onClicked: card.conversation.approve()
            }
            FlatTextButton {
                visible: !card.conversation.requestIsQuestion
                height: 48
                text: "Отклонить"
                iconName: "block"
                onClicked: card.conversation.decline()
            }
        }
    }
}
