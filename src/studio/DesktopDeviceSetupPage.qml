import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The device-setup wizard over DesktopDeviceSetup: (1) the network account and this
// computer's admission, (2) what other devices may do here, (3) the agent and the AI
// account. Which content shows follows the model's page. The account page and the local
// resource settings card belong to the network screens; the window gives them as
// `accountPage` (pushed on this page's stack with {"link", "initialSection"}) and
// `permissionsCard` (made with {"link"}). Without an account page its buttons are absent.
Page {
    id: wizard
    objectName: "device-setup"

    required property DesktopDeviceSetup setup
    property Component accountPage: null
    property Component permissionsCard: null

    readonly property bool accountOffered: accountPage !== null

    title: setup.title

    // Back from the account page: the wizard is shown again.
    StackView.onActivated: setup.accountPageClosed()

    Connections {
        target: wizard.setup
        function onAccountPageRequested(section) {
            const stack = wizard.StackView.view
            if (!stack || !wizard.accountPage) {
                wizard.setup.accountPageClosed()
                return
            }
            stack.push(wizard.accountPage, { "link": wizard.setup.network, "initialSection": section })
        }
    }

    header: ToolBar {
        contentHeight: 48
        Accessible.name: wizard.title
        background: Rectangle {
            color: Theme.skinColor(wizard.ApplicationWindow.window, Theme.white)
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingS
            anchors.rightMargin: Theme.spacingM
            spacing: Theme.spacingS
            IconButton {
                visible: wizard.setup.page === 3
                hint: "Назад к разрешениям"
                iconName: "arrow_back"
                onClicked: wizard.setup.backToPermissions()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                text: wizard.title
                font.pixelSize: Theme.fontLarge
                font.weight: Font.Bold
                elide: Text.ElideRight
            }
            DesktopVersionLabel {}
        }
    }

    background: Rectangle {
        color: Theme.skinColor(wizard.ApplicationWindow.window, Theme.paper)
    }

    ScrollArea {
        id: scroller
        anchors.fill: parent
        visible: wizard.setup.page !== 3
        contentHeight: column.implicitHeight + 2 * Theme.spacingXl
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 2 * Theme.spacingXl, 760)
            x: (scroller.width - width) / 2
            y: Theme.spacingXl
            spacing: Theme.spacingL

            // Page 1: the account and the device.
            ColumnLayout {
                objectName: "setup-account"
                Layout.fillWidth: true
                visible: wizard.setup.page === 1
                spacing: Theme.spacingL
                Label {
                    Layout.fillWidth: true
                    text: "Ваша сеть VELMIRAN"
                    font.pixelSize: 24
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: "Войдите или зарегистрируйтесь. Сеть создаётся для вашего аккаунта. Если она уже есть — этот компьютер присоединится к ней после защищённого подтверждения."
                    lineHeight: 1.4
                    wrapMode: Text.Wrap
                }
                Panel {
                    Layout.fillWidth: true
                    contentItem: RowLayout {
                        spacing: Theme.spacingM
                        MaterialIcon {
                            name: Theme.icon(wizard.setup.statusIcon)
                            size: 28
                            color: Theme.paletteRole(wizard.ApplicationWindow.window, "accent")
                        }
                        Label {
                            Layout.fillWidth: true
                            text: wizard.setup.statusText
                            font.weight: Font.DemiBold
                            wrapMode: Text.Wrap
                        }
                    }
                }
                Label {
                    objectName: "setup-reason"
                    Layout.fillWidth: true
                    visible: wizard.setup.page === 1 && text !== ""
                    text: wizard.setup.reason
                    color: Theme.role(wizard.ApplicationWindow.window, "error", "#B3261E")
                    wrapMode: Text.Wrap
                }
                FilledButton {
                    visible: wizard.setup.showSignIn && wizard.accountOffered
                    text: "Войти или создать аккаунт"
                    iconName: "login"
                    enabled: !wizard.setup.busy
                    onClicked: wizard.setup.openAccount()
                }
                FilledButton {
                    visible: wizard.setup.showContinue
                    text: "Продолжить к разрешениям"
                    iconName: "arrow_forward"
                    onClicked: wizard.setup.continueToPermissions()
                }
                FlatTextButton {
                    visible: wizard.accountOffered
                    text: "Аккаунт и подключение устройства"
                    iconName: "manage_accounts"
                    enabled: !wizard.setup.busy
                    onClicked: wizard.setup.openAccount()
                }
            }

            // Page 2: what other devices may do on this computer.
            ColumnLayout {
                objectName: "setup-permissions"
                Layout.fillWidth: true
                visible: wizard.setup.page === 2
                spacing: Theme.spacingL
                Label {
                    Layout.fillWidth: true
                    text: "Вы решаете, что доступно другим устройствам. AI-доступ не заменяет разрешение на папки, микрофон или мессенджеры."
                    lineHeight: 1.4
                    wrapMode: Text.Wrap
                }
                Loader {
                    Layout.fillWidth: true
                    active: wizard.setup.page === 2 && wizard.permissionsCard !== null
                    sourceComponent: wizard.permissionsCard
                    onLoaded: item.link = wizard.setup.network
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: Theme.spacingS
                    FilledButton {
                        text: "Продолжить к AI"
                        iconName: "arrow_forward"
                        onClicked: wizard.setup.continueToAi()
                    }
                    FlatTextButton {
                        height: 48
                        text: "Назад к аккаунту"
                        iconName: "arrow_back"
                        onClicked: wizard.setup.backToAccount()
                    }
                }
            }

            Label {
                Layout.fillWidth: true
                visible: wizard.setup.error !== ""
                text: wizard.setup.error
                color: Theme.role(wizard.ApplicationWindow.window, "error", "#B3261E")
                wrapMode: Text.Wrap
            }
        }
    }

    // Page 3: the agent and the AI account.
    Loader {
        anchors.fill: parent
        active: wizard.setup.page === 3
        sourceComponent: DesktopActivationView {
            activation: wizard.setup.activation
        }
    }
}
