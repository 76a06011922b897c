import QtQuick
import QtQuick.Controls.Material
import Tessary.Studio

// The remote console's window; the network page fills it. Until then it names the
// relay it will work through.
AppearanceApp {
    id: window
    objectName: "console"

    property string relayEndpoint

    title: "Велмиран Пульт"
    baseTheme: Theme.material3(Theme.courseFont, "#183D3B")

    Panel {
        anchors.centerIn: parent
        width: Math.min(640, parent.width - 48)
        fill: Theme.paper
        padding: 28
        contentItem: SectionTitle {
            title: "Велмиран Пульт"
            subtitle: window.relayEndpoint !== "" ? "Сервер сети: " + window.relayEndpoint : "Сервер сети не задан."
        }
    }
}
