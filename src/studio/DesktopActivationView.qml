import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The wizard's third step over DesktopActivation: start the built-in agent, sign in to the
// person's AI account, then open the first conversation.
Page {
    id: view
    objectName: "desktop-activation"

    required property DesktopActivation activation

    title: "Подключение помощника"
    background: null

    header: ToolBar {
        contentHeight: 44
        Accessible.name: view.title
        background: Rectangle {
            color: Theme.skinColor(view.ApplicationWindow.window, Theme.paleGreen)
        }
        Label {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingL
            text: view.title
            font.pixelSize: Theme.fontLarge
            font.weight: Font.DemiBold
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }

    ScrollArea {
        id: scroller
        anchors.fill: parent
        contentHeight: column.implicitHeight + 2 * Theme.spacingXl
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 2 * Theme.spacingXl, 720)
            x: (scroller.width - width) / 2
            y: Theme.spacingXl
            spacing: Theme.spacingL

            Label {
                Layout.fillWidth: true
                text: view.activation.heading
                font.pixelSize: 24
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: "VELMIRAN соединяет устройства, а ваш AI выполняет поручения. Его подписка или использование оплачиваются отдельно. Пароль вводится на странице провайдера в браузере."
                lineHeight: 1.4
                wrapMode: Text.Wrap
            }
            Panel {
                Layout.fillWidth: true
                contentItem: RowLayout {
                    spacing: Theme.spacingM
                    MaterialIcon {
                        name: Theme.icon(view.activation.statusIcon)
                        size: 28
                        color: Theme.paletteRole(view.ApplicationWindow.window, "accent")
                    }
                    Label {
                        Layout.fillWidth: true
                        text: view.activation.statusText
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                visible: view.activation.showFailureNote
                text: "Подключение не удалось. Можно повторить попытку. Если компонент отсутствует, нужна полная сборка приложения; установка VS Code не требуется."
                wrapMode: Text.Wrap
            }
            FilledButton {
                visible: view.activation.showConnect
                text: "Подключить помощника"
                iconName: "power"
                enabled: view.activation.connectEnabled
                onClicked: view.activation.connectAgent()
            }
            Flow {
                Layout.fillWidth: true
                visible: view.activation.showSignIn
                spacing: Theme.spacingS
                FilledButton {
                    text: view.activation.signInLabel
                    iconName: "login"
                    enabled: !view.activation.busy
                    onClicked: view.activation.signIn()
                }
                ActionButton {
                    text: "Я вошёл — проверить подключение"
                    iconName: "refresh"
                    enabled: !view.activation.busy
                    onPressed: view.activation.checkAccount()
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: view.activation.showOpen
                spacing: Theme.spacingM
                Label {
                    Layout.fillWidth: true
                    text: "AI подключён. Можно открыть разговор; устройства и разрешения доступны в настройках сети."
                    wrapMode: Text.Wrap
                }
                FilledButton {
                    text: "Открыть разговор"
                    iconName: "forum"
                    enabled: !view.activation.busy
                    onClicked: view.activation.openConversation()
                }
            }
            Label {
                Layout.fillWidth: true
                visible: view.activation.error !== ""
                text: view.activation.error
                color: Theme.role(view.ApplicationWindow.window, "error", "#B3261E")
                wrapMode: Text.Wrap
            }
            CollapsibleSection {
                Layout.fillWidth: true
                title: "Если настройка не завершается"
                SelectableText {
                    Layout.fillWidth: true
                    text: view.activation.troubleText
                }
                Label {
                    Layout.fillWidth: true
                    text: "Чаты и настройки сохраняются. Можно закрыть приложение и вернуться к этому шагу позже."
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
