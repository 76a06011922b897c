import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// The settings page of one relay link. In the console layout it is the remote console's
// settings destination (and all the console shows before sign-in), under the console
// window's own bar. In the desktop layout the studio opens it with six sections under a tab
// bar. Made with `link`, `consoleLayout` and `initialSection`; the rest follows the link
// through the page's state.
//
// Screens of other parts join through the places below; an empty place leaves its block,
// tab or entry out (and a section asked for without its screen opens "Моя сеть"):
//   assistantSettings   desktop section 0 ("Помощник")
//   appearanceGallery   desktop section 5 ("Варианты оформления")
//   appearancePage      the console's "Варианты оформления" entry opens it
//   updatesCard         the desktop updates card (block 2)
//   messagingLink       the messaging link (block 3)
//   vscodeChats         the VS Code chats block (desktop section 3)
// A page the settings open ("Моя сеть" on the console) is pushed onto the stack the page
// is in, or asked of its host with `pageRequested`.
Page {
    id: page
    objectName: "networkPage"

    property NetworkLink link: null
    property bool consoleLayout: false
    property int initialSection: 1
    // With its own bar (title, account button, version); a window whose bar already says
    // these shows the page without it.
    property bool framed: true

    property Component assistantSettings: null
    property Component appearanceGallery: null
    property Component appearancePage: null
    property Component updatesCard: null
    property Component messagingLink: null
    property Component vscodeChats: null

    readonly property NetworkPageState pageModel: pageState
    // Asks whoever hosts the page to show another page; a page inside a StackView is
    // pushed there directly.
    signal pageRequested(Component component, var properties)

    function openPage(component, properties) {
        if (!component)
            return
        if (page.StackView.view)
            page.StackView.view.push(component, properties)
        else
            page.pageRequested(component, properties)
    }
    function askLeave(switching) {
        const texts = pageState.leaveDialog(switching)
        leaveDialog.switching = switching
        leaveDialog.title = texts.title
        leaveDialog.text = texts.text
        leaveDialog.confirmText = texts.confirm
        leaveDialog.ask()
    }
    function openNetworkAccount() {
        pageState.openNetworkAccount()
    }

    title: pageState.title

    NetworkPageState {
        id: pageState
        link: page.link
        consoleLayout: page.consoleLayout
        initialSection: page.initialSection
        absentSections: [page.assistantSettings === null ? 0 : -1, page.vscodeChats === null ? 3 : -1,
                         page.appearanceGallery === null ? 5 : -1].filter(section => section >= 0)
    }
    // Pushed over another page, the keyboard's "back" leads there too.
    Shortcut {
        sequences: [StandardKey.Back]
        enabled: backButton.visible && page.StackView.status === StackView.Active
        onActivated: page.StackView.view.pop()
    }

    // The desktop section a screen of its own shows (the assistant's settings, the
    // palettes), or none, when the settings column shows. Neither loader's state is read
    // back into what it loads: a loader writes that state while it loads.
    readonly property Component sectionScreen: page.consoleLayout ? null
                                               : pageState.section === 0 ? page.assistantSettings
                                               : pageState.section === 5 ? page.appearanceGallery : null
    // Once the settings column has been shown it is kept.
    property bool settingsWanted: false
    onSectionScreenChanged: if (page.sectionScreen === null) page.settingsWanted = true

    Component.onCompleted: {
        pageState.start()
        if (page.sectionScreen === null)
            page.settingsWanted = true
    }
    Component.onDestruction: pageState.dispose()

    // The account block comes into view once the next frame is drawn.
    Connections {
        target: pageState
        function onAccountRequested() {
            accountScroll.restart()
        }
    }
    Timer {
        id: accountScroll
        interval: 16
        onTriggered: settingsColumn.showAccount()
    }

    header: ColumnLayout {
        spacing: 0
        visible: page.framed

        ToolBar {
            Layout.fillWidth: true
            implicitHeight: page.consoleLayout ? 42 : 56
            Material.background: Theme.role(page.ApplicationWindow.window, "surface", page.Material.background)
            Material.foreground: Theme.role(page.ApplicationWindow.window, "onSurface", page.Material.foreground)

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: backButton.visible ? Theme.spacingXs : Theme.spacingL
                spacing: Theme.spacingXs
                // Pushed onto a window's stack (the studio hub): the way back.
                IconButton {
                    id: backButton
                    objectName: "networkBackButton"
                    visible: page.StackView.view !== null && page.StackView.index > 0
                    iconName: "arrow_back"
                    hint: "Назад"
                    onClicked: page.StackView.view.pop()
                }
                Label {
                    objectName: "networkPageTitle"
                    Layout.fillWidth: true
                    text: pageState.title
                    font.pixelSize: page.consoleLayout ? 18 : Theme.fontTitle
                    font.weight: page.consoleLayout ? Font.DemiBold : Font.Medium
                    elide: Text.ElideRight
                    Accessible.role: Accessible.Heading
                }
                IconButton {
                    objectName: "networkAccountButton"
                    iconName: "account_circle"
                    hint: "Аккаунт VELMIRAN"
                    onClicked: page.openNetworkAccount()
                }
                DesktopVersionLabel {}
            }
        }
        NetworkSectionTabs {
            Layout.fillWidth: true
            visible: !page.consoleLayout
            currentIndex: pageState.section
            sections: [
                { "label": "Помощник", "icon": "tune", "shown": page.assistantSettings !== null },
                { "label": "Моя сеть", "icon": "hub", "shown": true },
                { "label": "Папки", "icon": "folder", "shown": true },
                { "label": "Чаты", "icon": "forum", "shown": page.vscodeChats !== null },
                { "label": "Файлы", "icon": "swap_horiz", "shown": true },
                { "label": "Варианты оформления", "icon": "palette", "shown": page.appearanceGallery !== null }
            ]
            onChosen: index => pageState.section = index
        }
    }

    // The body, inside the window's safe area.
    Item {
        anchors.fill: parent

        // Built when its sections are first shown, then kept (its scroll and what was typed
        // stay while another tab is open).
        Loader {
            id: settingsColumn
            anchors.fill: parent
            active: page.settingsWanted
            visible: page.sectionScreen === null
            // Inside the column its own `page` would hide the page's id.
            readonly property Page host: page
            sourceComponent: NetworkSettingsColumn {
                page: settingsColumn.host
            }
            function showAccount() {
                if (item)
                    item.showAccount()
            }
        }
        Loader {
            id: desktopSection
            anchors.fill: parent
            active: page.sectionScreen !== null
            visible: active
            sourceComponent: page.sectionScreen
        }
    }

    QuestionDialog {
        id: leaveDialog
        objectName: "leaveDialog"
        property bool switching: false
        onAnswered: pageState.leaveAccount(leaveDialog.switching)
    }
}
