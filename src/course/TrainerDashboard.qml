import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// "Мой маршрут": the introduction with the way back into practice, the eight lessons as
// cards (two columns when they have more than 650 pixels) with how far each has come, and
// what the trainer is and is not.
ScrollArea {
    id: dashboard
    objectName: "trainer-dashboard"

    required property TessaryShellState shellState
    readonly property var win: dashboard.ApplicationWindow.window
    readonly property color onAccent: Theme.skinOnAccent(win, Theme.white)

    contentHeight: column.implicitHeight + 2 * Theme.spacingXl
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: column
        width: Math.min(dashboard.width - 2 * Theme.spacingXl, 1120)
        x: (dashboard.width - width) / 2
        y: Theme.spacingXl
        spacing: Theme.spacingXl

        Control {
            id: intro
            objectName: "trainer-intro"
            Layout.fillWidth: true
            padding: Theme.spacingXl
            background: Rectangle {
                radius: Theme.radiusL
                color: Theme.skinAccentBackground(dashboard.win)
            }
            contentItem: RowLayout {
                spacing: Theme.spacingXl
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingM
                    Label {
                        Layout.fillWidth: true
                        text: "ОТ ИДЕИ К РАБОТАЮЩЕЙ ВЕЩИ"
                        font.pixelSize: Theme.fontSmall
                        font.letterSpacing: 2
                        color: dashboard.onAccent
                        wrapMode: Text.Wrap
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Первое приложение.\nПо одному действию."
                        font.pixelSize: dashboard.shellState.largeHeadline(intro.width) ? 34 : Theme.fontHeadline - 4
                        font.weight: Font.Bold
                        lineHeight: 1.15
                        color: dashboard.onAccent
                        wrapMode: Text.Wrap
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Вы задаёте результат. Codex меняет код.\nВы проверяете, что получилось."
                        color: dashboard.onAccent
                        lineHeight: 1.5
                        wrapMode: Text.Wrap
                    }
                    Button {
                        id: continueButton
                        objectName: "trainer-continue"
                        Layout.topMargin: Theme.spacingS
                        text: dashboard.shellState.continueLabel
                        Accessible.name: text
                        onClicked: dashboard.shellState.continuePractice()
                        contentItem: Row {
                            spacing: Theme.spacingS
                            Label {
                                text: continueButton.text
                                color: Theme.skinAccentBackground(dashboard.win)
                                font.weight: Font.Medium
                                anchors.verticalCenter: parent.verticalCenter
                                Accessible.ignored: true
                            }
                            MaterialIcon {
                                name: "arrow_forward"
                                size: 18
                                color: Theme.skinAccentBackground(dashboard.win)
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                        background: Rectangle {
                            implicitHeight: 44
                            radius: 22
                            color: dashboard.onAccent
                            opacity: continueButton.down ? 0.85 : 1
                        }
                    }
                }
                ColumnLayout {
                    objectName: "intro-steps"
                    visible: dashboard.shellState.sideColumn(intro.width)
                    Layout.preferredWidth: 180
                    Layout.alignment: Qt.AlignVCenter
                    spacing: Theme.spacingM
                    Repeater {
                        model: [{ "icon": "lightbulb", "text": "Зачем" }, { "icon": "touch_app", "text": "Действие" },
                                { "icon": "task_alt", "text": "Проверка" }]
                        delegate: RowLayout {
                            required property var modelData
                            spacing: Theme.spacingS
                            MaterialIcon {
                                name: modelData.icon
                                size: 22
                                color: dashboard.onAccent
                            }
                            Label {
                                text: modelData.text
                                color: dashboard.onAccent
                                font.weight: Font.DemiBold
                            }
                        }
                    }
                }
            }
        }

        SectionTitle {
            Layout.fillWidth: true
            title: "Восемь ситуаций вместо лекций"
            subtitle: "Сначала попробуйте в тренажёре. Затем повторите с Codex в своём проекте. Все занятия доступны сразу."
        }

        Flow {
            id: cards
            objectName: "lesson-cards"
            Layout.fillWidth: true
            spacing: 16
            Repeater {
                model: dashboard.shellState.lessons
                delegate: AbstractButton {
                    id: card
                    required property var modelData
                    readonly property int position: modelData.position
                    readonly property bool completed: dashboard.shellState.completedLessons[position] === true
                    readonly property string status: position < dashboard.shellState.statusLines.length ? dashboard.shellState.statusLines[position] : ""
                    objectName: "lesson-" + position
                    width: dashboard.shellState.cardWidthFor(cards.width)
                    padding: Theme.spacingL
                    text: modelData.title
                    Accessible.name: modelData.title
                    Accessible.description: status
                    onClicked: dashboard.shellState.select(position)
                    background: Rectangle {
                        radius: Theme.radiusL
                        color: Theme.skinColor(dashboard.win, card.completed ? Theme.paleGreen : Theme.white)
                        border.width: 1
                        border.color: card.hovered ? Theme.skinColor(dashboard.win, Theme.orange)
                                                   : Theme.role(dashboard.win, "outlineVariant", "#CAC4D0")
                    }
                    contentItem: ColumnLayout {
                        spacing: Theme.spacingXs
                        RowLayout {
                            Layout.fillWidth: true
                            MaterialIcon {
                                name: card.modelData.icon
                                size: 26
                                color: Theme.skinColor(dashboard.win, Theme.orange)
                            }
                            Item {
                                Layout.fillWidth: true
                            }
                            Label {
                                text: "0" + (card.position + 1)
                                font.weight: Font.Bold
                                color: Theme.skinColor(dashboard.win, Theme.muted)
                                Accessible.ignored: true
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            Layout.topMargin: Theme.spacingXs
                            text: card.modelData.title
                            font.pixelSize: Theme.fontLarge + 1
                            font.weight: Font.Bold
                            wrapMode: Text.Wrap
                            Accessible.ignored: true
                        }
                        Label {
                            Layout.fillWidth: true
                            text: card.modelData.subtitle
                            color: Theme.skinColor(dashboard.win, Theme.muted)
                            wrapMode: Text.Wrap
                        }
                        Label {
                            Layout.fillWidth: true
                            Layout.topMargin: Theme.spacingS
                            text: card.status
                            font.weight: Font.DemiBold
                            color: Theme.skinColor(dashboard.win, Theme.ink)
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }

        Label {
            Layout.fillWidth: true
            text: "Тренажёр моделирует ситуации. Он не запускает команды на компьютере и не подключается к Codex. Для реального проекта используйте вкладку «С Codex»."
            font.pixelSize: Theme.fontSmall
            color: Theme.skinColor(dashboard.win, Theme.muted)
            wrapMode: Text.Wrap
            lineHeight: 1.4
        }
    }
}
