import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// "Учиться": the introduction, the four learning examples in one or two columns (two when
// the cards have more than 700 pixels), and the way to a project of one's own, over the
// hub's LearningTab, and last the way into the course trainer when the window offers it.
ScrollArea {
    id: page
    objectName: "learning-page"

    required property LearningTab tab
    // The window has the course trainer to open; the tab then ends with its entry.
    property bool trainerOffered: false
    signal trainerRequested
    readonly property var win: page.ApplicationWindow.window
    readonly property color onAccent: Theme.skinOnAccent(win, Theme.white)

    contentHeight: column.implicitHeight + 2 * Theme.spacingXl
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    // A plain column, each block as wide as it: the width follows the window's at once. (A
    // layout here kept the width of a wider window after a resize, cutting the blocks at
    // the window's right edge.)
    Column {
        id: column
        width: Math.min(page.width - 2 * Theme.spacingXl, page.tab.contentWidth)
        x: (page.width - width) / 2
        y: Theme.spacingXl
        spacing: Theme.spacingL

        Panel {
            objectName: "learning-intro"
            width: column.width
            padding: Theme.spacingXl
            background: Rectangle {
                radius: 20
                color: Theme.skinAccentBackground(page.win)
            }
            contentItem: ColumnLayout {
                spacing: Theme.spacingM
                Label {
                    Layout.fillWidth: true
                    text: "УЧИМСЯ НА НАСТОЯЩЕМ ПРОЕКТЕ"
                    font.pixelSize: Theme.fontSmall
                    font.letterSpacing: 2
                    color: page.onAccent
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: "Что хотите собрать?"
                    font.pixelSize: Theme.fontHeadline
                    font.weight: Font.Bold
                    color: page.onAccent
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: "Выберите интересную вещь. Codex создаст её в вашей папке, а мы поможем понять, что произошло и как попросить следующее изменение."
                    color: page.onAccent
                    lineHeight: 1.4
                    wrapMode: Text.Wrap
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: Theme.spacingL
                    Repeater {
                        model: ["① Выбрать идею", "② Сделать с Codex", "③ Открыть и изменить"]
                        delegate: Label {
                            required property string modelData
                            text: modelData
                            font.weight: Font.DemiBold
                            color: Theme.appliedAppearance(page.win)
                                   ? Theme.role(page.win, "onPrimary", Theme.white) : Theme.white
                        }
                    }
                }
            }
        }

        Flow {
            id: cards
            objectName: "learning-examples"
            width: column.width
            spacing: page.tab.gap
            onWidthChanged: page.tab.width = width
            Component.onCompleted: page.tab.width = width

            Repeater {
                model: page.tab.examples
                delegate: LearningExampleCard {
                    required property var modelData
                    required property int index
                    width: page.tab.cardWidth
                    example: modelData
                    chooseEnabled: page.tab.chooseEnabled
                    onChoose: page.tab.chooseExample(index)
                }
            }
        }

        Panel {
            width: column.width
            fill: Theme.paleGreen
            contentItem: ColumnLayout {
                spacing: Theme.spacingS
                Label {
                    Layout.fillWidth: true
                    text: "Дальше — ваша идея"
                    font.pixelSize: Theme.fontLarge
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: "В «Моей среде» можно создать свой проект и разговаривать с Codex без учебного сценария. Если термин непонятен — нажмите «Объясни по-простому»."
                    lineHeight: 1.4
                    wrapMode: Text.Wrap
                }
                ActionButton {
                    text: "Создать свой проект"
                    iconName: "add"
                    onPressed: page.tab.createOwnProject()
                }
            }
        }

        FlatTextButton {
            objectName: "open-trainer"
            visible: page.trainerOffered
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Открыть дополнительные тренажёры и памятки"
            iconName: "school"
            onClicked: page.trainerRequested()
        }
    }
}
