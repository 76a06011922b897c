import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Voice

// Dictation into a text field: the microphone button (an icon with its tooltip in the
// compact form, a labelled filled button in the full form), and under it the details: the
// way to the sound settings after a failure, cancel while anything is under way; while
// recording the time and a level bar, while recognising a running bar; then the status and
// the error lines.
//
// A composer whose microphone stands in its row of icons gives `detailsHost`, a place
// under that row: the details go there and have the row's whole width, so the row keeps
// one line and the texts read as sentences at every width.
ColumnLayout {
    id: control

    property VoiceInputService service: null
    // The text field the recognised text is appended to.
    property Item field: null
    // Whether a new recording may be started.
    property bool recordEnabled: true
    property bool compact: true
    property string unavailableText
    // Where the details stand; without it, under the button.
    property Item detailsHost: null
    readonly property VoiceInputButton model: dictation
    // Whether the details have anything to show (a host shows itself only then).
    readonly property bool detailsShown: dictation.error !== "" || dictation.cancelOffered || dictation.recording
                                         || dictation.recognising || dictation.status !== ""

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

    // Positioned, not laid out: a wrapped line takes its new height the moment its width
    // is set, and the lines under it move down with it, also in a narrow window.
    Column {
        id: details
        objectName: "voice-details"
        parent: control.detailsHost ? control.detailsHost : control
        Layout.fillWidth: true
        visible: control.detailsShown
        spacing: 2

        Flow {
            width: details.width
            visible: dictation.error !== "" || dictation.cancelOffered
            spacing: Theme.spacingXs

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
            width: details.width
            visible: dictation.recording
            text: dictation.recordingLine
            font.pixelSize: Theme.fontSmall
            wrapMode: Text.Wrap
        }
        ProgressBar {
            objectName: "voice-level"
            width: details.width
            visible: dictation.recording
            from: 0
            to: 1
            value: dictation.meter
            Accessible.name: "Уровень звука"
        }
        ProgressBar {
            objectName: "voice-recognising"
            width: details.width
            visible: dictation.recognising
            indeterminate: true
            Accessible.name: "Распознаём"
        }
        Label {
            objectName: "voice-status"
            width: details.width
            visible: dictation.status !== ""
            text: dictation.status
            font.pixelSize: Theme.fontSmall
            color: Theme.skinColor(control.ApplicationWindow.window, Theme.muted)
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "voice-error"
            width: details.width
            visible: dictation.error !== ""
            text: dictation.error
            font.pixelSize: Theme.fontSmall
            color: Theme.role(control.ApplicationWindow.window, "error", "#B3261E")
            wrapMode: Text.Wrap
        }
    }
}
