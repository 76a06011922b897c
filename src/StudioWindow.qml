import QtQuick
import QtQuick.Controls.Material
import Tessary.Studio

// The studio's window: the hub of `app` (CoachApp) fills it, in the chosen palette.
AppearanceApp {
    id: window
    objectName: "studio"

    property CoachApp app
    property string courseVersion
    property int lessonCount: 0
    property bool activationPending: false

    title: app ? app.title : "Тессари · ваши идеи с Codex"
    // Deep green ink on paper, white surfaces; a chosen palette is laid over it.
    baseTheme: Theme.material3(Theme.courseFont, Theme.ink, {
                                   "primary": Theme.ink, "surface": Theme.white,
                                   "pageBackground": Theme.paper, "onSurface": Theme.ink
                               })

    // The hub decides its form from the window's width.
    Binding {
        target: window.app ? window.app.home : null
        property: "width"
        value: window.width
    }

    Loader {
        anchors.fill: parent
        active: window.app !== null && window.app.home !== null
        sourceComponent: Component {
            StudioHubPage {
                home: window.app.home
            }
        }
    }
}
