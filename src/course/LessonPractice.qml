import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// The lesson's "С Codex" tab: the task to copy into the agent for the learner's own
// project, the acceptance checks to tick with a note, and the independent task.
ColumnLayout {
    id: practice

    required property LessonPageState lesson
    readonly property var win: practice.ApplicationWindow.window
    signal next
    signal notice(string text)

    spacing: Theme.spacingL

    Panel {
        Layout.fillWidth: true
        contentItem: ColumnLayout {
            spacing: Theme.spacingM
            SectionTitle {
                Layout.fillWidth: true
                title: "Повторите в настоящем проекте"
                subtitle: "Откройте папку проекта в Codex. Агент работает с файлами и запуском; вы задаёте результат и принимаете работу. Здесь мы только готовим поручение. Учебные файлы для сверки и намеренные поломки находятся в папке «практикум» рядом с Linux-приложением. Попросите Codex скопировать нужный пример в отдельную рабочую папку."
            }
            ColumnLayout {
                spacing: 2
                Label {
                    text: "ОС рабочего компьютера"
                    font.pixelSize: Theme.fontSmall
                    color: Theme.skinColor(practice.win, Theme.muted)
                    Accessible.ignored: true
                }
                ComboBox {
                    objectName: "os-choice"
                    Layout.preferredWidth: 240
                    model: practice.lesson.osChoices
                    currentIndex: practice.lesson.osChoices.indexOf(practice.lesson.os)
                    Accessible.name: "ОС рабочего компьютера"
                    onActivated: index => practice.lesson.setOs(practice.lesson.osChoices[index])
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: task.implicitHeight + 2 * Theme.spacingM
                radius: Theme.radiusS
                color: Theme.skinColor(practice.win, Theme.paper)
                SelectableText {
                    id: task
                    objectName: "task-text"
                    x: Theme.spacingM
                    y: Theme.spacingM
                    width: parent.width - 2 * Theme.spacingM
                    text: practice.lesson.taskText
                    color: practice.Material.foreground
                    font.pixelSize: Theme.fontBody
                }
            }
            FilledButton {
                text: "Скопировать поручение"
                iconName: "content_copy"
                onClicked: {
                    if (practice.lesson.copyTask() && practice.visible)
                        practice.notice("Поручение скопировано. Вставьте его в Codex.")
                }
            }
        }
    }

    Panel {
        Layout.fillWidth: true
        contentItem: ColumnLayout {
            spacing: Theme.spacingS
            SectionTitle {
                Layout.fillWidth: true
                title: "Приёмка результата"
                subtitle: "Проверьте это в своём приложении. Галочки — ваши отметки; тренажёр не видит внешние файлы."
            }
            Repeater {
                model: practice.lesson.checkTexts
                delegate: CheckBox {
                    id: check
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    text: modelData
                    checked: practice.lesson.ticks[index] === true
                    onClicked: {
                        practice.lesson.setTicked(index, checked)
                        checked = Qt.binding(() => practice.lesson.ticks[check.index] === true)
                    }
                    contentItem: Label {
                        leftPadding: check.indicator.width + check.spacing
                        text: check.text
                        wrapMode: Text.Wrap
                        verticalAlignment: Text.AlignVCenter
                        Accessible.ignored: true
                    }
                }
            }
            LimitedTextArea {
                id: note
                objectName: "lesson-note"
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingS
                label: "Что проверил и что получилось"
                hint: "Например: перезапустил, задачи сохранились. Осталась ошибка…"
                limit: practice.lesson.noteLimit
                minLines: 3
                maxLines: 7
                Component.onCompleted: note.setText(practice.lesson.savedNote)
                onEdited: text => practice.lesson.setNote(text)
            }
        }
    }

    Panel {
        Layout.fillWidth: true
        contentItem: ColumnLayout {
            spacing: Theme.spacingM
            SectionTitle {
                Layout.fillWidth: true
                title: "Без пошаговой подсказки"
            }
            Repeater {
                model: practice.lesson.challengeCards
                delegate: ContentCard {
                    required property var modelData
                    Layout.fillWidth: true
                    card: modelData
                }
            }
            CheckBox {
                id: challenge
                Layout.fillWidth: true
                text: "Выполнил самостоятельное задание и проверил результат"
                checked: practice.lesson.challengeDone
                onClicked: {
                    practice.lesson.setChallengeDone(checked)
                    checked = Qt.binding(() => practice.lesson.challengeDone)
                }
                // A narrow window wraps the words under one another instead of cutting them.
                contentItem: Label {
                    leftPadding: challenge.indicator.width + challenge.spacing
                    text: challenge.text
                    wrapMode: Text.Wrap
                    verticalAlignment: Text.AlignVCenter
                    Accessible.ignored: true
                }
            }
            FeedbackLine {
                Layout.fillWidth: true
                text: practice.lesson.feedback
                ok: practice.lesson.completed
            }
            ActionButton {
                text: practice.lesson.nextLabel
                iconName: "arrow_forward"
                onPressed: practice.next()
            }
        }
    }
}
