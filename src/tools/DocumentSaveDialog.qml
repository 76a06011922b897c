import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// The confirmation before a result is written: a copy to a new file, or the replacement
// of an existing one, which keeps the old version beside it. Only its confirming button
// says yes; "Отмена", Escape and every other way of closing say no.
Dialog {
    id: dialog
    objectName: "documentsSaveQuestion"

    required property DocumentWorkbench workbench
    readonly property var question: workbench.saveQuestion
    property bool confirmed: false

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(760, parent ? parent.width - 2 * Theme.spacingL : 760)
    height: Math.min(implicitHeight, parent ? parent.height - 2 * Theme.spacingL : implicitHeight)
    modal: true
    closePolicy: Popup.CloseOnEscape
    title: question.title !== undefined ? question.title : ""
    onOpened: confirmed = false
    onClosed: workbench.answerSave(confirmed)

    Connections {
        target: dialog.workbench
        function onSaveQuestionChanged() {
            if (dialog.workbench.saveQuestion.title !== undefined)
                dialog.open()
            else
                dialog.close()
        }
    }

    contentItem: ScrollView {
        clip: true
        contentWidth: availableWidth

        ColumnLayout {
            width: dialog.availableWidth
            spacing: Theme.spacingS

            SelectableText {
                Layout.fillWidth: true
                text: dialog.question.path !== undefined ? dialog.question.path : ""
                color: dialog.Material.foreground
                font.pixelSize: Theme.fontBody
                font.weight: Font.DemiBold
            }
            Label {
                Layout.fillWidth: true
                text: dialog.question.note !== undefined ? dialog.question.note : ""
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                visible: text !== ""
                text: dialog.question.formatNote !== undefined ? dialog.question.formatNote : ""
                wrapMode: Text.Wrap
            }
            Label {
                visible: dialog.question.oldPreview !== undefined
                text: "Исходный текст"
                font.weight: Font.Bold
            }
            SelectableText {
                Layout.fillWidth: true
                visible: dialog.question.oldPreview !== undefined
                text: dialog.question.oldPreview !== undefined ? dialog.question.oldPreview : ""
                color: dialog.Material.foreground
                font.pixelSize: Theme.fontBody
            }
            Label {
                visible: dialog.question.newPreview !== undefined
                text: "Новый текст"
                font.weight: Font.Bold
            }
            SelectableText {
                Layout.fillWidth: true
                visible: dialog.question.newPreview !== undefined
                text: dialog.question.newPreview !== undefined ? dialog.question.newPreview : ""
                color: dialog.Material.foreground
                font.pixelSize: Theme.fontBody
            }
        }
    }

    footer: Item {
        implicitHeight: answers.implicitHeight + Theme.spacingS
        RowLayout {
            id: answers
            anchors.right: parent.right
            anchors.rightMargin: Theme.spacingM
            spacing: Theme.spacingXs
            Button {
                flat: true
                text: "Отмена"
                onClicked: dialog.close()
            }
            Button {
                flat: true
                highlighted: true
                text: dialog.question.confirm !== undefined ? dialog.question.confirm : ""
                onClicked: {
                    dialog.confirmed = true
                    dialog.close()
                }
            }
        }
    }
}
