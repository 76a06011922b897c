import QtQuick
import QtQuick.Controls
import Tessary.Studio
import Tessary.Tools

// The window of "--messaging-settings": the messaging console alone, for the data
// directory's "messaging" folder, in the chosen palette.
AppearanceApp {
    id: window
    objectName: "messagingSettings"

    property string directory

    title: "Тессари"
    baseTheme: Theme.designTheme
    minimumWidth: 420
    minimumHeight: 360

    MessagingSettings {
        anchors.fill: parent
        folder: window.directory
    }
}
