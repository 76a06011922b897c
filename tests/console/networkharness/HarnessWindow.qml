import QtQuick
import QtQuick.Controls.Material
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// The network page in the window shell every window of the program has, or this
// computer's agent account card alone.
AppearanceApp {
    id: window

    property NetworkLink link
    property var agent
    property bool consoleLayout: true
    property int initialSection: 1
    property string scene: "page"

    title: scene === "account" ? "Сеть · аккаунт Codex" : "Сеть · " + (consoleLayout ? "пульт" : "студия")
    baseTheme: Theme.material3(Theme.courseFont, consoleLayout ? "#183D3B" : "")
    visible: false

    Loader {
        anchors.fill: parent
        sourceComponent: window.scene === "account" ? accountScene : pageScene
    }

    Component {
        id: pageScene
        NetworkPage {
            link: window.link
            consoleLayout: window.consoleLayout
            initialSection: window.initialSection
        }
    }
    Component {
        id: accountScene
        Flickable {
            contentHeight: card.implicitHeight + 48
            AccountControls {
                id: card
                x: 24
                y: 24
                width: Math.min(700, parent.width - 48)
                controller: window.agent
            }
        }
    }
}
