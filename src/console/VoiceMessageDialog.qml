import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// "Сказать на «…»": record a voice message of up to a minute and have another computer of
// the network play it. Its state is made when it opens and goes when it closes, which
// discards a recording not sent; while it delivers, nothing closes it.
Dialog {
    id: dialog
    objectName: "voiceMessageDialog"

    property NetworkLink link: null
    property string deviceId
    property string deviceName

    function show(id, name) {
        deviceId = id
        deviceName = name
        open()
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(460, parent ? parent.width - 2 * Theme.spacingL : 460)
    modal: true
    focus: true
    title: content.item ? content.item.model.title : ""
    closePolicy: content.item && content.item.model.sending ? Popup.NoAutoClose
                                                            : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // Closing in any stage discards what was recorded.
    onClosed: {
        if (content.item)
            content.item.model.close()
        content.active = false
    }
    onAboutToShow: content.active = true

    contentItem: Loader {
        id: content
        active: false
        sourceComponent: ColumnLayout {
            readonly property VoiceMessageDialogModel model: state
            spacing: Theme.spacingS

            VoiceMessageDialogModel {
                id: state
                link: dialog.link
                deviceId: dialog.deviceId
                deviceName: dialog.deviceName
                onDelivered: dialog.close()
            }

            Label {
                Layout.fillWidth: true
                text: state.explanation
                wrapMode: Text.Wrap
                opacity: 0.75
            }
            Label {
                objectName: "voice-message-counter"
                Layout.fillWidth: true
                visible: text !== ""
                text: state.counterText
                font.weight: Font.Bold
                Accessible.name: text
            }
            Label {
                objectName: "voice-message-status"
                Layout.fillWidth: true
                visible: text !== ""
                text: state.statusText
                wrapMode: Text.Wrap
                color: Theme.role(dialog.ApplicationWindow.window, "error", "#B3261E")
                Accessible.name: text
            }
        }
    }

    footer: Item {
        implicitHeight: answers.implicitHeight + Theme.spacingS
        readonly property var model: content.item ? content.item.model : null
        RowLayout {
            id: answers
            anchors.right: parent.right
            anchors.rightMargin: Theme.spacingM
            spacing: Theme.spacingXs
            Button {
                objectName: "voice-message-close"
                flat: true
                text: "Закрыть"
                enabled: !(parent.parent.model && parent.parent.model.sending)
                Accessible.name: text
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "voice-message-record"
                readonly property var model: parent.parent.model
                visible: model !== null && !model.recording && !model.hasRecording
                iconName: "mic"
                text: model ? model.recordLabel : ""
                enabled: model !== null && !model.starting
                onClicked: model.start()
            }
            FilledButton {
                objectName: "voice-message-stop"
                readonly property var model: parent.parent.model
                visible: model !== null && model.recording
                iconName: "stop"
                text: "Закончить"
                onClicked: model.stop()
            }
            FilledButton {
                objectName: "voice-message-send"
                readonly property var model: parent.parent.model
                visible: model !== null && model.hasRecording && !model.recording
                iconName: "send"
                text: model ? model.sendLabel : ""
                enabled: model !== null && model.sendEnabled
                onClicked: model.send()
            }
        }
    }
}
