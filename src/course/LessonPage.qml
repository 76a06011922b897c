import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// One lesson in the trainer: its title and reason, and three tabs. "Тренажёр" holds the
// exercise, kept while the other tabs show; "С Codex" prepares the same task for the
// learner's own project; "Зачем" explains the goal. Everything it changes goes through the
// progress controller.
ScrollArea {
    id: page

    required property var course
    required property int index
    required property QtObject progress
    signal next
    // A notice for the window ("Поручение скопировано…").
    signal notice(string text)

    readonly property var win: page.ApplicationWindow.window

    contentHeight: column.implicitHeight + 2 * Theme.spacingXl
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    LessonPageState {
        id: lesson
        course: page.course
        index: page.index
        progress: page.progress
    }

    ColumnLayout {
        id: column
        width: Math.min(page.width - 2 * Theme.spacingXl, 1120)
        x: (page.width - width) / 2
        y: Theme.spacingXl
        spacing: Theme.spacingL

        Label {
            Layout.fillWidth: true
            text: lesson.title
            font.pixelSize: Theme.fontHeadline
            font.weight: Font.Bold
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
        }
        Label {
            Layout.fillWidth: true
            text: lesson.why
            wrapMode: Text.Wrap
            lineHeight: 1.5
        }
        SegmentedButton {
            id: tabs
            objectName: "lesson-tabs"
            Layout.fillWidth: true
            segments: ["Тренажёр", "С Codex", "Зачем"]
            currentIndex: lesson.tab
            onActivated: index => {
                lesson.tab = index
                tabs.currentIndex = Qt.binding(() => lesson.tab)
            }
        }

        // Built whatever the tab, so the exercise keeps its state behind the other tabs.
        ColumnLayout {
            objectName: "trainer-block"
            Layout.fillWidth: true
            visible: lesson.tab === 0
            spacing: Theme.spacingL
            Panel {
                Layout.fillWidth: true
                contentItem: ColumnLayout {
                    spacing: Theme.spacingM
                    Label {
                        Layout.fillWidth: true
                        text: "УЧЕБНАЯ СИТУАЦИЯ"
                        font.pixelSize: Theme.fontSmall
                        font.letterSpacing: 2
                        color: Theme.skinColor(page.win, Theme.muted)
                    }
                    // A new identity (another lesson, "Повторить ситуацию") makes a new exercise.
                    Repeater {
                        model: [lesson.exerciseIdentity]
                        delegate: Exercise {
                            Layout.fillWidth: true
                            index: page.index
                            onComplete: lesson.completeExercise()
                        }
                    }
                }
            }
            Panel {
                Layout.fillWidth: true
                contentItem: ColumnLayout {
                    spacing: Theme.spacingM
                    Label {
                        Layout.fillWidth: true
                        text: lesson.trainerNote
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    Flow {
                        Layout.fillWidth: true
                        ActionButton {
                            text: "Перейти к практике с Codex"
                            iconName: "arrow_forward"
                            onPressed: lesson.tab = 1
                        }
                        ActionButton {
                            text: "Повторить ситуацию"
                            iconName: "replay"
                            onPressed: lesson.repeat()
                        }
                    }
                }
            }
        }

        LessonPractice {
            Layout.fillWidth: true
            visible: lesson.tab === 1
            lesson: lesson
            onNext: page.next()
            onNotice: text => page.notice(text)
        }

        ColumnLayout {
            objectName: "why-block"
            Layout.fillWidth: true
            visible: lesson.tab === 2
            spacing: Theme.spacingM
            Panel {
                Layout.fillWidth: true
                contentItem: ColumnLayout {
                    spacing: Theme.spacingS
                    SectionTitle {
                        Layout.fillWidth: true
                        title: "Что меняется и зачем"
                        subtitle: lesson.goal
                    }
                    Repeater {
                        model: lesson.explainSections
                        delegate: CollapsibleSection {
                            required property var modelData
                            Layout.fillWidth: true
                            title: modelData.title
                            ContentCard {
                                Layout.fillWidth: true
                                card: modelData.content
                            }
                        }
                    }
                }
            }
        }
    }
}
