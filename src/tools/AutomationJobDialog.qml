import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Usage
import Tessary.Tools

// "Задание по расписанию": a new job for the chat captured when the dialog opened. The
// fields are made afresh each time the dialog opens and let go once it has closed.
Dialog {
    id: dialog
    objectName: "automationJobDialog"

    required property AutomationSettingsState screen

    function ask() {
        if (!dialog.screen.beginAdd())
            return
        fields.active = true
        dialog.open()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(520 + 2 * Theme.spacingL, parent ? parent.width - 32 : 560)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    modal: true
    title: "Задание по расписанию"
    closePolicy: Popup.CloseOnEscape
    // The fields outlive the closing animation a little, then go.
    onClosed: release.restart()

    Timer {
        id: release
        interval: 300
        onTriggered: {
            fields.active = false
            dialog.screen.endAdd()
        }
    }

    contentItem: ScrollView {
        id: area
        clip: true
        contentWidth: availableWidth
        Loader {
            id: fields
            width: area.availableWidth
            active: false
            sourceComponent: ColumnLayout {
                property alias titleText: titleField.text
                property alias promptText: promptField.text
                property alias repeat: repeatChoice.currentIndex
                spacing: Theme.spacingM

                Label {
                    Layout.fillWidth: true
                    text: dialog.screen.draftChat
                    font.weight: Font.Medium
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: "Время этого компьютера. Задания запускаются в режиме проверки. Для изменения файлов используйте обычный чат."
                    wrapMode: Text.Wrap
                }
                TextField {
                    id: titleField
                    Layout.fillWidth: true
                    placeholderText: "Название"
                    maximumLength: 120
                    Accessible.name: "Название"
                    Accessible.description: length + " / 120"
                }
                Label {
                    Layout.alignment: Qt.AlignRight
                    text: titleField.length + " / 120"
                    font.pixelSize: Theme.fontSmall
                    Accessible.ignored: true
                }
                ScrollView {
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(Math.max(promptField.implicitHeight, 3 * 22 + 24), 6 * 22 + 24)
                    TextArea {
                        id: promptField
                        placeholderText: "Что поручить помощнику"
                        wrapMode: TextEdit.Wrap
                        Accessible.name: "Что поручить помощнику"
                        Accessible.description: length + " / 4000"
                        // A text area has no length limit of its own.
                        onTextChanged: if (length > 4000) remove(4000, length)
                    }
                }
                Label {
                    Layout.alignment: Qt.AlignRight
                    text: promptField.length + " / 4000"
                    font.pixelSize: Theme.fontSmall
                    Accessible.ignored: true
                }
                ItemDelegate {
                    Layout.fillWidth: true
                    text: "Первый запуск: " + dialog.screen.draftFirstText
                    Accessible.name: "Первый запуск"
                    Accessible.description: dialog.screen.draftFirstText
                    onClicked: {
                        const now = new Date()
                        dateDialog.first = new Date(now.getFullYear(), now.getMonth(), now.getDate())
                        dateDialog.last = new Date(now.getTime() + 31536000 * 1000)
                        dateDialog.show("Первый запуск", dialog.screen.draftFirstTime)
                    }
                    contentItem: RowLayout {
                        spacing: Theme.spacingM
                        Label {
                            Layout.fillWidth: true
                            text: "Первый запуск"
                            Accessible.ignored: true
                        }
                        Label {
                            text: dialog.screen.draftFirstText
                            font.weight: Font.Medium
                            Accessible.ignored: true
                        }
                        MaterialIcon {
                            name: "schedule"
                        }
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingXs
                    Label {
                        text: "Повторять"
                        font.pixelSize: Theme.fontSmall
                        Accessible.ignored: true
                    }
                    ComboBox {
                        id: repeatChoice
                        Layout.fillWidth: true
                        model: ["Один раз", "Каждый час", "Каждые 24 часа"]
                        Accessible.name: "Повторять"
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: "Запуск расходует лимит вашего AI. Хост должен работать, а этот чат быть выбран. Опоздание больше 15 минут пропускается; неизвестный результат не повторяется."
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "automationDialogError"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: dialog.screen.draftError
                    color: Theme.role(dialog.ApplicationWindow.window, "error", "#B3261E")
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    footer: DialogButtonBox {
        FlatTextButton {
            text: "Отмена"
            iconName: "close"
            onClicked: dialog.close()
        }
        Button {
            text: "Создать и включить"
            highlighted: true
            Accessible.name: text
            onClicked: {
                const item = fields.item
                if (item && dialog.screen.create(item.titleText, item.promptText, item.repeat))
                    dialog.close()
            }
        }
    }

    UsageDateDialog {
        id: dateDialog
        onPicked: day => {
            timeDialog.day = day
            timeDialog.show(dialog.screen.draftFirstTime)
        }
    }
    UsageTimeDialog {
        id: timeDialog
        property date day
        onPicked: (hour, minute) => dialog.screen.setDraftFirstTime(day.getFullYear(), day.getMonth() + 1, day.getDate(),
                                                                    hour, minute)
    }
}
