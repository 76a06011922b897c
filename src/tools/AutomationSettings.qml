import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console
import Tessary.Tools

// "Задания по расписанию": the scheduled jobs of this computer with a switch and a delete
// button each, the dialog that adds a job for the open chat, and the run journal, where a
// run whose outcome is unknown is acknowledged once the owner has looked at the chat.
ServicePage {
    id: page
    objectName: "automationSettings"

    // This computer's TessaryController.
    property var controller: null
    readonly property AutomationSettingsState screenModel: automations
    readonly property color mutedColour: Theme.skinColor(page.ApplicationWindow.window, Theme.muted)

    title: "Задания по расписанию"

    AutomationSettingsState {
        id: automations
        controller: page.controller
    }

    component Line: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
    }

    Line {
        text: "Один основной помощник. Расписания и журнал хранятся на этом хосте."
    }
    ServiceErrorLine {
        objectName: "automationFault"
        text: automations.fault
    }
    ServiceErrorLine {
        objectName: "automationError"
        text: automations.error
    }
    Line {
        visible: automations.unresolved
        text: "Есть незавершённый или неизвестный запуск. Новые автоматические запуски ждут проверки."
        font.weight: Font.Medium
    }
    FilledButton {
        objectName: "automationAdd"
        Layout.alignment: Qt.AlignLeft
        text: "Добавить задание"
        iconName: "add"
        enabled: automations.canAdd
        onClicked: jobDialog.ask()
    }
    Line {
        visible: automations.jobs.length === 0
        text: "Расписание пустое. Никакие поручения автоматически не выполняются."
        color: page.mutedColour
    }
    Repeater {
        model: automations.jobs
        delegate: Panel {
            id: card
            required property var modelData
            Layout.fillWidth: true
            padding: 0

            contentItem: RowLayout {
                spacing: Theme.spacingS
                ItemDelegate {
                    Layout.fillWidth: true
                    text: card.modelData.title
                    Accessible.name: card.modelData.title
                    Accessible.description: card.modelData.subtitle
                    onClicked: {
                        promptDialog.title = card.modelData.title
                        promptDialog.prompt = card.modelData.prompt
                        promptDialog.open()
                    }
                    contentItem: ColumnLayout {
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: card.modelData.title
                            font.weight: Font.Medium
                            wrapMode: Text.Wrap
                            Accessible.ignored: true
                        }
                        Label {
                            Layout.fillWidth: true
                            text: card.modelData.subtitle
                            color: page.mutedColour
                            font.pixelSize: Theme.fontSmall
                            wrapMode: Text.Wrap
                            maximumLineCount: 3
                            elide: Text.ElideRight
                            Accessible.ignored: true
                        }
                    }
                }
                Switch {
                    checked: card.modelData.enabled
                    enabled: automations.fault === ""
                    Accessible.name: "Включено: " + card.modelData.title
                    onToggled: {
                        automations.setJobEnabled(card.modelData.id, checked)
                        checked = Qt.binding(() => card.modelData.enabled)
                    }
                }
                IconButton {
                    iconName: "delete"
                    hint: "Удалить"
                    Accessible.name: "Удалить: " + card.modelData.title
                    onClicked: automations.removeJob(card.modelData.id)
                }
            }
        }
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: Theme.spacingL
        text: "Журнал запусков"
        font.pixelSize: Theme.fontLarge
        font.weight: Font.Bold
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Repeater {
        model: automations.runs
        delegate: Panel {
            id: row
            required property var modelData
            Layout.fillWidth: true
            Accessible.role: Accessible.Grouping
            Accessible.name: modelData.title

            contentItem: RowLayout {
                spacing: Theme.spacingM
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Line {
                        text: row.modelData.title
                        font.weight: Font.Medium
                    }
                    Line {
                        text: row.modelData.subtitle
                        color: page.mutedColour
                        font.pixelSize: Theme.fontSmall
                    }
                }
                Button {
                    visible: row.modelData.unknown
                    text: "Проверить"
                    Accessible.name: text
                    onClicked: {
                        checkDialog.runId = row.modelData.id
                        checkDialog.open()
                    }
                }
            }
        }
    }

    AutomationJobDialog {
        id: jobDialog
        screen: automations
    }

    Dialog {
        id: promptDialog
        objectName: "automationPromptDialog"
        property string prompt
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(560, parent ? parent.width - 48 : 560)
        height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
        modal: true
        contentItem: ScrollView {
            clip: true
            contentWidth: availableWidth
            SelectableText {
                width: parent ? parent.width : 0
                text: promptDialog.prompt
            }
        }
        footer: DialogButtonBox {
            Button {
                text: "Закрыть"
                flat: true
                Accessible.name: text
                onClicked: promptDialog.close()
            }
        }
    }

    Dialog {
        id: checkDialog
        objectName: "automationCheckDialog"
        property string runId
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(480, parent ? parent.width - 48 : 480)
        modal: true
        title: "Проверка неизвестного результата"
        contentItem: Label {
            text: "Подтвердите только после самостоятельной проверки результата. Это не повторит поручение и не включит расписание."
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            FlatTextButton {
                text: "Отмена"
                iconName: "close"
                onClicked: checkDialog.close()
            }
            Button {
                text: "Результат проверен"
                highlighted: true
                Accessible.name: text
                onClicked: {
                    checkDialog.close()
                    automations.acknowledge(checkDialog.runId)
                }
            }
        }
    }
}
