import QtQuick
import QtQuick.Controls.Material
import Tessary.Studio

// The single window of the document workbench or the messaging console.
AppearanceApp {
    id: window
    objectName: mode === "documents" ? "documentWorkbench" : "messagingSettings"

    property string mode
    property string directory

    title: "Тессари"
    baseTheme: Theme.material3(mode === "documents" ? Theme.courseFont : "")
}
