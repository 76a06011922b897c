import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The first-run window as start-up shows it.
AppearanceApp {
    id: window
    objectName: "desktopFirstRun"

    required property DesktopFirstRun firstRun

    title: "Тессари"
    baseTheme: Theme.designTheme

    FirstRunPage {
        anchors.fill: parent
        model: window.firstRun
    }
}
