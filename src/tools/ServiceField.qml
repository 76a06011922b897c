import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessary.Studio

// One text input of a service screen: its label above an outlined field, no
// autocorrection. A secret field hides its characters behind "•" and offers no
// suggestions. `text` follows the screen's state both ways.
ColumnLayout {
    id: field

    property string label
    property bool secret: false
    property string text
    property string placeholder
    signal edited(string text)
    signal accepted

    spacing: Theme.spacingXs

    Label {
        Layout.fillWidth: true
        text: field.label
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(field.ApplicationWindow.window, Theme.muted)
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }
    TextField {
        id: input
        Layout.fillWidth: true
        text: field.text
        placeholderText: field.placeholder
        echoMode: field.secret ? TextInput.Password : TextInput.Normal
        passwordCharacter: "•"
        inputMethodHints: field.secret ? Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
                                       : Qt.ImhNoAutoUppercase
        leftPadding: Theme.spacingM
        rightPadding: Theme.spacingM
        Accessible.name: field.label
        onTextChanged: if (text !== field.text) field.edited(text)
        onAccepted: field.accepted()
        background: Rectangle {
            implicitHeight: 44
            radius: Theme.radiusS
            color: "transparent"
            border.width: input.activeFocus ? 2 : 1
            border.color: input.activeFocus ? input.Material.accent
                                            : Theme.role(input.ApplicationWindow.window, "outline", "#79747E")
            opacity: input.enabled ? 1 : 0.5
        }
    }
}
