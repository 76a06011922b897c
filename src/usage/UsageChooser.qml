import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// One chooser of the usage page: its caption over a drop-down list of texts.
ColumnLayout {
    id: chooser

    property string label
    property var model: []
    property int currentIndex: 0
    signal chosen(int index)

    spacing: 2

    Label {
        text: chooser.label
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(chooser.ApplicationWindow.window, Theme.muted)
    }
    ComboBox {
        id: box
        Layout.preferredWidth: 240
        model: chooser.model
        currentIndex: chooser.currentIndex
        Accessible.name: chooser.label
        onActivated: index => {
            chooser.chosen(index)
            box.currentIndex = Qt.binding(() => chooser.currentIndex)
        }
    }
}
