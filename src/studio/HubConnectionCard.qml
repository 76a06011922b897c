import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// What still stands between the person and a working agent, in full (700 pixels and
// wider): a soft panel with a handshake, what is missing, the main button, how to connect,
// and after the browser sign-in a way to check the account again.
Panel {
    id: panel

    required property ConnectionCard card

    fill: Theme.paleGreen
    padding: 18

    contentItem: RowLayout {
        spacing: Theme.spacingL

        MaterialIcon {
            Layout.alignment: Qt.AlignTop
            name: "handshake"
            size: 48
            color: Theme.skinColor(panel.ApplicationWindow.window, Theme.ink)
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingS

            Label {
                objectName: "connection-title"
                Layout.fillWidth: true
                text: panel.card.title
                font.pixelSize: Theme.fontLarge
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: panel.card.text
                color: Theme.skinColor(panel.ApplicationWindow.window, Theme.muted)
                wrapMode: Text.Wrap
            }
            Flow {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                HubConnectButton {
                    card: panel.card
                }
                FlatTextButton {
                    height: 48
                    text: panel.card.helpLabel
                    iconName: "help_outline"
                    onClicked: panel.card.showHelp()
                }
                FlatTextButton {
                    visible: panel.card.showCheckAccount
                    height: 48
                    text: panel.card.checkAccountLabel
                    iconName: "refresh"
                    onClicked: panel.card.checkAccount()
                }
            }
        }
    }
}
