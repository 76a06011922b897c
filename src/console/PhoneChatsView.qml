import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// The chats section: the computer whose VS Code chats to list, and its list, merged with
// the relay's catalogue of that computer and made afresh for each computer; then the
// screen's error, connection and notice lines. A chat continued from its history brings
// the conversation back.
ScrollView {
    id: view
    objectName: "phone-chats"

    property PhoneScreen screen: null
    readonly property PhoneControls controls: screen ? screen.controls : null

    contentWidth: availableWidth

    ColumnLayout {
        width: Math.min(view.availableWidth - 2 * Theme.spacingL, 820)
        x: (view.availableWidth - width) / 2
        spacing: Theme.spacingM

        Item {
            Layout.preferredHeight: Theme.spacingS
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            MaterialIcon {
                name: "computer"
                size: 22
            }
            PhoneHostPicker {
                Layout.fillWidth: true
                Layout.maximumWidth: 360
                screen: view.screen
            }
        }
        Repeater {
            // One list per computer: another computer starts a list of its own.
            model: view.controls && view.controls.host !== "" ? [view.controls.host] : []
            delegate: VscodeChatsSection {
                required property string modelData
                Layout.fillWidth: true
                link: view.controls.link
                controls: view.controls
            }
        }
        Label {
            Layout.fillWidth: true
            visible: view.controls !== null && view.controls.error !== ""
            text: view.controls ? view.controls.error : ""
            color: Theme.role(view.ApplicationWindow.window, "error", "#B3261E")
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            visible: view.controls !== null && view.controls.connectionError !== ""
            text: view.controls ? view.controls.connectionError : ""
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            visible: view.controls !== null && view.controls.notice !== ""
            text: view.controls ? view.controls.notice : ""
            wrapMode: Text.Wrap
        }
    }
}
