import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A dialog's footer whose one highlighted action may keep the dialog open: the way out
// first (it closes the dialog), then the action, at the right.
RowLayout {
    id: actions

    required property Dialog dialog
    property string closeText: "Отмена"
    property string actionText
    signal action

    spacing: Theme.spacingS

    Item {
        Layout.fillWidth: true
    }
    FlatTextButton {
        Layout.bottomMargin: Theme.spacingM
        text: actions.closeText
        iconName: "close"
        onClicked: actions.dialog.close()
    }
    Button {
        Layout.rightMargin: Theme.spacingL
        Layout.bottomMargin: Theme.spacingM
        text: actions.actionText
        highlighted: true
        Accessible.name: text
        onClicked: actions.action()
    }
}
