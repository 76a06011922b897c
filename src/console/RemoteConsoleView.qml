import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The remote console's window content: before sign-in the network page with its sign-in;
// once signed in the destination the bottom bar chose, the conversation screen in one of its
// sections or the network page as the settings.
Item {
    id: root
    objectName: "remote-console"

    property RemoteConsole remote: null
    // The settings' messaging link, given by the window that knows the data directory.
    property Component messagingLink: null
    readonly property bool showsSettings: remote === null || remote.screen === null || remote.tab === 2

    // A page the settings open over the window ("Моя сеть").
    signal pageRequested(Component component, var properties)

    Connections {
        target: root.remote
        function onNetworkAccountRequested() {
            settings.openNetworkAccount()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            PhoneControlsView {
                anchors.fill: parent
                visible: root.remote !== null && root.remote.screen !== null && !root.showsSettings
                screen: root.remote ? root.remote.screen : null
                onOpenNetworkRequested: root.remote.openNetworkAccount()
            }
            // The settings destination, and all there is before sign-in: the network page of
            // the window's link, under the window's own bar.
            NetworkPage {
                id: settings
                objectName: "console-settings"
                anchors.fill: parent
                visible: root.showsSettings
                link: root.remote ? root.remote.link : null
                consoleLayout: true
                framed: false
                appearancePage: Component {
                    AppearanceGalleryPage {}
                }
                messagingLink: root.messagingLink
                // Every layout's settings begin with the updates card.
                updatesCard: Component {
                    DesktopUpdatesCardView {
                        controller: root.remote ? root.remote.controller : null
                        console: true
                    }
                }
                onPageRequested: (component, properties) => root.pageRequested(component, properties)
            }
        }

        ConsoleNavigationBar {
            Layout.fillWidth: true
            // Out of the way while an on-screen keyboard is up.
            visible: root.remote !== null && root.remote.signedIn && !Qt.inputMethod.visible
            remote: root.remote
        }
    }
}
