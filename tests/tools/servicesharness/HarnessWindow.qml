import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// A page with the two links, as the assistant settings page will hold them; each opens
// its screen over the page and leads back.
AppearanceApp {
    id: window

    property string dataDirectory

    title: "Службы этого компьютера"
    baseTheme: Theme.designTheme

    StackView {
        anchors.fill: parent
        initialItem: Page {
            title: window.title
            ColumnLayout {
                width: Math.min(700, parent.width - 48)
                x: (parent.width - width) / 2
                y: Theme.spacingXl
                spacing: Theme.spacingM
                SectionTitle {
                    Layout.fillWidth: true
                    title: window.title
                }
                BrowserSettingsLink {
                    folder: window.dataDirectory + "/browser"
                }
                MessagingSettingsLink {
                    folder: window.dataDirectory + "/messaging"
                }
            }
        }
    }
}
