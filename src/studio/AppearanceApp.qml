import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The shell of every window: the chosen palette over the base theme, or the base theme
// alone, or Qt's own Material look when neither is there. Its children are the window's
// content; screens reach the controller as `ApplicationWindow.window.appearance`.
ApplicationWindow {
    id: app

    // The controller start-up made; without one the window keeps its own in-memory look.
    property AppearanceController controller: null
    // null, or Theme.material3(fontFamily, seed, roles).
    property var baseTheme: null
    // The usage entry of the window's conversation headers, made by the window itself (it
    // belongs to a subsystem above these screens); none: the headers go without.
    property Component usageEntry: null

    readonly property AppearanceController appearance: controller ? controller : ownController
    readonly property var appliedPalette: appearance && appearance.palette ? appearance.palette : null
    // The chosen palette's colours, else the base theme's: its seed, then its own roles.
    readonly property var scheme: {
        if (!appliedPalette && !baseTheme)
            return null
        const made = AppearanceSkin.scheme(appliedPalette, baseTheme ? baseTheme.seed : Theme.material3Seed, false)
        if (!appliedPalette && baseTheme && baseTheme.roles) {
            for (const role in baseTheme.roles)
                made[role] = baseTheme.roles[role]
        }
        return made
    }
    readonly property string fontFamily: baseTheme ? baseTheme.fontFamily
                                                   : (appliedPalette ? Theme.courseFont : "")

    width: 1100
    height: 760
    visible: true

    Material.theme: scheme && scheme.dark ? Material.Dark : Material.Light
    Material.accent: scheme ? scheme.primary : Material.color(Material.Pink)
    Material.primary: scheme ? scheme.appBar : Material.color(Material.Indigo)
    Material.background: scheme ? scheme.pageBackground : "#FAFAFA"
    Material.foreground: scheme ? scheme.onSurface : "#DD000000"
    font.family: fontFamily !== "" ? fontFamily : Qt.application.font.family
    // Material 3 writes button labels as they are, not in capitals.
    font.capitalization: scheme ? Font.MixedCase : Qt.application.font.capitalization

    // The window's one notifier (see Theme.notify): it lies in the overlay above every sheet,
    // drawer and dialog, so a notice raised while one is open is seen.
    function notify(message, milliseconds) {
        notifier.show(message, milliseconds)
    }
    SnackBar {
        id: notifier
        objectName: "window-notifier"
        parent: Overlay.overlay
        z: 1000
    }

    AppearanceController {
        id: ownController
    }

    Component.onDestruction: ownController.dispose()
}
