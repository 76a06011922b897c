import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The first-run window's page: the language, then how this computer is used.
Page {
    id: page
    objectName: "firstRunPage"

    required property DesktopFirstRun model

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingL
            anchors.rightMargin: Theme.spacingL
            Label {
                text: "VELMIRAN · Первый запуск"
                font.pixelSize: 20
                font.weight: Font.Medium
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            Label {
                text: "v0.24.2+133"
                opacity: 0.7
            }
        }
    }

    ScrollArea {
        id: scroller
        anchors.fill: parent
        contentHeight: body.implicitHeight + 2 * Theme.spacingXxl
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            width: Math.min(720, scroller.width - 2 * Theme.spacingXl)
            x: (scroller.width - width) / 2
            y: Theme.spacingXxl
            spacing: Theme.spacingL

            Label {
                objectName: "firstRunHeading"
                Layout.fillWidth: true
                text: page.model.step === 0 ? "Начнём с языка" : "Как использовать этот компьютер?"
                font.pixelSize: Theme.fontHeadline
                font.weight: Font.Medium
                wrapMode: Text.Wrap
            }

            // Step 0: language.
            ItemDelegate {
                Layout.fillWidth: true
                visible: page.model.step === 0
                Accessible.name: "Русский"
                contentItem: RowLayout {
                    spacing: Theme.spacingL
                    Rectangle {
                        Layout.preferredWidth: 40
                        Layout.preferredHeight: 40
                        radius: 20
                        color: Theme.role(page.ApplicationWindow.window, "secondaryContainer", "#E8DEF8")
                        Label {
                            anchors.centerIn: parent
                            text: "Аа"
                            font.weight: Font.Bold
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: "Русский"; font.pixelSize: Theme.fontLarge }
                        Label {
                            Layout.fillWidth: true
                            text: "Язык интерфейса этой сборки. Другие языки ещё готовятся."
                            opacity: 0.7
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                visible: page.model.step === 0
                text: "VELMIRAN помогает работать со своими устройствами из одного разговора."
                wrapMode: Text.Wrap
            }
            FilledButton {
                objectName: "firstRunContinue"
                visible: page.model.step === 0
                text: "Продолжить на русском"
                onClicked: page.model.continueInRussian()
            }

            // Step 1: mode.
            FirstRunChoiceCard {
                objectName: "firstRunAssistant"
                Layout.fillWidth: true
                visible: page.model.step === 1
                selected: !page.model.console
                title: "Настроить помощника на этом компьютере"
                subtitle: "Для первого компьютера или отдельной тессари. Запустим встроенный компонент и предложим войти в свой AI. VS Code не нужен."
                onChosen: page.model.console = false
            }
            FirstRunChoiceCard {
                objectName: "firstRunConsole"
                Layout.fillWidth: true
                visible: page.model.step === 1
                selected: page.model.console
                title: "Открыть пульт моей сети"
                subtitle: "Помощник уже работает на другом устройстве. Войдите в тот же аккаунт VELMIRAN и подтвердите этот пульт. Второй AI здесь не запустится."
                onChosen: page.model.console = true
            }
            Label {
                Layout.fillWidth: true
                visible: page.model.step === 1 && page.model.console
                text: "После входа выберите доступный компьютер. Если он выключен или не подключён, пульт покажет это; готового помощника здесь не создаёт."
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                visible: page.model.step === 1 && !page.model.console
                text: "Запуск не обновляет драйверы и не меняет системные службы. Для ответов и задач потребуется ваш AI-аккаунт; переданный ему текст и выбранные файлы обрабатывает его провайдер."
                wrapMode: Text.Wrap
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: page.model.step === 1 && !page.model.console
                spacing: 0
                CheckBox {
                    objectName: "firstRunFullAccess"
                    Layout.fillWidth: true
                    text: "Включить полный доступ для поручений"
                    checked: page.model.fullAccess
                    enabled: !page.model.busy
                    onToggled: page.model.fullAccess = checked
                }
                Label {
                    Layout.fillWidth: true
                    Layout.leftMargin: 48
                    text: "Необязательно. Разрешает действия вне рабочей папки без каждого подтверждения. Доступ к мессенджерам, камере и микрофону настраивается отдельно."
                    opacity: 0.7
                    wrapMode: Text.Wrap
                }
            }
            Label {
                Layout.fillWidth: true
                visible: page.model.step === 1 && !page.model.console
                text: "Резервирование и автоматический перенос помощника ещё не готовы. Этот выбор не включает их."
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "firstRunError"
                Layout.fillWidth: true
                visible: page.model.step === 1 && page.model.error !== ""
                text: page.model.error
                color: Theme.role(page.ApplicationWindow.window, "error", "#B3261E")
                wrapMode: Text.Wrap
            }
            RowLayout {
                visible: page.model.step === 1
                spacing: Theme.spacingS
                FilledButton {
                    objectName: "firstRunSubmit"
                    enabled: !page.model.busy
                    text: page.model.submitText
                    onClicked: page.model.submit()
                }
                Button {
                    objectName: "firstRunBack"
                    flat: true
                    enabled: !page.model.busy
                    text: "Назад"
                    onClicked: page.model.back()
                }
            }
        }
    }
}
