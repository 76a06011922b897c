import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The remote conversation screen in one of its sections: the conversation, the VS Code
// chats or the files of the chosen computer. Until this device is trusted in the network only the not-trusted
// view shows, whatever the section.
Item {
    id: view
    objectName: "phone-controls"

    property PhoneScreen screen: null
    // The not-trusted view asks for the network page's account block.
    signal openNetworkRequested
    readonly property PhoneControls controls: screen ? screen.controls : null
    readonly property bool trusted: controls !== null && controls.link !== null && controls.link.trusted

    Loader {
        anchors.fill: parent
        sourceComponent: !view.trusted ? untrusted
                                       : (view.controls.section === 2 ? files
                                                                      : (view.controls.section === 1 ? chats : conversation))
    }

    Component {
        id: untrusted
        PhoneUntrustedView {
            screen: view.screen
            onOpenNetworkRequested: view.openNetworkRequested()
        }
    }
    Component {
        id: conversation
        PhoneConversationView {
            screen: view.screen
        }
    }
    Component {
        id: chats
        PhoneChatsView {
            screen: view.screen
        }
    }
    Component {
        id: files
        PhoneFilesView {
            screen: view.screen
        }
    }
}
