import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// "Отправить документ или сообщение": a draft by hand to a listed recipient, with a file
// handed to the service first. The service decides when it goes out; the outbox shows it.
ColumnLayout {
    id: section

    property MessagingSettingsModel model

    spacing: Theme.spacingS

    SectionTitle {
        Layout.fillWidth: true
        title: "Отправить документ или сообщение"
    }
    Label {
        visible: section.model.recipients.length > 0
        text: "Получатель"
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(section.ApplicationWindow.window, Theme.muted)
    }
    ComboBox {
        objectName: "sendRecipient"
        Layout.fillWidth: true
        visible: section.model.recipients.length > 0
        model: section.model.recipients
        textRole: "choice"
        currentIndex: section.model.selectedIndex
        displayText: currentIndex < 0 ? "" : currentText
        enabled: !section.model.busy
        Accessible.name: "Получатель"
        onActivated: index => {
            section.model.selectRecipient(index)
            currentIndex = Qt.binding(() => section.model.selectedIndex)
        }
    }
    ServiceField {
        objectName: "sendMessage"
        Layout.fillWidth: true
        label: "Сообщение или подпись к файлу"
        text: section.model.message
        enabled: !section.model.busy
        onEdited: text => section.model.message = text
    }
    RowLayout {
        Layout.fillWidth: true
        visible: section.model.hasAttachment
        spacing: Theme.spacingS
        MaterialIcon {
            name: "description"
        }
        Label {
            Layout.fillWidth: true
            text: section.model.attachmentName
            elide: Text.ElideMiddle
        }
        IconButton {
            iconName: "close"
            hint: "Убрать файл"
            enabled: !section.model.busy
            onClicked: section.model.dropAttachment()
        }
    }
    Flow {
        Layout.fillWidth: true
        ActionButton {
            text: "Выбрать файл"
            iconName: "attach_file"
            enabled: !section.model.busy
            onPressed: section.model.chooseFile()
        }
        ActionButton {
            text: "Подготовить отправку"
            iconName: "outgoing_mail"
            enabled: section.model.canSend
            onPressed: section.model.prepareSend()
        }
    }
}
