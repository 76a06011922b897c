import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// The VS Code chat section in a page the way its places host it: one line each, for the
// console's chosen host ("host") or for this computer ("own"). Above it, what reached the
// host or the controller, for the tests to read as a person would.
AppearanceApp {
    id: gallery

    property string scene: "host"
    property NetworkLink link
    property PhoneControls controls
    property QtObject workspace
    property var record

    title: "Чаты VS Code · " + scene
    baseTheme: Theme.designTheme
    // Shown by the gallery once the window has its role.
    visible: false

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Label {
            objectName: "record"
            Layout.fillWidth: true
            Layout.margins: Theme.spacingS
            text: gallery.record.text !== "" ? gallery.record.text : "Пока ничего не отправлено"
            elide: Text.ElideRight
            font.pixelSize: Theme.fontSmall
            color: Theme.paletteRole(gallery, "muted")
        }
        ScrollView {
            id: page
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            ScrollBar.vertical: ScrollBar {
                Accessible.name: "Прокрутка страницы"
            }

            Loader {
                x: Theme.spacingXl
                width: page.availableWidth - 2 * Theme.spacingXl
                sourceComponent: gallery.scene === "own" ? ownChats : hostChats
            }
        }
    }

    // The console's Чаты section for the chosen host.
    Component {
        id: hostChats
        VscodeChatsSection { link: gallery.link; controls: gallery.controls }
    }
    // The network page's chats section for this computer.
    Component {
        id: ownChats
        VscodeChatsSection { link: gallery.link; controller: gallery.workspace }
    }
}
