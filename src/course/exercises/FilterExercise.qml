import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// "Какая запись исчезнет": deleting from a search result, with the delete button tied to the
// row's number or to the task itself, over the filter simulation.
ColumnLayout {
    id: screen

    readonly property var win: screen.ApplicationWindow.window
    signal complete

    spacing: Theme.spacingL

    FilterSimulation {
        id: filter
        onCompletion: screen.complete()
    }

    SectionTitle {
        Layout.fillWidth: true
        title: "Какая запись исчезнет"
        subtitle: "На экране только результаты поиска. Номер строки в поиске и номер задачи в полном списке могут отличаться."
    }
    Panel {
        Layout.fillWidth: true
        fill: Theme.paper
        contentItem: ColumnLayout {
            spacing: Theme.spacingXs
            Label {
                Layout.fillWidth: true
                text: "Поиск: дом"
                font.weight: Font.Bold
            }
            Repeater {
                model: filter.visible
                delegate: RowLayout {
                    id: row
                    required property string modelData
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData
                        elide: Text.ElideRight
                    }
                    IconButton {
                        iconName: "delete"
                        hint: "Удалить " + row.modelData
                        onClicked: filter.remove(row.modelData)
                    }
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingXs
                implicitHeight: 1
                color: Theme.role(screen.win, "outlineVariant", "#CAC4D0")
            }
            Label {
                Layout.fillWidth: true
                text: filter.fullList
                font.pixelSize: Theme.fontSmall
                wrapMode: Text.Wrap
            }
        }
    }
    Label {
        Layout.fillWidth: true
        text: "Как связать кнопку с задачей?"
        font.weight: Font.Bold
        wrapMode: Text.Wrap
    }
    ColumnLayout {
        spacing: 0
        RadioButton {
            text: "По номеру видимой строки"
            checked: !filter.byStableId
            onClicked: filter.byStableId = false
        }
        RadioButton {
            text: "По устойчивому ID задачи"
            checked: filter.byStableId
            onClicked: filter.byStableId = true
        }
    }
    ActionButton {
        text: "Восстановить список"
        iconName: "refresh"
        onPressed: filter.reset()
    }
    FeedbackLine {
        Layout.fillWidth: true
        text: filter.message
        ok: filter.solved
    }
}
