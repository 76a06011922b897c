import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The hub's top bar on the page colour: the application's mark, its name while the window
// is wider than 650 pixels, the tab selector, and the actions: the document workbench, the
// network account, the version label (below 650 pixels it moves to a strip under the bar),
// the settings and the VS Code chats. Those ask the hub for the page they name.
//
// The bar fits whatever actions it holds at every width: when they and the full tab
// selector do not fit, the selector shows its icons alone, and when even then they do not,
// the actions that are left over go to the "Ещё" menu (BarActions). An action is a
// BarAction in `actions`, offered through its `shown`.
//
// The selector's form follows the width alone: it is measured as if the name and the
// version were in the bar at every width. Otherwise the room they free at 650 pixels would
// give the tabs their labels back just below the widths where they had lost them, and a
// person narrowing the window would see them come and go.
ToolBar {
    id: bar
    objectName: "hub-top-bar"

    required property CoachHome home
    property bool learningOffered: false
    // The settings page has its VS Code chats section.
    property bool chatsOffered: false

    readonly property int gap: Theme.spacingM
    // What the margins, the mark and the name take, with the gaps between the bar's parts.
    readonly property real fixedWidth: line.anchors.leftMargin + line.anchors.rightMargin + mark.implicitWidth
                                       + (title.visible ? title.implicitWidth + gap : 0) + (tabs.visible ? gap : 0)
                                       + 2 * gap
    // The room the full selector would have with the name and the version in the bar.
    readonly property real roomForTabs: bar.width - fixedWidth - actions.fullWidth
                                        - (title.visible ? 0 : title.implicitWidth + gap)
                                        - (barVersion.visible ? 0 : Math.ceil(barVersion.implicitWidth))

    Accessible.name: "Тессари"
    background: Rectangle {
        implicitHeight: 56
        color: Theme.skinColor(bar.ApplicationWindow.window, Theme.paper)
    }

    RowLayout {
        id: line
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingL
        anchors.rightMargin: Theme.spacingS
        spacing: bar.gap

        MaterialIcon {
            id: mark
            name: "category"
            size: 28
            color: Theme.skinColor(bar.ApplicationWindow.window, Theme.orange)
        }
        Label {
            id: title
            objectName: "hub-title"
            visible: bar.home.titled
            text: "Тессари"
            font.pixelSize: Theme.fontTitle
            font.weight: Font.Bold
        }
        SegmentedButton {
            id: tabs
            objectName: "hub-tabs"
            // Two segments only: while the learning tab is not there, neither is the choice.
            visible: bar.learningOffered
            compact: bar.roomForTabs < Math.min(320, fullWidth)
            Layout.preferredWidth: compact ? compactWidth : Math.min(320, fullWidth)
            segments: ["Моя среда", "Учиться"]
            icons: ["chat_bubble", "explore"]
            currentIndex: bar.home.tab
            onActivated: index => {
                bar.home.tab = index
                tabs.currentIndex = Qt.binding(() => bar.home.tab)
            }
        }
        Item {
            Layout.fillWidth: true
        }
        BarActions {
            id: actions
            objectName: "hub-actions"
            Layout.preferredWidth: implicitWidth
            availableWidth: bar.width - bar.fixedWidth - (tabs.visible ? tabs.Layout.preferredWidth : 0)

            BarAction {
                objectName: "documents"
                iconName: "description"
                hint: "Документы"
                shown: bar.home.documentsOffered
                onClicked: bar.home.openDocuments()
            }
            BarAction {
                objectName: "network-account"
                iconName: "account_circle"
                hint: "Аккаунт VELMIRAN"
                shown: bar.home.network !== null
                onClicked: bar.home.openAccount()
            }
            DesktopVersionLabel {
                id: barVersion
                objectName: "bar-version"
                visible: bar.home.titled
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            }
            BarAction {
                objectName: "studio-settings"
                iconName: "settings"
                hint: "Настройки Тессари"
                shown: bar.home.network !== null
                // In the accent while the relay session is connected.
                iconColor: bar.home.linkConnected ? Theme.paletteRole(bar.ApplicationWindow.window, "accentInk")
                                                  : Theme.paletteRole(bar.ApplicationWindow.window, "ink")
                onClicked: bar.home.settings()
            }
            BarAction {
                objectName: "vscode-chats"
                iconName: "forum"
                hint: "Чаты VS Code"
                shown: bar.home.network !== null && bar.chatsOffered
                onClicked: bar.home.openVscodeChats()
            }
        }
    }
}
