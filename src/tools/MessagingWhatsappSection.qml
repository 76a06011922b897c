import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// The WhatsApp connection by QR code; it stays when the account is connected, so the
// button can connect again.
ColumnLayout {
    id: section

    property MessagingSettingsModel model

    spacing: Theme.spacingS

    Label {
        Layout.fillWidth: true
        text: "Экспериментальное подключение WhatsApp Web, неофициальный адаптер. Используется отдельная сессия, не данные вашего браузера."
        wrapMode: Text.Wrap
    }
    ActionButton {
        text: "Подключить WhatsApp по QR"
        iconName: "qr_code_2"
        enabled: !section.model.busy
        onPressed: section.model.connectWhatsapp()
    }
    MessagingQr {
        visible: section.model.hasQr
        image: section.model.qrImage
    }
}
