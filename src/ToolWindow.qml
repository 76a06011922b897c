import QtQuick
import QtQuick.Controls.Material
import Tessary.Studio

// The single window of the document workbench or the messaging console. Until their
// screens fill it, it names the folder it works on.
AppearanceApp {
    id: window
    objectName: mode === "documents" ? "documentWorkbench" : "messagingSettings"

    property string mode
    property string directory

    title: "Тессари"
    baseTheme: Theme.material3(mode === "documents" ? Theme.courseFont : "")

    Panel {
        anchors.centerIn: parent
        width: Math.min(640, parent.width - 48)
        fill: Theme.paper
        padding: 28
        contentItem: SectionTitle {
            title: window.mode === "documents" ? "Документы" : "Сообщения"
            subtitle: "Папка: " + window.directory
        }
    }
}
