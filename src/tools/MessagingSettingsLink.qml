import QtQuick
import Tessary.Tools

// "Telegram и WhatsApp": opens the messaging console for the messaging folder as a new
// page; going back closes it.
ServiceLink {
    id: link
    objectName: "messagingSettingsLink"

    // The data directory's "messaging" folder.
    property string folder

    iconName: "send"
    title: "Telegram и WhatsApp"
    subtitle: "Подключение аккаунтов, получатели и разрешения этого компьютера"
    page: Component {
        MessagingSettings {}
    }
    pageProperties: ({ "folder": link.folder })
}
