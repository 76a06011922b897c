import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console
import Tessary.Usage
import Tessary.Tools

// The remote console's window, "Велмиран Пульт": the app bar with the account button and the
// version, and the console's screens.
AppearanceApp {
    id: window
    objectName: "console"

    property RemoteConsole remote: null
    // The data directory; the local services keep their folders in it.
    property string dataDirectory

    title: "Велмиран Пульт"
    baseTheme: Theme.designTheme
    minimumWidth: 360
    minimumHeight: 320
    // "Расход ИИ" in the conversation header, over the console's usage ledger.
    usageEntry: Component {
        UsageEntryButton {
            ledger: window.remote && window.remote.controls ? window.remote.controls.usage : null
            onOpenRequested: stack.push(usagePage, {"ledger": ledger})
        }
    }

    // The app bar fits whatever actions it holds: those left over go to its "Ещё" menu.
    header: ToolBar {
        id: appBar
        implicitHeight: 42
        Material.background: Theme.paletteRole(window, "backgroundAlt")
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingL
            spacing: Theme.spacingS
            Label {
                id: appTitle
                Layout.fillWidth: true
                text: "Велмиран"
                font.pixelSize: 18
                font.weight: 600
                color: Theme.role(window, "onSurface", Theme.ink)
                elide: Text.ElideRight
            }
            BarActions {
                objectName: "console-actions"
                Layout.preferredWidth: implicitWidth
                availableWidth: appBar.width - Theme.spacingL - Theme.spacingS - appTitle.implicitWidth
                BarAction {
                    objectName: "network-account"
                    iconName: "account_circle"
                    hint: "Аккаунт VELMIRAN"
                    shown: window.remote !== null
                    onClicked: {
                        stack.pop(null)
                        window.remote.openNetworkAccount()
                    }
                }
                DesktopVersionLabel {
                    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                }
            }
        }
    }

    Component {
        id: usagePage
        UsagePage {}
    }

    // Pages the settings open ("Моя сеть") go over the console and lead back to it.
    StackView {
        id: stack
        objectName: "console-stack"
        anchors.fill: parent
        initialItem: RemoteConsoleView {
            remote: window.remote
            messagingLink: Component {
                MessagingSettingsLink {
                    folder: window.dataDirectory + "/messaging"
                }
            }
            onPageRequested: (component, properties) => stack.push(component, properties)
        }
    }
}
