import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// "Разрешения на 7 дней": what the agent may do with the selected account, the recipient
// list, for Telegram the chat search, and the buttons that save, revoke or sign out.
ColumnLayout {
    id: section

    property MessagingSettingsModel model
    readonly property bool telegram: model.provider === "telegram"
    readonly property color muted: Theme.skinColor(section.ApplicationWindow.window, Theme.muted)

    spacing: Theme.spacingS

    SectionTitle {
        Layout.fillWidth: true
        title: "Разрешения на 7 дней"
    }
    MessagingPermissionToggle {
        Layout.fillWidth: true
        model: section.model
        key: "contacts_read"
        text: "Искать в моих контактах"
    }
    MessagingPermissionToggle {
        Layout.fillWidth: true
        model: section.model
        key: "send_text"
        text: "Отправлять текст"
    }
    MessagingPermissionToggle {
        Layout.fillWidth: true
        model: section.model
        key: "send_file"
        text: "Отправлять выбранные файлы"
    }
    MessagingPermissionToggle {
        Layout.fillWidth: true
        visible: section.telegram
        model: section.model
        key: "history_read"
        text: "Читать историю выбранных чатов"
        line: "Только чаты из списка получателей ниже. «Любой получатель» не расширяет чтение."
    }
    MessagingPermissionToggle {
        Layout.fillWidth: true
        visible: section.telegram
        model: section.model
        key: "download_files"
        text: "Скачивать вложения из выбранных чатов"
        line: "До 25 МиБ. Также разрешите чтение истории. Облачные чаты Telegram, без секретных чатов телефона."
    }
    MessagingPermissionToggle {
        Layout.fillWidth: true
        model: section.model
        key: "allow_any_recipient"
        asSwitch: true
        needsAccount: true
        text: "Разрешить отправку любому получателю"
        line: "Можно указать любой номер или контакт без добавления в список. Права на текст, файлы и подтверждение действуют отдельно."
    }
    MessagingPermissionToggle {
        Layout.fillWidth: true
        model: section.model
        key: "require_confirmation"
        text: "Подтверждать каждую отправку в этом окне"
        line: "Если выключено, агент сможет отправлять разрешённым получателям автоматически."
    }

    ServiceField {
        objectName: "recipientQuery"
        Layout.fillWidth: true
        label: section.model.recipientLabel
        text: section.model.recipientQuery
        enabled: !section.model.busy
        onEdited: text => section.model.recipientQuery = text
        onAccepted: if (!section.model.busy) section.model.resolveRecipient()
    }
    Flow {
        Layout.fillWidth: true
        ActionButton {
            text: "Проверить получателя"
            iconName: "person_search"
            enabled: !section.model.busy
            onPressed: section.model.resolveRecipient()
        }
        ActionButton {
            text: "Поиск по контактам"
            iconName: "contacts"
            enabled: !section.model.busy
            onPressed: section.model.findContacts()
        }
    }
    Repeater {
        model: section.model.recipients
        delegate: RowLayout {
            id: recipient
            required property var modelData
            required property int index
            Layout.fillWidth: true
            spacing: Theme.spacingS
            MaterialIcon {
                name: "person"
                color: section.muted
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    Layout.fillWidth: true
                    text: recipient.modelData.title
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: recipient.modelData.id
                    font.pixelSize: Theme.fontSmall
                    color: section.muted
                    wrapMode: Text.WrapAnywhere
                }
            }
            IconButton {
                iconName: "close"
                hint: "Убрать получателя"
                enabled: !section.model.busy
                Accessible.description: recipient.modelData.title
                onClicked: section.model.removeRecipient(recipient.index)
            }
        }
    }

    MessagingHistoryBlock {
        Layout.fillWidth: true
        visible: section.telegram
        model: section.model
    }

    Flow {
        Layout.fillWidth: true
        ActionButton {
            text: "Сохранить разрешения"
            iconName: "save"
            enabled: !section.model.busy && section.model.hasAccount
            onPressed: section.model.savePermissions()
        }
        ActionButton {
            text: "Отозвать все права"
            iconName: "block"
            enabled: !section.model.busy && section.model.hasAccount
            onPressed: section.model.revoke()
        }
        ActionButton {
            text: "Выйти из аккаунта"
            iconName: "logout"
            enabled: !section.model.busy
            onPressed: section.model.signOut()
        }
    }
}
