import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The remote console's window content: before sign-in the note on signing in; once signed
// in the conversation screen in the destination the bottom bar chose.
Item {
    id: root
    objectName: "remote-console"

    property RemoteConsole remote: null
    readonly property color mutedColour: Theme.skinColor(root.ApplicationWindow.window, Theme.muted)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            PhoneControlsView {
                anchors.fill: parent
                visible: root.remote !== null && root.remote.screen !== null
                screen: root.remote ? root.remote.screen : null
            }
            ScrollView {
                id: signIn
                objectName: "console-sign-in"
                anchors.fill: parent
                visible: root.remote === null || root.remote.screen === null
                contentWidth: availableWidth
                ColumnLayout {
                    width: Math.min(signIn.availableWidth - 2 * Theme.spacingXl, 700)
                    x: (signIn.availableWidth - width) / 2
                    spacing: Theme.spacingM
                    Item {
                        Layout.preferredHeight: Theme.spacingXl
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Вход в вашу сеть"
                        font.pixelSize: 24
                        font.weight: Font.Bold
                        wrapMode: Text.Wrap
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Войдите в свой аккаунт VELMIRAN и подтвердите этот пульт на доверенном устройстве. Затем выберите подключённый компьютер для работы."
                        wrapMode: Text.Wrap
                    }
                    SelectableText {
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: root.remote ? root.remote.statusLine : ""
                        color: root.mutedColour
                    }
                }
            }
        }

        ConsoleNavigationBar {
            Layout.fillWidth: true
            visible: root.remote !== null && root.remote.signedIn
            remote: root.remote
        }
    }
}
