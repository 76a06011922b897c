import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console
import Tessary.Usage
import Tessary.Tools

// "Помощник": this computer's agent — its connection and sign-in, the model and effort,
// the limits, the agent's path by hand — and the entries of the assistant's tools. Every
// card reads the controller; the page's own actions run through its state's one runner.
ScrollArea {
    id: page
    objectName: "assistantSettings"

    // This computer's TessaryController.
    property var controller: null
    readonly property AssistantSettingsState pageModel: settings
    readonly property color mutedColour: Theme.skinColor(page.ApplicationWindow.window, Theme.muted)

    contentWidth: width
    contentHeight: content.implicitHeight + 40
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    AssistantSettingsState {
        id: settings
        controller: page.controller
    }
    Component.onDestruction: settings.dispose()

    component Line: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
    }

    ColumnLayout {
        id: content
        x: Math.max(20, (page.width - width) / 2)
        y: 20
        width: Math.min(700, page.width - 40)
        spacing: Theme.spacingL

        SectionTitle {
            Layout.fillWidth: true
            title: "Помощник"
            subtitle: "Подключение Codex и модель для ваших проектов."
        }

        QuotaCard {
            Layout.fillWidth: true
            snapshot: settings.quota
            refresh: settings.busy ? null : function () { settings.act("quota") }
        }

        AccountControls {
            Layout.fillWidth: true
            controller: page.controller
        }

        DesktopUpdatesCardView {
            Layout.fillWidth: true
            controller: page.controller
            console: false
        }

        AutomationSettingsLink {
            controller: page.controller
        }
        BrowserSettingsLink {
            folder: settings.dataDirectory + "/browser"
        }
        MessagingSettingsLink {
            folder: settings.dataDirectory + "/messaging"
        }

        // The connection card.
        Panel {
            objectName: "assistantConnection"
            Layout.fillWidth: true
            Accessible.role: Accessible.Grouping
            Accessible.name: "Подключение Codex"

            contentItem: ColumnLayout {
                spacing: Theme.spacingM

                RowLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingM
                    MaterialIcon {
                        name: settings.connected ? "check_circle" : "link_off"
                        size: 28
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        CardTitle {
                            objectName: "assistantStatus"
                            text: settings.statusLine
                        }
                        Line {
                            visible: text !== ""
                            text: settings.phase
                            color: page.mutedColour
                        }
                    }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: Theme.spacingS
                    FilledButton {
                        objectName: "assistantConnect"
                        text: settings.connectLabel
                        iconName: "link"
                        enabled: settings.canConnect
                        onClicked: settings.act("connect")
                    }
                    OutlinedAction {
                        objectName: "assistantAccount"
                        visible: settings.showAccountButtons
                        text: settings.accountLabel
                        iconName: "login"
                        enabled: settings.canAccount
                        onPressed: settings.act("account")
                    }
                    OutlinedAction {
                        objectName: "assistantCheck"
                        visible: settings.showAccountButtons
                        text: "Я вошёл — проверить"
                        iconName: "refresh"
                        enabled: settings.canCheck
                        onPressed: settings.act("check")
                    }
                    OutlinedAction {
                        objectName: "assistantDisconnect"
                        visible: settings.connected
                        text: "Отключить"
                        iconName: "link_off"
                        enabled: settings.canDisconnect
                        onPressed: settings.act("disconnect")
                    }
                }
                Line {
                    visible: settings.taskRunning
                    text: "Идёт задача. Подключение можно изменить после её завершения."
                    color: page.mutedColour
                }
            }
        }

        // The model card, while the agent offers a model to choose.
        Panel {
            objectName: "assistantModels"
            Layout.fillWidth: true
            visible: settings.showModels
            Accessible.role: Accessible.Grouping
            Accessible.name: "Модель"
            contentItem: ModelControlsView {
                controls: settings.modelControls
            }
        }

        ExpandableEntry {
            objectName: "assistantManual"
            Layout.fillWidth: true
            title: "Ручная настройка Codex"
            subtitle: "Если программа не найдена автоматически"

            ServiceField {
                Layout.fillWidth: true
                label: "Путь к Codex CLI"
                placeholder: "Оставьте пустым для автоматического поиска"
                text: settings.pathText
                enabled: settings.pathEnabled
                onEdited: text => settings.pathText = text
            }
            OutlinedAction {
                objectName: "assistantGuide"
                text: "Официальная инструкция установки"
                iconName: "open_in_new"
                onPressed: settings.act("guide")
            }
        }

        SelectableText {
            objectName: "assistantError"
            Layout.fillWidth: true
            visible: text !== ""
            text: settings.errorLine
            color: Theme.role(page.ApplicationWindow.window, "error", "#B3261E")
        }
    }
}
