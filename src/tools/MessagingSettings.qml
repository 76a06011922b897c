import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// "Мессенджеры и разрешения": the messaging console for the messaging folder, the whole
// window of "--messaging-settings" or a page pushed by its link.
ServicePage {
    id: page
    objectName: "messagingSettings"

    property string folder
    readonly property MessagingSettingsModel model: messaging

    title: "Мессенджеры и разрешения"
    busy: messaging.busy
    barTools: [
        DesktopVersionLabel {}
    ]

    MessagingSettingsModel {
        id: messaging
        folder: page.folder
    }
    Component.onCompleted: messaging.open()
    Component.onDestruction: messaging.close()

    Label {
        Layout.fillWidth: true
        text: "Личные аккаунты подключаются на этом компьютере. Вход и права не зависят от Codex."
        wrapMode: Text.Wrap
    }
    ServiceErrorLine {
        id: errorLine
        objectName: "messagingError"
        text: messaging.errorText
        onTextChanged: if (text !== "") page.bringIntoView(errorLine)
    }
    SelectableText {
        objectName: "messagingInstallHint"
        Layout.fillWidth: true
        visible: text !== ""
        text: messaging.installHint
        color: page.Material.foreground
    }
    Flow {
        Layout.fillWidth: true
        ActionButton {
            text: "Запустить службу"
            iconName: "play_arrow"
            enabled: !messaging.busy
            onPressed: messaging.startService()
        }
        ActionButton {
            text: "Обновить состояние"
            iconName: "refresh"
            enabled: !messaging.busy
            onPressed: messaging.refreshNow()
        }
    }
    SegmentedButton {
        objectName: "messagingProvider"
        Layout.fillWidth: true
        Layout.maximumWidth: 420
        segments: ["Telegram", "WhatsApp"]
        currentIndex: messaging.provider === "whatsapp" ? 1 : 0
        enabled: !messaging.busy
        onActivated: index => {
            messaging.selectProvider(index === 1 ? "whatsapp" : "telegram")
            currentIndex = Qt.binding(() => messaging.provider === "whatsapp" ? 1 : 0)
        }
    }
    Label {
        objectName: "messagingStatus"
        Layout.fillWidth: true
        text: messaging.statusLine
        font.weight: Font.Medium
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    MessagingTelegramSection {
        Layout.fillWidth: true
        visible: messaging.telegramSection
        model: messaging
    }
    MessagingWhatsappSection {
        Layout.fillWidth: true
        visible: messaging.whatsappSection
        model: messaging
    }
    MenuSeparator { Layout.fillWidth: true }
    MessagingPermissionSection {
        Layout.fillWidth: true
        model: messaging
    }
    MenuSeparator { Layout.fillWidth: true }
    MessagingSendSection {
        Layout.fillWidth: true
        model: messaging
    }
    MenuSeparator { Layout.fillWidth: true }
    MessagingOutbox {
        Layout.fillWidth: true
        model: messaging
    }

    MessagingContactDialog {
        model: messaging
    }
}
