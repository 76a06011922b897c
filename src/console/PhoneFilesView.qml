import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// The files section: the computer to exchange files with, and its transfer list, made
// afresh for each computer; the network's granted folders; then the screen's error,
// connection and notice lines.
ScrollView {
    id: view
    objectName: "phone-files"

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
            // One entry per computer: another computer makes a new transfer page.
            model: view.controls && view.controls.host !== "" ? [view.controls.host] : []
            delegate: FileExchangeView {
                required property string modelData
                Layout.fillWidth: true
                link: view.controls.link
                hostId: modelData
                sendEnabled: view.screen !== null && view.screen.filesEnabled
            }
        }
        // Beside the transfers: the folders the network's computers grant for browsing.
        Loader {
            Layout.fillWidth: true
            active: view.controls !== null && view.controls.link !== null
            visible: active
            sourceComponent: DeviceResourcesPanel {
                link: view.controls.link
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
