import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Voice

// Dictation into a text field: the microphone button (an icon with its tooltip in the
// compact form, a labelled filled button in the full form), the way to the sound settings
// after a failure, cancel while anything is under way; while recording the time and a
// level bar, while recognising a running bar; then the status and the error lines.
ColumnLayout {
    id: control

    property VoiceInputService service: null
    // The text field the recognised text is appended to.
    property Item field: null
    // Whether a new recording may be started.
    property bool recordEnabled: true
    property bool compact: true
    property string unavailableText
    readonly property VoiceInputButton model: dictation

    spacing: 2

    VoiceInputButton {
        id: dictation
        service: control.service
        field: control.field
        enabled: control.recordEnabled
        compact: control.compact
        unavailableText: control.unavailableText
    }
    Component.onDestruction: dictation.dispose()

    Flow {
        Layout.fillWidth: true
        spacing: Theme.spacingXs

        IconButton {
            objectName: "voice-main"
            visible: control.compact
            iconName: dictation.mainIcon
            hint: dictation.mainText
            enabled: dictation.mainEnabled
            onClicked: dictation.press()
        }
        FilledButton {
            objectName: "voice-main-full"
            visible: !control.compact
            iconName: dictation.mainIcon
            text: dictation.mainText
            enabled: dictation.mainEnabled
            onClicked: dictation.press()
        }
        FlatTextButton {
            objectName: "voice-settings"
            visible: dictation.error !== ""
            iconName: "settings"
            text: "Настройки микрофона"
            onClicked: dictation.openSettings()
        }
        ActionButton {
            objectName: "voice-cancel"
            visible: dictation.cancelOffered
            iconName: "close"
            text: dictation.cancelText
            onPressed: dictation.cancel()
        }
    }
    Label {
        objectName: "voice-recording-line"
        Layout.fillWidth: true
        visible: dictation.recording
        text: dictation.recordingLine
        font.pixelSize: Theme.fontSmall
        wrapMode: Text.Wrap
    }
    ProgressBar {
        objectName: "voice-level"
        Layout.fillWidth: true
        visible: dictation.recording
        from: 0
        to: 1
        value: dictation.meter
        Accessible.name: "Уровень звука"
    }
    ProgressBar {
        objectName: "voice-recognising"
        Layout.fillWidth: true
        visible: dictation.recognising
        indeterminate: true
        Accessible.name: "Распознаём"
    }
    Label {
        objectName: "voice-status"
        Layout.fillWidth: true
        visible: dictation.status !== ""
        text: dictation.status
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(control.ApplicationWindow.window, Theme.muted)
        wrapMode: Text.Wrap
    }
    Label {
        objectName: "voice-error"
        Layout.fillWidth: true
        visible: dictation.error !== ""
        text: dictation.error
        font.pixelSize: Theme.fontSmall
        color: Theme.role(control.ApplicationWindow.window, "error", "#B3261E")
        wrapMode: Text.Wrap
    }
}
