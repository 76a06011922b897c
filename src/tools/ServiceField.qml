import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// One text input of a service screen: its label above an outlined field, no
// autocorrection. A secret field is the shared password field, outlined the same way.
// `text` follows the screen's state both ways.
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
        visible: !field.secret
        text: field.text
        placeholderText: field.placeholder
        inputMethodHints: Qt.ImhNoAutoUppercase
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
    PasswordField {
        Layout.fillWidth: true
        visible: field.secret
        outlined: true
        label: field.label
        text: field.text
        placeholderText: field.placeholder
        onTextChanged: if (text !== field.text) field.edited(text)
        onAccepted: field.accepted()
    }
}
