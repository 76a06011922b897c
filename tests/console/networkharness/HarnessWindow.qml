import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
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
    baseTheme: Theme.designTheme
    visible: false

    Loader {
        anchors.fill: parent
        sourceComponent: window.scene === "account" ? accountScene : window.consoleLayout ? pageScene : hubScene
    }

    Component {
        id: pageScene
        NetworkPage {
            link: window.link
            consoleLayout: window.consoleLayout
            initialSection: window.initialSection
        }
    }
    // The studio pushes the page onto its window's stack, as its hub's entries do; a
    // stand-in hub lies beneath with one such entry.
    Component {
        id: hubScene
        StackView {
            id: stack
            initialItem: Page {
                title: "Студия"
                Button {
                    anchors.centerIn: parent
                    text: "Настроить связь"
                    onClicked: stack.push(pageScene, {"initialSection": 1})
                }
            }
            Component.onCompleted: stack.push(pageScene, {"initialSection": window.initialSection}, StackView.Immediate)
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
