import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// Signed in, but not yet trusted in the network: why nothing else shows, and which of the
// account's trusted devices can confirm this one.
ScrollView {
    id: view
    objectName: "phone-untrusted"

    property PhoneScreen screen: null
    // "Открыть «Моя сеть»": the network page's account block.
    signal openNetworkRequested
    readonly property color mutedColour: Theme.skinColor(view.ApplicationWindow.window, Theme.muted)

    contentWidth: availableWidth

    ColumnLayout {
        width: Math.min(view.availableWidth - 2 * Theme.spacingXl, 640)
        x: (view.availableWidth - width) / 2
        spacing: Theme.spacingM

        Item {
            Layout.preferredHeight: Theme.spacingXl
        }
        MaterialIcon {
            name: "verified_user"
            size: 40
            color: Theme.paletteRole(view.ApplicationWindow.window, "accent")
        }
        Label {
            Layout.fillWidth: true
            text: "Устройство ещё не подтверждено"
            font.pixelSize: Theme.fontTitle
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: view.screen ? view.screen.signedInLine : ""
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: view.screen && view.screen.approvers.length > 0
                  ? "В аккаунте уже зарегистрированы доверенные устройства. Подключение нужно подтвердить через ранее настроенное устройство:"
                  : "В этой сети не найдено доступного подтверждающего устройства. Автоматическое восстановление владельца пока не реализовано."
            wrapMode: Text.Wrap
        }
        Repeater {
            model: view.screen ? view.screen.approvers : []
            delegate: RowLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: Theme.spacingM
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.name
                Accessible.description: modelData.presence
                MaterialIcon {
                    name: modelData.phone ? "smartphone" : "computer"
                    size: 24
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Label {
                        Layout.fillWidth: true
                        text: modelData.name
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                    }
                    Label {
                        Layout.fillWidth: true
                        text: modelData.presence
                        font.pixelSize: Theme.fontSmall
                        color: view.mutedColour
                    }
                }
            }
        }
        Label {
            Layout.fillWidth: true
            text: "Если старые устройства недоступны, повторное сканирование QR и повторный вход это не исправят. Для такого случая ещё нужен безопасный сценарий восстановления сети."
            wrapMode: Text.Wrap
            color: view.mutedColour
        }
        ActionButton {
            objectName: "open-my-network"
            text: "Открыть «Моя сеть»"
            iconName: "hub"
            onPressed: view.openNetworkRequested()
        }
    }
}
