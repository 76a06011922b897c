import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The date of one bound of the usage period: a month at a time, from 1 January 1970 to
// 31 December 9999; "Выбрать" hands the chosen day on.
Dialog {
    id: dialog
    objectName: "usage-date-dialog"

    property date chosen: new Date()
    // The days that may be chosen; a caller may narrow them.
    property date first: new Date(1970, 0, 1)
    property date last: new Date(9999, 11, 31)
    property int month: chosen.getMonth()
    property int year: chosen.getFullYear()

    signal picked(date day)

    function show(titleText, initial) {
        dialog.title = titleText
        dialog.chosen = initial
        dialog.month = initial.getMonth()
        dialog.year = initial.getFullYear()
        dialog.open()
    }
    function step(months) {
        const next = new Date(dialog.year, dialog.month + months, 1)
        if (next.getFullYear() < 1970 || next.getFullYear() > 9999)
            return
        dialog.month = next.getMonth()
        dialog.year = next.getFullYear()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(380, parent.width - 2 * Theme.spacingL)
    onAccepted: dialog.picked(dialog.chosen)

    contentItem: ColumnLayout {
        spacing: Theme.spacingXs
        RowLayout {
            Layout.fillWidth: true
            IconButton {
                iconName: "chevron_left"
                hint: "Предыдущий месяц"
                onClicked: dialog.step(-1)
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: grid.title
                font.weight: Font.DemiBold
            }
            IconButton {
                iconName: "chevron_right"
                hint: "Следующий месяц"
                onClicked: dialog.step(1)
            }
        }
        DayOfWeekRow {
            Layout.fillWidth: true
            locale: grid.locale
        }
        MonthGrid {
            id: grid
            Layout.fillWidth: true
            month: dialog.month
            year: dialog.year
            locale: Qt.locale("ru_RU")
            delegate: Label {
                required property var model
                readonly property bool picked: model.year === dialog.chosen.getFullYear()
                                               && model.month === dialog.chosen.getMonth()
                                               && model.day === dialog.chosen.getDate()
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: model.day
                opacity: model.month === dialog.month ? 1 : 0.4
                color: picked ? Theme.skinOnAccent(dialog.ApplicationWindow.window, Theme.white)
                              : Theme.paletteRole(dialog.ApplicationWindow.window, "ink")
                background: Rectangle {
                    radius: height / 2
                    color: parent.picked ? Theme.skinAccentBackground(dialog.ApplicationWindow.window) : "transparent"
                }
                Accessible.role: Accessible.Button
                Accessible.name: model.date.toLocaleDateString(Qt.locale("ru_RU"), "d MMMM yyyy")
            }
            onClicked: day => {
                if (day >= dialog.first && day <= dialog.last)
                    dialog.chosen = day
            }
        }
    }

    footer: DialogButtonBox {
        FlatTextButton {
            text: "Отмена"
            iconName: "close"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            text: "Выбрать"
            highlighted: true
            Accessible.name: text
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
