import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// "Время на этом устройстве": the hour and minute of a bound of the usage period.
Dialog {
    id: dialog
    objectName: "usage-time-dialog"

    signal picked(int hour, int minute)

    function show(initial) {
        hours.value = initial.getHours()
        minutes.value = initial.getMinutes()
        dialog.open()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(360, parent.width - 2 * Theme.spacingL)
    title: "Время на этом устройстве"
    onAccepted: dialog.picked(hours.value, minutes.value)

    contentItem: GridLayout {
        columns: 2
        columnSpacing: Theme.spacingM
        rowSpacing: Theme.spacingS
        Label {
            text: "Часы"
        }
        SpinBox {
            id: hours
            from: 0
            to: 23
            editable: true
            Accessible.name: "Часы"
        }
        Label {
            text: "Минуты"
        }
        SpinBox {
            id: minutes
            from: 0
            to: 59
            editable: true
            Accessible.name: "Минуты"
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
