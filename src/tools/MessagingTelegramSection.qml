import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// The Telegram connection: by QR code (with the application's parameters entered once),
// or by a login code sent to the phone number.
ColumnLayout {
    id: section

    property MessagingSettingsModel model
    readonly property color muted: Theme.skinColor(section.ApplicationWindow.window, Theme.muted)

    spacing: Theme.spacingS

    Label {
        Layout.fillWidth: true
        text: "Вход по QR-коду"
        font.pixelSize: Theme.fontLarge + 2
        font.weight: Font.Bold
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Repeater {
        model: ["1. Один раз настройте Telegram-приложение ниже.",
                "2. Нажмите «Подключить Telegram по QR».",
                "3. На телефоне: Telegram → Настройки → Устройства → Подключить устройство."]
        delegate: Label {
            required property string modelData
            Layout.fillWidth: true
            text: modelData
            wrapMode: Text.Wrap
        }
    }
    Label {
        Layout.fillWidth: true
        visible: section.model.appMissing
        text: "QR пока недоступен: не заданы API ID и API hash приложения. Введите их локально ниже."
        color: Theme.skinColor(section.ApplicationWindow.window, Theme.orange)
        font.weight: Font.Medium
        wrapMode: Text.Wrap
    }
    CollapsibleSection {
        objectName: "telegramAppStep"
        Layout.fillWidth: true
        title: "Шаг 1 · Параметры Telegram-приложения"
        expanded: section.model.appMissing

        ServiceField {
            Layout.fillWidth: true
            label: "API ID приложения"
            text: section.model.apiId
            enabled: !section.model.busy
            onEdited: text => section.model.apiId = text
        }
        ServiceField {
            Layout.fillWidth: true
            label: "API hash"
            secret: true
            text: section.model.apiHash
            enabled: !section.model.busy
            onEdited: text => section.model.apiHash = text
        }
        Label {
            Layout.fillWidth: true
            text: "Параметры своего приложения берутся на https://my.telegram.org (раздел API development tools). Они вводятся только здесь, не в чате."
            color: section.muted
            wrapMode: Text.Wrap
        }
    }
    Flow {
        Layout.fillWidth: true
        ActionButton {
            text: "Подключить Telegram по QR"
            iconName: "qr_code_2"
            enabled: !section.model.busy
            onPressed: section.model.connectTelegram()
        }
        ActionButton {
            visible: section.model.qrRenewable
            text: "Обновить QR-код"
            iconName: "autorenew"
            enabled: !section.model.busy
            onPressed: section.model.renewQr()
        }
    }
    MessagingQr {
        visible: section.model.hasQr
        image: section.model.qrImage
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: Theme.spacingS
        text: "Вход по номеру — запасной вариант"
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }
    ServiceField {
        Layout.fillWidth: true
        label: "Номер телефона с кодом страны"
        text: section.model.phone
        enabled: !section.model.busy
        onEdited: text => section.model.phone = text
    }
    ActionButton {
        text: "Получить код входа"
        iconName: "sms"
        enabled: !section.model.busy
        onPressed: section.model.requestCode()
    }
    ServiceField {
        objectName: "telegramLoginCode"
        Layout.fillWidth: true
        label: "Код входа"
        secret: true
        text: section.model.loginCode
        enabled: !section.model.busy
        onEdited: text => section.model.loginCode = text
    }
    ServiceField {
        Layout.fillWidth: true
        label: "Пароль двухэтапной проверки, если включён"
        secret: true
        text: section.model.password
        enabled: !section.model.busy
        onEdited: text => section.model.password = text
        onAccepted: if (!section.model.busy) section.model.finishLogin()
    }
    ActionButton {
        text: "Завершить вход"
        iconName: "login"
        enabled: !section.model.busy
        onPressed: section.model.finishLogin()
    }
}
