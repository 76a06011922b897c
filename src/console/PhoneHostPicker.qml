import QtQuick
import QtQuick.Controls
import Tessary.Studio
import Tessary.Console

// The account's trusted computers by name; choosing one moves the screen to it. Locked while
// a task, a file or a folder change is under way.
ComboBox {
    id: picker

    property PhoneScreen screen: null

    objectName: "host-" + (screen && screen.controls ? screen.controls.host : "")
    flat: true
    model: screen ? screen.hosts : []
    textRole: "name"
    valueRole: "id"
    currentIndex: screen ? screen.hostIndex : -1
    displayText: currentIndex >= 0 ? currentText : ""
    enabled: screen !== null && screen.pickerEnabled
    Accessible.name: "Компьютер для поручений"
    // The chosen name is read out as the picker's value, not as a field of its own. The
    // picker keeps the arrow's room beside it already: the name takes all that is left.
    contentItem: Label {
        leftPadding: 12
        text: picker.displayText
        font: picker.font
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        Accessible.ignored: true
    }
    onActivated: index => {
        picker.screen.chooseHost(index)
        currentIndex = Qt.binding(() => picker.screen ? picker.screen.hostIndex : -1)
    }
}
