import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The desktop updates card for the gallery's profile, as the network page places it.
Pane {
    padding: Theme.spacingXl
    DesktopUpdatesCardView {
        width: Math.min(parent.width, 640)
        controller: ApplicationWindow.window.profile
    }
}
