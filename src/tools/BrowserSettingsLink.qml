import QtQuick
import Tessary.Tools

// "Отдельный браузер": opens the separate browser's screen for the browser folder as a new
// page.
ServiceLink {
    id: link
    objectName: "browserSettingsLink"

    // The data directory's "browser" folder.
    property string folder

    iconName: "language"
    title: "Отдельный браузер"
    subtitle: "Разрешённые сайты, вкладки и чтение страниц"
    page: Component {
        BrowserSettings {}
    }
    pageProperties: ({ "folder": link.folder })
}
