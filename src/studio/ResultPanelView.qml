import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// "Ваша программа": the project pane of the hub (and the content of its narrow bottom
// sheet) over the hub's ResultPanel: whether there is something to open, the way to open
// it, the three requests to the agent, a learning project's next step, the files and
// what the agent did.
Panel {
    id: pane
    objectName: "result-panel"

    required property ResultPanel panel
    readonly property color mutedColour: Theme.skinColor(pane.ApplicationWindow.window, Theme.muted)
    readonly property color accentColour: Theme.paletteRole(pane.ApplicationWindow.window, "accent")

    padding: 0
    Accessible.name: "Ваша программа"

    contentItem: Flickable {
        id: scroller
        contentHeight: column.implicitHeight + 2 * Theme.spacingL
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Theme.spacingL
            y: Theme.spacingL
            width: scroller.width - 2 * Theme.spacingL
            spacing: Theme.spacingM

            Label {
                Layout.fillWidth: true
                text: "Ваша программа"
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Rectangle {
                objectName: "result-status"
                Layout.fillWidth: true
                implicitHeight: statusRow.implicitHeight + 2 * Theme.spacingM
                radius: Theme.radiusM
                color: Theme.skinColor(pane.ApplicationWindow.window, Theme.paleGreen)
                RowLayout {
                    id: statusRow
                    anchors.fill: parent
                    anchors.margins: Theme.spacingM
                    spacing: Theme.spacingM
                    MaterialIcon {
                        name: Theme.icon(pane.panel.statusIcon)
                        size: 24
                        color: pane.accentColour
                    }
                    Label {
                        Layout.fillWidth: true
                        text: pane.panel.statusText
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                }
            }
            FilledButton {
                Layout.fillWidth: true
                text: "Открыть результат"
                iconName: "open_in_browser"
                enabled: pane.panel.openEnabled
                onClicked: pane.panel.showResult()
            }
            Label {
                Layout.fillWidth: true
                text: "Откроется настоящее приложение в браузере. Здесь — состояние проекта."
                font.pixelSize: Theme.fontSmall
                color: pane.mutedColour
                wrapMode: Text.Wrap
            }

            Label {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingS
                text: "Вместе с помощником"
                font.pixelSize: Theme.fontLarge
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Repeater {
                model: pane.panel.quickRequests
                delegate: ActionButton {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    text: modelData.label
                    iconName: Theme.icon(modelData.icon)
                    enabled: pane.panel.quickRequestsEnabled
                    onPressed: pane.panel.sendQuickRequest(index)
                }
            }

            ColumnLayout {
                objectName: "result-lesson"
                Layout.fillWidth: true
                visible: pane.panel.showLesson
                spacing: Theme.spacingS
                MenuSeparator {
                    Layout.fillWidth: true
                }
                Label {
                    Layout.fillWidth: true
                    text: pane.panel.nextStepTitle
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: pane.panel.nextStepText
                    wrapMode: Text.Wrap
                    lineHeight: 1.3
                }
                ActionButton {
                    Layout.fillWidth: true
                    text: "Я открыл и попробовал"
                    iconName: "task_alt"
                    enabled: pane.panel.triedEnabled
                    onPressed: pane.panel.markTried()
                }
                MenuSeparator {
                    Layout.fillWidth: true
                }
                Label {
                    Layout.fillWidth: true
                    text: "Попробуйте сами"
                    font.weight: Font.Bold
                }
                Repeater {
                    model: pane.panel.lessonChecks
                    delegate: RowLayout {
                        required property string modelData
                        Layout.fillWidth: true
                        spacing: Theme.spacingS
                        MaterialIcon {
                            name: "touch_app"
                            size: 18
                            color: pane.accentColour
                        }
                        Label {
                            Layout.fillWidth: true
                            text: modelData
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }

            MenuSeparator {
                Layout.fillWidth: true
            }
            CollapsibleSection {
                objectName: "result-files"
                Layout.fillWidth: true
                title: pane.panel.filesTitle
                Repeater {
                    model: pane.panel.files
                    delegate: ItemDelegate {
                        required property string modelData
                        Layout.fillWidth: true
                        implicitHeight: 36
                        text: modelData
                        Accessible.name: modelData
                        onClicked: pane.panel.viewFile(modelData)
                        contentItem: RowLayout {
                            spacing: Theme.spacingS
                            MaterialIcon {
                                name: "description"
                                size: 18
                                color: pane.mutedColour
                            }
                            Label {
                                Layout.fillWidth: true
                                text: modelData
                                elide: Text.ElideMiddle
                                Accessible.ignored: true
                            }
                        }
                    }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: Theme.spacingS
                    FlatTextButton {
                        text: "Обновить список"
                        iconName: "refresh"
                        onClicked: pane.panel.refreshFiles()
                    }
                    FlatTextButton {
                        visible: pane.panel.hasProjectFolder
                        text: "Показать папку проекта"
                        iconName: "folder_open"
                        onClicked: pane.panel.showProjectFolder()
                    }
                }
            }
            CollapsibleSection {
                objectName: "result-work"
                Layout.fillWidth: true
                title: pane.panel.workTitle
                Repeater {
                    model: pane.panel.workItems
                    delegate: ItemDelegate {
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        implicitHeight: 36
                        text: modelData.text
                        Accessible.name: modelData.text
                        onClicked: pane.panel.showWorkItem(index)
                        contentItem: RowLayout {
                            spacing: Theme.spacingS
                            MaterialIcon {
                                name: Theme.icon(modelData.icon)
                                size: 18
                                color: pane.mutedColour
                            }
                            Label {
                                Layout.fillWidth: true
                                text: modelData.text
                                elide: Text.ElideRight
                                Accessible.ignored: true
                            }
                        }
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                text: "Ответ Codex — помощь в проверке. Откройте результат и проверьте нужное действие сами."
                font.pixelSize: Theme.fontSmall
                color: pane.mutedColour
                wrapMode: Text.Wrap
            }
        }
    }
}
