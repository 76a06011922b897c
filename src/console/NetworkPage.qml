import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// The settings page of one relay link. In the console layout it is the remote console's
// whole window: a bottom bar switches between the remote conversation screen and this
// page's settings column. In the desktop layout the studio opens it with six sections
// under a tab bar. Made with `link`, `consoleLayout` and `initialSection`; the rest follows
// the link through the page's state.
//
// Screens of other parts join through the places below; an empty place leaves its block,
// tab or entry out:
//   conversationScreen  the remote conversation screen (console destinations 0, 1 and 3);
//                       its item gets `link` and `section`, and may have the signals
//                       `openNetworkRequested()` and `showConversationRequested()`
//   assistantSettings   desktop section 0 ("Помощник")
//   appearanceGallery   desktop section 5 ("Варианты оформления")
//   appearancePage      the console's "Варианты оформления" entry opens it
//   updatesCard         the desktop updates card (block 2)
//   messagingLink       the messaging link (block 3)
//   vscodeChats         the VS Code chats block (desktop section 3)
Page {
    id: page
    objectName: "networkPage"

    property NetworkLink link: null
    property bool consoleLayout: false
    property int initialSection: 1
    // With its own bar (title, account button, version); a window whose bar already says
    // these shows the page without it.
    property bool framed: true

    property Component conversationScreen: null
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
        conversationAvailable: page.conversationScreen !== null
        absentSections: [page.assistantSettings === null ? 0 : -1, page.vscodeChats === null ? 3 : -1,
                         page.appearanceGallery === null ? 5 : -1].filter(section => section >= 0)
    }
    // Pushed over another page, the keyboard's "back" leads there too.
    Shortcut {
        sequences: [StandardKey.Back]
        enabled: backButton.visible && page.StackView.status === StackView.Active
        onActivated: page.StackView.view.pop()
    }

    Component.onCompleted: pageState.start()
    Component.onDestruction: pageState.dispose()

    Binding {
        target: pageState
        property: "keyboardShown"
        value: Qt.inputMethod.visible
    }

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
        TabBar {
            id: tabs
            objectName: "networkTabs"
            Layout.fillWidth: true
            visible: !page.consoleLayout
            currentIndex: pageState.section
            onCurrentIndexChanged: pageState.section = currentIndex

            Repeater {
                model: [
                    { "label": "Помощник", "icon": "tune", "shown": page.assistantSettings !== null },
                    { "label": "Моя сеть", "icon": "hub", "shown": true },
                    { "label": "Папки", "icon": "folder", "shown": true },
                    { "label": "Чаты", "icon": "forum", "shown": page.vscodeChats !== null },
                    { "label": "Файлы", "icon": "swap_horiz", "shown": true },
                    { "label": "Варианты оформления", "icon": "palette", "shown": page.appearanceGallery !== null }
                ]
                delegate: TabButton {
                    required property var modelData
                    required property int index
                    objectName: "networkTab-" + index
                    text: modelData.label
                    visible: modelData.shown
                    width: visible ? implicitWidth : 0
                    Accessible.name: modelData.label
                    contentItem: RowLayout {
                        spacing: Theme.spacingS
                        MaterialIcon {
                            name: modelData.icon
                            color: tabs.currentIndex === index ? page.Material.accent : page.Material.foreground
                        }
                        Label {
                            text: modelData.label
                            color: tabs.currentIndex === index ? page.Material.accent : page.Material.foreground
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }

    // The body, inside the window's safe area.
    Item {
        anchors.fill: parent

        NetworkSettingsColumn {
            id: settingsColumn
            anchors.fill: parent
            page: page
            visible: pageState.showSettingsColumn && !desktopSection.active
        }
        // Kept alive with the settings column, so that the conversation keeps its state
        // while the settings are shown.
        Loader {
            id: conversation
            objectName: "conversationPlace"
            anchors.fill: parent
            active: page.consoleLayout && pageState.signedIn && page.conversationScreen !== null
            visible: active && !pageState.showSettingsColumn
            sourceComponent: page.conversationScreen
            onLoaded: {
                item.link = Qt.binding(() => page.link)
                item.section = Qt.binding(() => pageState.conversationSection)
                if (item.openNetworkRequested)
                    item.openNetworkRequested.connect(page.openNetworkAccount)
                if (item.showConversationRequested)
                    item.showConversationRequested.connect(() => { pageState.consoleTab = 0 })
            }
        }
        Loader {
            id: desktopSection
            anchors.fill: parent
            active: !page.consoleLayout && sourceComponent !== null
            visible: active
            sourceComponent: pageState.section === 0 ? page.assistantSettings
                             : pageState.section === 5 ? page.appearanceGallery : null
        }
    }

    footer: Item {
        implicitHeight: visible ? 56 : 0
        visible: pageState.showBottomBar

        Rectangle {
            anchors.fill: parent
            color: Theme.role(page.ApplicationWindow.window, "surfaceContainer", page.Material.background)
        }
        RowLayout {
            anchors.fill: parent
            spacing: 0
            Repeater {
                model: [
                    { "label": "Разговор", "icon": "chat_bubble_outline", "selected": "chat_bubble" },
                    { "label": "Чаты", "icon": "forum", "selected": "forum" },
                    { "label": "Настройки", "icon": "settings", "selected": "settings" },
                    { "label": "Файлы", "icon": "swap_horiz", "selected": "swap_horiz" }
                ]
                delegate: AbstractButton {
                    id: destination
                    required property var modelData
                    required property int index
                    readonly property bool chosen: pageState.consoleTab === index
                    objectName: "consoleTab-" + index
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    // Equal shares, whichever destination shows its label.
                    Layout.preferredWidth: 1
                    text: modelData.label
                    Accessible.name: modelData.label
                    Accessible.role: Accessible.PageTab
                    Accessible.selected: chosen
                    onClicked: pageState.consoleTab = index
                    contentItem: ColumnLayout {
                        spacing: 2
                        Rectangle {
                            Layout.alignment: Qt.AlignHCenter
                            implicitWidth: 56
                            implicitHeight: 28
                            radius: 14
                            color: destination.chosen
                                   ? Theme.role(page.ApplicationWindow.window, "secondaryContainer", "#E8DEF8")
                                   : "transparent"
                            MaterialIcon {
                                anchors.centerIn: parent
                                name: destination.chosen ? destination.modelData.selected : destination.modelData.icon
                                size: 24
                            }
                        }
                        Label {
                            Layout.alignment: Qt.AlignHCenter
                            visible: destination.chosen
                            text: destination.modelData.label
                            font.pixelSize: Theme.fontSmall
                            font.weight: Font.Medium
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }

    QuestionDialog {
        id: leaveDialog
        objectName: "leaveDialog"
        property bool switching: false
        onAnswered: pageState.leaveAccount(leaveDialog.switching)
    }
}
