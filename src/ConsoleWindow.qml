import QtQuick
import QtQuick.Controls.Material
import Tessary.Studio

// The remote console's window; the network page fills it.
AppearanceApp {
    id: window
    objectName: "console"

    property string relayEndpoint

    title: "Велмиран Пульт"
    baseTheme: Theme.material3(Theme.courseFont, "#183D3B")
}
