import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessary.Studio

// The hub's top bar on the page colour: the application's mark, its name while the window
// is wider than 650 pixels, the tab selector, and the actions: the document workbench, the
// network account, the version label (below 650 pixels it moves to a strip under the bar),
// the settings and the VS Code chats. Those ask the hub for the page they name.
ToolBar {
    id: bar
    objectName: "hub-top-bar"

    required property CoachHome home
    property bool learningOffered: false
    // The settings page has its VS Code chats section.
    property bool chatsOffered: false

    Accessible.name: "Тессари"
    background: Rectangle {
        implicitHeight: 56
        color: Theme.skinColor(bar.ApplicationWindow.window, Theme.paper)
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingL
        anchors.rightMargin: Theme.spacingS
        spacing: Theme.spacingM

        MaterialIcon {
            name: "category"
            size: 28
            color: Theme.skinColor(bar.ApplicationWindow.window, Theme.orange)
        }
        Label {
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
            Layout.preferredWidth: Math.min(320, implicitWidth)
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
        IconButton {
            objectName: "documents"
            iconName: "description"
            hint: "Документы"
            visible: bar.home.documentsOffered
            onClicked: bar.home.openDocuments()
        }
        IconButton {
            objectName: "network-account"
            iconName: "account_circle"
            hint: "Аккаунт VELMIRAN"
            visible: bar.home.network !== null
            onClicked: bar.home.openAccount()
        }
        DesktopVersionLabel {
            objectName: "bar-version"
            visible: bar.home.titled
        }
        IconButton {
            objectName: "studio-settings"
            iconName: "settings"
            hint: "Настройки Тессари"
            visible: bar.home.network !== null
            // In the accent while the relay session is connected.
            iconColor: bar.home.linkConnected ? Theme.paletteRole(bar.ApplicationWindow.window, "accent")
                                              : Theme.paletteRole(bar.ApplicationWindow.window, "ink")
            onClicked: bar.home.settings()
        }
        IconButton {
            objectName: "vscode-chats"
            iconName: "forum"
            hint: "Чаты VS Code"
            visible: bar.home.network !== null && bar.chatsOffered
            onClicked: bar.home.openVscodeChats()
        }
    }
}
