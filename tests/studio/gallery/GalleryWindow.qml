import QtQuick
import QtQuick.Controls
import Tessary.Studio

// One scene of the gallery in the window shell every window of the program has.
AppearanceApp {
    id: gallery

    property string scene: "cards"
    property ConversationSidebarState sidebarState
    property var record
    // The profile's workspace controller, for the scenes that need one.
    property var profile

    title: "Галерея · " + scene
    baseTheme: Theme.designTheme
    // Shown by the gallery once the window has its role.
    visible: false

    Loader {
        anchors.fill: parent
        source: {
            switch (gallery.scene) {
            case "history": return "HistoryScene.qml"
            case "workspace": return "WorkspaceScene.qml"
            case "sidebar": return "SidebarScene.qml"
            case "appearance": return "AppearanceScene.qml"
            case "updates": return "UpdatesScene.qml"
            case "controls": return "ControlsScene.qml"
            case "undrawn": return "UndrawnScene.qml"
            default: return "CardsScene.qml"
            }
        }
    }
}
