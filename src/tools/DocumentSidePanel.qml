import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// The workbench's side panel, scrolling: the checked calculation over the values picked in
// the document, then the new copy composed from the result text and a table, the results
// (also the assistant's) with the selected one's sources, and its save.
Item {
    id: panel

    required property DocumentWorkbench workbench
    // Beside the viewer: a line on its left edge.
    property bool edged: false

    readonly property color mutedColour: Theme.skinColor(panel.ApplicationWindow.window, Theme.muted)
    // A few results show at once; more scroll inside their list.
    readonly property real tallestList: Math.max(Theme.spacingXl * 12, panel.height * 0.5)

    // A chooser whose current entry a screen reader says as its name.
    component Chooser: ComboBox {
        id: chooser
        Layout.fillWidth: true
        Accessible.name: displayText
        contentItem: ChoiceText {
            box: chooser
        }
    }

    Rectangle {
        visible: panel.edged
        width: 1
        height: parent.height
        color: Theme.role(panel.ApplicationWindow.window, "outlineVariant", "#CAC4D0")
    }
    ScrollArea {
        id: scroller
        anchors.fill: parent
        anchors.leftMargin: panel.edged ? 1 : 0
        contentHeight: column.implicitHeight + 2 * Theme.spacingL
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Theme.spacingL
            y: Theme.spacingM
            // As wide as the pane beside the viewer; a readable column in the tab.
            width: Math.min(scroller.width - 2 * Theme.spacingL, 720)
            spacing: Theme.spacingS

            SectionTitle {
                Layout.fillWidth: true
                title: "Проверяемый расчёт"
                subtitle: "Выделите число в тексте или добавьте числовую ячейку кнопкой калькулятора. Затем задайте выражение, например ROUND(x1 * x2, 2)."
            }
            Repeater {
                model: panel.workbench.inputLines
                delegate: Label {
                    required property string modelData
                    Layout.fillWidth: true
                    text: modelData
                    wrapMode: Text.Wrap
                }
            }
            Chooser {
                objectName: "documentsNumberFormat"
                model: panel.workbench.numberFormatLabels
                currentIndex: panel.workbench.numberFormat
                enabled: !panel.workbench.busy
                onActivated: index => {
                    panel.workbench.numberFormat = index
                    currentIndex = Qt.binding(() => panel.workbench.numberFormat)
                }
            }
            TextField {
                objectName: "documentsExpression"
                Layout.fillWidth: true
                placeholderText: "Выражение"
                text: panel.workbench.expression
                onTextEdited: panel.workbench.expression = text
                Accessible.name: placeholderText
            }
            Flow {
                Layout.fillWidth: true
                ActionButton {
                    text: "Очистить значения"
                    iconName: "backspace"
                    enabled: !panel.workbench.busy
                    onPressed: panel.workbench.clearInputs()
                }
                ActionButton {
                    text: "Вычислить"
                    iconName: "calculate"
                    enabled: !panel.workbench.busy
                    onPressed: panel.workbench.compute()
                }
            }
            SelectableText {
                objectName: "documentsCalculation"
                Layout.fillWidth: true
                visible: text !== ""
                text: panel.workbench.calculationText
                color: panel.Material.foreground
                font.pixelSize: Theme.fontBody
                font.weight: Font.DemiBold
            }

            MenuSeparator {
                Layout.fillWidth: true
            }
            SectionTitle {
                Layout.fillWidth: true
                title: "Новая копия"
            }
            DocumentTextArea {
                objectName: "documentsResultText"
                caption: "Текст результата"
                visibleLines: 8
                text: panel.workbench.resultText
                onEdited: value => panel.workbench.resultText = value
            }
            DocumentTextArea {
                objectName: "documentsTable"
                caption: "Таблица: колонки разделяются табуляцией"
                visibleLines: 4
                text: panel.workbench.tableText
                onEdited: value => panel.workbench.tableText = value
            }
            Chooser {
                objectName: "documentsOutputFormat"
                model: panel.workbench.outputFormatLabels
                currentIndex: panel.workbench.outputFormat
                enabled: !panel.workbench.busy
                onActivated: index => {
                    panel.workbench.outputFormat = index
                    currentIndex = Qt.binding(() => panel.workbench.outputFormat)
                }
            }
            FilledButton {
                objectName: "documentsCompose"
                text: "Создать результат"
                iconName: "note_add"
                enabled: !panel.workbench.busy && panel.workbench.canCompose
                onClicked: panel.workbench.compose()
            }

            // However many results the tool lists, the list makes rows only for those in
            // view; a long list scrolls within its own bounded height.
            ListView {
                id: resultList
                objectName: "documentsResults"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(contentHeight, panel.tallestList)
                visible: count > 0
                clip: true
                interactive: contentHeight > height
                boundsBehavior: Flickable.StopAtBounds
                model: panel.workbench.results
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: "Результаты"

                delegate: ItemDelegate {
                    id: result
                    required property int index
                    required property string name
                    required property string size
                    required property bool selected
                    width: resultList.width
                    enabled: !panel.workbench.busy
                    highlighted: selected
                    text: name
                    Accessible.name: name
                    Accessible.description: size
                    onClicked: panel.workbench.openResult(index)
                    contentItem: ColumnLayout {
                        spacing: 0
                        Label {
                            Layout.fillWidth: true
                            text: result.name
                            font.weight: result.highlighted ? Font.Bold : Font.Normal
                            elide: Text.ElideRight
                            Accessible.ignored: true
                        }
                        Label {
                            Layout.fillWidth: true
                            text: result.size
                            font.pixelSize: Theme.fontSmall
                            color: panel.mutedColour
                            Accessible.ignored: true
                        }
                    }
                }
            }
            CollapsibleSection {
                objectName: "documentsSources"
                Layout.fillWidth: true
                visible: panel.workbench.hasSelectedResult
                title: "Источники результата"
                Repeater {
                    model: panel.workbench.sources
                    delegate: ItemDelegate {
                        id: source
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        enabled: !panel.workbench.busy
                        text: modelData.name + " · " + modelData.label
                        Accessible.name: text
                        onClicked: panel.workbench.openSource(index)
                        contentItem: ColumnLayout {
                            spacing: 0
                            Label {
                                Layout.fillWidth: true
                                text: source.modelData.name
                                elide: Text.ElideRight
                                Accessible.ignored: true
                            }
                            Label {
                                Layout.fillWidth: true
                                text: source.modelData.label
                                font.pixelSize: Theme.fontSmall
                                color: panel.mutedColour
                                Accessible.ignored: true
                            }
                        }
                    }
                }
            }
            ActionButton {
                visible: panel.workbench.hasSelectedResult
                text: "Сохранить в выбранное место"
                iconName: "save"
                enabled: !panel.workbench.busy
                onPressed: panel.workbench.save()
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingS
                text: "Результаты помощника появляются в этом списке. Отправку на устройство выполняйте из общего разговора."
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontSmall
                color: panel.mutedColour
            }
        }
    }
}
