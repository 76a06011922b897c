import QtQuick
import QtQuick.Controls
import Tessary.Studio
import Tessary.Console
import Tessary.Tools

// The settings page of the studio's relay link, with the studio's own blocks in it. A file
// of its own, opened by its address: the console's pages are compiled when a person first
// opens the settings, not with the studio's window. `studio` is that window (its hub, its
// controller and its data folder); the wizard pushes the page without it, and then the
// window the page is shown in serves.
NetworkPage {
    id: settings

    property var studio: ApplicationWindow.window
    readonly property var home: studio && studio.app ? studio.app.home : null

    assistantSettings: Component {
        AssistantSettings {
            controller: settings.home ? settings.home.controller : null
        }
    }
    vscodeChats: Component {
        VscodeChatsSection {
            link: settings.home ? settings.home.network : null
            controller: settings.home ? settings.home.controller : null
        }
    }
    appearanceGallery: Component {
        AppearanceGalleryView {}
    }
    updatesCard: Component {
        // The profile's controller, in the wizard as in the hub.
        DesktopUpdatesCardView {
            controller: settings.studio && settings.studio.app ? settings.studio.app.controller : null
        }
    }
    messagingLink: Component {
        MessagingSettingsLink {
            folder: settings.studio ? settings.studio.dataDirectory + "/messaging" : ""
        }
    }
}
