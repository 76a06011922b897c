import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// "Найти документ в Telegram": a search in one listed chat under the saved right to read
// it, and a download of a found message's file under the saved right to download.
ColumnLayout {
    id: block

    property MessagingSettingsModel model
    readonly property color muted: Theme.skinColor(block.ApplicationWindow.window, Theme.muted)

    spacing: Theme.spacingS

    MenuSeparator { Layout.fillWidth: true }
    SectionTitle {
        Layout.fillWidth: true
        title: "Найти документ в Telegram"
        subtitle: "Выберите получателя из списка ниже, сохраните права чтения, затем найдите сообщение. Доступны облачные чаты подключённого аккаунта, даже если вы общались в них с телефона."
    }
    Label {
        text: "Чат для поиска"
        font.pixelSize: Theme.fontSmall
        color: block.muted
    }
    ComboBox {
        objectName: "historyChat"
        Layout.fillWidth: true
        model: block.model.recipients
        textRole: "title"
        currentIndex: block.model.selectedIndex
        displayText: currentIndex < 0 ? "" : currentText
        enabled: !block.model.busy
        Accessible.name: "Чат для поиска"
        onActivated: index => {
            block.model.chooseHistoryRecipient(index)
            currentIndex = Qt.binding(() => block.model.selectedIndex)
        }
    }
    ServiceField {
        Layout.fillWidth: true
        label: "Поиск в чате, например счёт"
        text: block.model.historyQuery
        enabled: !block.model.busy
        onEdited: text => block.model.historyQuery = text
        onAccepted: block.model.searchHistory()
    }
    ActionButton {
        text: "Найти сообщения и вложения"
        iconName: "search"
        enabled: block.model.canSearchHistory
        onPressed: block.model.searchHistory()
    }
    Repeater {
        model: block.model.history
        delegate: RowLayout {
            id: found
            required property var modelData
            required property int index
            Layout.fillWidth: true
            spacing: Theme.spacingS
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    Layout.fillWidth: true
                    text: found.modelData.title
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: found.modelData.detail
                    font.pixelSize: Theme.fontSmall
                    color: block.muted
                    wrapMode: Text.Wrap
                }
            }
            IconButton {
                visible: found.modelData.file
                iconName: "download"
                hint: "Скачать в тессари"
                enabled: block.model.canDownload
                Accessible.description: found.modelData.title
                onClicked: block.model.download(found.index)
            }
        }
    }
    Label {
        Layout.fillWidth: true
        visible: text !== ""
        text: block.model.downloadNotice
        wrapMode: Text.Wrap
    }
    MenuSeparator { Layout.fillWidth: true }
}
