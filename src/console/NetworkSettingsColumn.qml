import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// The network page's settings column: its blocks in their order, each shown by the page
// state's rules. Cards that other screens bring come in through the page's places and are
// left out while a place is empty.
ScrollArea {
    id: column

    required property var page
    readonly property NetworkPageState pageState: page.pageModel
    readonly property color mutedColour: Theme.skinColor(column.ApplicationWindow.window, Theme.muted)
    // The account block, for the page's account button.
    readonly property Item accountBlock: column.pageState.signedIn ? accountCard : quickSignIn

    // Opened to sign in, the form stands at the top of the view, however the cards above it
    // grow or go as they fill in, until the person moves the view themselves; the column
    // then reaches far enough below the form for it to stand there. Only the person's own
    // moves end this: the view's own corrections to its bounds move it as well.
    property bool followsForm: false
    readonly property real formTop: content.y + accountAndDevice.y + signInForm.y - Theme.spacingM
    function pinForm() {
        if (column.followsForm)
            column.contentY = Math.max(0, Math.min(column.formTop, column.contentHeight - column.height))
    }
    onFormTopChanged: pinForm()
    onHeightChanged: pinForm()
    onContentHeightChanged: pinForm()
    // A drag, a flick or the wheel.
    onMovementStarted: followsForm = false
    // The page may start after its column is made: the column follows the state's word.
    readonly property bool signInFirst: pageState.signInFirst
    onSignInFirstChanged: {
        followsForm = signInFirst
        pinForm()
    }
    Component.onCompleted: {
        followsForm = signInFirst
        pinForm()
    }

    function showAccount() {
        column.followsForm = false
        const block = column.accountBlock
        if (!block)
            return
        const target = Math.max(0, Math.min(block.mapToItem(content, 0, 0).y - 20, column.contentHeight - column.height))
        scroll.to = target
        scroll.restart()
    }

    contentWidth: width
    contentHeight: Math.max(content.implicitHeight + 40, signInFirst ? formTop + height : 0)
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {
        onPressedChanged: if (pressed) column.followsForm = false
    }

    NumberAnimation {
        id: scroll
        target: column
        property: "contentY"
        duration: 200
        easing.type: Easing.OutCubic
    }

    // A block a caller may leave out. Whether it is there is read from `content`, never
    // from the loader's own sourceComponent, which the loader itself writes while loading.
    component Place: Loader {
        property Component content: null
        Layout.fillWidth: true
        sourceComponent: content
        active: content !== null
        visible: active
    }

    ColumnLayout {
        id: content
        x: Math.max(20, (column.width - width) / 2)
        y: 20
        width: Math.min(700, column.width - 40)
        spacing: Theme.spacingL

        // 1. The appearance gallery's entry on the console.
        NetworkListEntry {
            objectName: "appearance-settings-entry"
            Layout.fillWidth: true
            visible: column.pageState.consoleLayout && column.page.appearancePage !== null
            iconName: "palette"
            title: "Варианты оформления"
            subtitle: "20 тем · нажмите, чтобы применить"
            onActivated: column.page.openPage(column.page.appearancePage, {})
        }

        // 2. Desktop updates.
        Place {
            objectName: "updatesCardPlace"
            content: column.page.updatesCard
        }

        // 3. The messaging link.
        Place {
            objectName: "messagingLinkPlace"
            content: column.pageState.showMessagingLink ? column.page.messagingLink : null
        }

        // 4. The network header.
        ColumnLayout {
            Layout.fillWidth: true
            visible: column.pageState.networkView
            spacing: Theme.spacingM

            Label {
                objectName: "networkHeaderTitle"
                Layout.fillWidth: true
                text: column.pageState.headerTitle
                font.pixelSize: 24
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "networkIntroduction"
                Layout.fillWidth: true
                visible: text !== ""
                text: column.pageState.introduction
                wrapMode: Text.Wrap
            }
            Loader {
                objectName: "accountControlsPlace"
                Layout.fillWidth: true
                active: column.pageState.networkView && column.pageState.showAccountControls
                visible: active
                sourceComponent: AccountControls {
                    link: column.page.link
                }
            }
            // A new device id makes a new card.
            Repeater {
                model: column.pageState.networkView && column.pageState.showOwnerRecovery ? ["recover-" + column.pageState.deviceId] : []
                delegate: OwnerRecoveryCard {
                    Layout.fillWidth: true
                    link: column.page.link
                }
            }
        }

        // 5. Project folders.
        ColumnLayout {
            objectName: "projectFolders"
            Layout.fillWidth: true
            visible: !column.pageState.consoleLayout && column.pageState.section === 2
            spacing: Theme.spacingM

            Label {
                Layout.fillWidth: true
                text: "Папки проектов для телефона"
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: "Пульт может выбрать эти папки и проекты внутри них. У каждого проекта отдельный разговор."
                wrapMode: Text.Wrap
            }
            Panel {
                Layout.fillWidth: true
                visible: column.pageState.projectRoots.length === 0
                contentItem: Label {
                    text: "Пока нет опубликованных папок. Добавьте каталог, который хотите видеть на телефоне."
                    wrapMode: Text.Wrap
                }
            }
            Repeater {
                model: column.pageState.projectRoots
                delegate: Panel {
                    required property string modelData
                    Layout.fillWidth: true
                    contentItem: RowLayout {
                        spacing: Theme.spacingM
                        MaterialIcon {
                            name: "folder"
                            size: 24
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            SelectableText {
                                Layout.fillWidth: true
                                text: modelData
                                color: column.Material.foreground
                            }
                            Label {
                                Layout.fillWidth: true
                                text: "Доступен телефону и доверенным устройствам"
                                font.pixelSize: Theme.fontSmall
                                color: column.mutedColour
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
            }
            Flow {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                OutlinedAction {
                    objectName: "addProjectRoot"
                    text: "Добавить каталог проектов"
                    iconName: "create_new_folder"
                    enabled: !column.pageState.busy
                    onPressed: rootDialog.ask()
                }
                OutlinedAction {
                    objectName: "refreshProjectRoots"
                    text: "Обновить папки"
                    iconName: "refresh"
                    enabled: !column.pageState.busy
                    onPressed: column.pageState.refreshFolders()
                }
            }
        }

        // 6. VS Code chats.
        ColumnLayout {
            Layout.fillWidth: true
            visible: column.pageState.section === 3 && !column.pageState.consoleLayout && column.page.vscodeChats !== null
            spacing: Theme.spacingM
            Place {
                objectName: "vscodeChatsPlace"
                content: column.page.vscodeChats
            }
            OutlinedAction {
                objectName: "refreshVscodeChats"
                text: "Обновить чаты VS Code"
                iconName: "refresh"
                enabled: !column.pageState.busy
                onPressed: column.pageState.refreshVscodeChats()
            }
        }

        // 7. Files.
        ColumnLayout {
            objectName: "filesSection"
            Layout.fillWidth: true
            visible: !column.pageState.consoleLayout && column.pageState.section === 4
            spacing: Theme.spacingM

            Loader {
                objectName: "resourcesPanelPlace"
                Layout.fillWidth: true
                active: !column.pageState.consoleLayout && column.pageState.section === 4 && column.pageState.signedIn
                        && column.pageState.trusted
                visible: active
                sourceComponent: DeviceResourcesPanel {
                    link: column.page.link
                }
            }
            Loader {
                Layout.fillWidth: true
                active: !column.pageState.consoleLayout && column.pageState.section === 4 && column.pageState.showFileExchange
                visible: active
                sourceComponent: FileExchangeView {
                    link: column.page.link
                    hostId: column.pageState.deviceId
                    sendEnabled: column.pageState.hostConnected
                }
            }
            Label {
                Layout.fillWidth: true
                visible: !column.pageState.showFileExchange
                text: "Войдите и подтвердите компьютер в разделе «Устройства», чтобы обмениваться файлами."
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "fileErrorLine"
                Layout.fillWidth: true
                visible: column.pageState.fileError !== ""
                text: column.pageState.fileError
                color: Theme.role(column.ApplicationWindow.window, "error", "#B3261E")
                wrapMode: Text.Wrap
            }
        }

        // 8. The account and device block.
        ColumnLayout {
            id: accountAndDevice
            Layout.fillWidth: true
            visible: column.pageState.networkView
            spacing: Theme.spacingL

            IdentityLoginCard {
                id: quickSignIn
                objectName: "quickSignIn"
                Layout.fillWidth: true
                visible: !column.pageState.signedIn
                link: column.page.link
            }
            NetworkAccountCard {
                id: accountCard
                Layout.fillWidth: true
                visible: column.pageState.signedIn
                pageState: column.pageState
                onLeaveRequested: switching => column.page.askLeave(switching)
            }
            Loader {
                Layout.fillWidth: true
                active: column.pageState.networkView && column.pageState.signedIn
                visible: active
                sourceComponent: IdentityLoginCard {
                    objectName: "signInMethods"
                    link: column.page.link
                }
            }
            NetworkListEntry {
                objectName: "myNetworkEntry"
                Layout.fillWidth: true
                visible: column.pageState.signedIn && column.pageState.consoleLayout
                iconName: "hub"
                title: "Моя сеть"
                subtitle: "Устройства, подключения и права доступа"
                onActivated: column.page.openPage(devicesPage, {"link": column.page.link})
            }
            // The device panel runs its changes through the page's runner.
            Loader {
                objectName: "devicesPanelPlace"
                Layout.fillWidth: true
                active: column.pageState.networkView && column.pageState.signedIn && !column.pageState.consoleLayout
                visible: active
                sourceComponent: NetworkDevicesPanel {
                    link: column.page.link
                    runner: column.pageState
                    onAccessPageRequested: column.page.openPage(accessPage, {"link": column.page.link})
                }
            }
            Loader {
                Layout.fillWidth: true
                active: column.pageState.networkView && column.pageState.showPairingCard
                visible: active
                sourceComponent: DevicePairingCard {
                    link: column.page.link
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: column.pageState.signedIn
                spacing: Theme.spacingS

                Label {
                    objectName: "hostLine"
                    Layout.fillWidth: true
                    visible: !column.pageState.consoleLayout
                    text: column.pageState.hostLine
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: Theme.spacingS
                    FilledButton {
                        objectName: "hostToggle"
                        visible: !column.pageState.consoleLayout
                        text: column.pageState.hostToggleLabel
                        enabled: !column.pageState.busy
                        onClicked: column.pageState.toggleHost()
                    }
                    OutlinedAction {
                        objectName: "refreshDevices"
                        text: "Обновить устройства"
                        iconName: "refresh"
                        enabled: !column.pageState.busy
                        onPressed: column.pageState.refreshDevices()
                    }
                }
                SelectableText {
                    Layout.fillWidth: true
                    text: "Сервер: " + column.pageState.baseText
                    color: column.Material.foreground
                }
                Label {
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: column.pageState.linkStatus
                    color: column.mutedColour
                    wrapMode: Text.Wrap
                }
            }
            NetworkSignInForm {
                id: signInForm
                objectName: "signInForm"
                Layout.fillWidth: true
                visible: !column.pageState.signedIn
                pageState: column.pageState
            }
        }

        // 9. The status line.
        SelectableText {
            objectName: "networkStatusLine"
            Layout.fillWidth: true
            Layout.topMargin: 18 - Theme.spacingL
            visible: text !== ""
            text: column.pageState.statusLine
            color: Material.color(Material.DeepOrange)
        }

        // 10 and 11.
        ExpandableEntry {
            objectName: "privacyNote"
            Layout.fillWidth: true
            Layout.topMargin: 22 - Theme.spacingL
            visible: column.pageState.networkView
            title: "О подключении и приватности"
            Label {
                Layout.fillWidth: true
                text: column.pageState.privacyText
                wrapMode: Text.Wrap
            }
        }
    }

    Component {
        id: devicesPage
        NetworkDevicesPage {}
    }
    Component {
        id: accessPage
        LocalDeviceAccessPage {}
    }

    QuestionDialog {
        id: rootDialog
        objectName: "projectRootDialog"
        title: "Каталог проектов на компьютере"
        fieldLabel: "Полный путь к каталогу с проектами"
        confirmText: "Добавить"
        onAnswered: answer => column.pageState.addRoot(answer)
    }
}
