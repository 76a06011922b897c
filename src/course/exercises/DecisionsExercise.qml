import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// Three decisions of two options each: the debugging questions, or with `finalSet` the
// questions before the learner's own project. A wrong answer explains and asks again.
ColumnLayout {
    id: screen

    property bool finalSet: false
    readonly property var win: screen.ApplicationWindow.window
    signal complete

    spacing: Theme.spacingL

    DecisionsExerciseModel {
        id: decisions
        finalSet: screen.finalSet
        onCompletion: screen.complete()
    }

    SectionTitle {
        Layout.fillWidth: true
        title: screen.finalSet ? "Вы управляете разработкой" : "Сначала причина потом правка"
        subtitle: screen.finalSet
                  ? "Три решения перед самостоятельным проектом. Практическая работа остаётся отдельным шагом."
                  : "Пройдите расследование. Неверное решение покажет, почему оно не помогает."
    }
    ProgressBar {
        objectName: "decisions-progress"
        Layout.fillWidth: true
        from: 0
        to: decisions.total
        value: decisions.step
        Accessible.name: "Принято решений"
    }
    Label {
        Layout.fillWidth: true
        text: decisions.question
        font.pixelSize: Theme.fontLarge + 2
        font.weight: Font.Bold
        wrapMode: Text.Wrap
        lineHeight: 1.3
    }
    Repeater {
        model: decisions.options
        delegate: Button {
            id: option
            required property string modelData
            required property int index
            Layout.fillWidth: true
            flat: true
            text: modelData
            Accessible.name: modelData
            onClicked: decisions.answer(index)
            contentItem: Label {
                text: option.text
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
                color: option.Material.accent
                Accessible.ignored: true
            }
            background: Rectangle {
                implicitHeight: 48
                radius: Theme.radiusM
                color: option.down ? Qt.rgba(0, 0, 0, 0.06) : "transparent"
                border.width: 1
                border.color: Theme.role(screen.win, "outline", "#79747E")
            }
        }
    }
    FeedbackLine {
        Layout.fillWidth: true
        visible: decisions.message !== ""
        text: decisions.message
        ok: !decisions.wrong
    }
}
