import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console
import Tessary.Voice

// One device screen in the window shell every window of the program has, placed the way
// its holders place it: "Моя сеть" as a page on a stack (the pages it opens go over it),
// this computer's permissions page ("access"), the resources panel in a scrolling column
// (a console's files section, or a host's with the grants card), the grants card alone
// (the device-setup wizard's permissions page).
AppearanceApp {
    id: window

    property string scene: "network"
    property NetworkLink link: null

    title: "Экраны устройств · " + scene
    // The console window's own base theme.
    baseTheme: Theme.designTheme
    visible: false

    Component {
        id: networkScene
        StackView {
            objectName: "device-stack"
            initialItem: NetworkDevicesPage {
                link: window.link
            }
        }
    }

    Component {
        id: accessScene
        StackView {
            initialItem: LocalDeviceAccessPage {
                link: window.link
            }
        }
    }

    Component {
        id: columnScene
        ScrollArea {
            id: scroller
            contentHeight: column.implicitHeight + 2 * Theme.spacingXl
            ScrollBar.vertical: ScrollBar {}
            ColumnLayout {
                id: column
                width: Math.min(720, scroller.width - 2 * Theme.spacingL)
                x: (scroller.width - width) / 2
                y: Theme.spacingXl
                spacing: Theme.spacingL

                Loader {
                    Layout.fillWidth: true
                    sourceComponent: window.scene === "grants" ? grantsCard : resourcesPanel
                }
            }
        }
    }

    Component {
        id: resourcesPanel
        DeviceResourcesPanel {
            link: window.link
        }
    }

    Component {
        id: grantsCard
        LocalResourceSettings {
            link: window.link
        }
    }

    Loader {
        anchors.fill: parent
        sourceComponent: window.scene === "network" ? networkScene : window.scene === "access" ? accessScene : columnScene
    }
}
