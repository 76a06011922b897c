import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// One permission of the console: a check box (or a switch) for the flag `key`, with an
// explanation under it when there is one. A toggle only marks the change as unsaved.
ColumnLayout {
    id: toggle

    property MessagingSettingsModel model
    property string key
    property string text
    property string line
    property bool asSwitch: false
    // Some permissions only make sense for an account the service knows.
    property bool needsAccount: false
    readonly property bool usable: !model.busy && (!needsAccount || model.hasAccount)

    spacing: 0

    function flip(on) {
        toggle.model.setFlag(toggle.key, on)
    }

    CheckBox {
        id: box
        visible: !toggle.asSwitch
        Layout.fillWidth: true
        text: toggle.text
        checked: toggle.model.flags[toggle.key] === true
        enabled: toggle.usable
        Accessible.name: toggle.text
        onToggled: {
            toggle.flip(checked)
            // What is shown is the screen's state, not the click.
            checked = Qt.binding(() => toggle.model.flags[toggle.key] === true)
        }
    }
    Switch {
        id: knob
        visible: toggle.asSwitch
        Layout.fillWidth: true
        text: toggle.text
        checked: toggle.model.flags[toggle.key] === true
        enabled: toggle.usable
        Accessible.name: toggle.text
        onToggled: {
            toggle.flip(checked)
            checked = Qt.binding(() => toggle.model.flags[toggle.key] === true)
        }
    }
    Label {
        Layout.fillWidth: true
        Layout.leftMargin: 48
        visible: toggle.line !== ""
        text: toggle.line
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(toggle.ApplicationWindow.window, Theme.muted)
        wrapMode: Text.Wrap
    }
}
