pragma Singleton
import QtQuick
import Tessary.Studio

// Sizes, type scale and the fixed design colours every screen uses, and the skin
// functions that map those colours onto the palette of the window an item lives in
// (pass `ApplicationWindow.window`).
QtObject {
    readonly property int spacingXs: 4
    readonly property int spacingS: 8
    readonly property int spacingM: 12
    readonly property int spacingL: 16
    readonly property int spacingXl: 24
    readonly property int spacingXxl: 32

    readonly property int radiusS: 8
    readonly property int radiusM: 12
    readonly property int radiusL: 20

    readonly property int fontSmall: 12
    readonly property int fontBody: 14
    readonly property int fontLarge: 16
    readonly property int fontTitle: 21
    readonly property int fontHeadline: 28

    readonly property int durationShort: 150
    readonly property int durationMedium: 250

    // Fixed design colours; under a palette the skin functions replace them.
    readonly property color ink: "#183D3B"
    readonly property color orange: "#E77C43"
    readonly property color paper: "#F5F3ED"
    readonly property color muted: "#72817A"
    readonly property color paleGreen: "#E9F1E9"
    readonly property color lightGreen: "#D9F1DF"
    readonly property color warning: "#FFE9D9"
    readonly property color lightWarning: "#FFF0E4"
    readonly property color white: "#FFFFFF"
    // Status colours. A device's presence: teal while it is on line, grey in every other
    // state. Readiness for a task: green when ready, blue while working, orange when it
    // waits for the person or cannot go on.
    readonly property color statusOnline: "#00897B"
    readonly property color statusOffline: "#8A9591"
    readonly property color statusReady: "#2E7D32"
    readonly property color statusWorking: "#1565C0"
    readonly property color statusAttention: "#A83200"

    // The baseline Material 3 seed, used for a Material 3 base theme without its own seed.
    readonly property color material3Seed: "#6750A4"
    readonly property string courseFont: "CourseSans"

    // A base theme for AppearanceApp: Material 3, optionally a font family, a seed and colour
    // roles of its own that replace the seed's ("primary", "pageBackground" …).
    function material3(fontFamily, seed, roles) {
        return { "fontFamily": fontFamily ? fontFamily : "", "seed": seed ? seed : material3Seed,
                 "roles": roles ? roles : ({}) }
    }
    // The program's own look, which every window has until a palette is chosen: deep green
    // ink on paper, white surfaces.
    readonly property var designTheme: material3(courseFont, ink, {
                                                     "primary": ink, "surface": white,
                                                     "pageBackground": paper, "onSurface": ink
                                                 })

    function appliedAppearance(win) {
        return win && win.appliedPalette ? win.appliedPalette : null
    }
    function scopeOf(win) {
        return win && win.appearance ? win.appearance : null
    }
    function skinColor(win, colour) {
        return AppearanceSkin.color(appliedAppearance(win), colour)
    }
    function skinOnAccent(win, colour) {
        return AppearanceSkin.onAccent(appliedAppearance(win), colour)
    }
    // Text and icons on an accent-filled control: the palette's own colour for it (white
    // on the light palettes, the background on the dark ones), white without a palette.
    function onAccent(win) {
        return skinOnAccent(win, white)
    }
    function skinAccentBackground(win) {
        return AppearanceSkin.accentBackground(appliedAppearance(win))
    }
    // A colour of the window's palette by its field name ("backgroundAlt", "outline" …), or
    // the fixed design colour of that role when no palette is applied.
    function paletteRole(win, name) {
        return AppearanceSkin.paletteColor(appliedAppearance(win), name)
    }
    // A status colour's words on `ground`, moved towards the palette's ink until they read.
    function legible(win, colour, ground) {
        return AppearanceSkin.legible(appliedAppearance(win), colour, ground)
    }
    // A Material 3 colour role of the window ("primary", "errorContainer", …).
    function role(win, name, fallback) {
        return win && win.scheme && win.scheme[name] !== undefined ? win.scheme[name] : fallback
    }

    // Shows a short notice in the window's notifier; a window that has none (a bare test
    // window) shows nothing.
    function notify(win, message, milliseconds) {
        if (win && win.notify)
            win.notify(message, milliseconds)
    }

    // The Material Icons ligature of a model's icon key ("verified-user" -> "verified_user");
    // a few keys name an icon the font calls otherwise.
    function icon(key) {
        const renamed = { "question-and-answer": "question_answer", "edit-document": "edit_note",
                          "account": "account_circle", "wallet": "account_balance_wallet",
                          "inventory": "inventory_2" }
        return renamed[key] !== undefined ? renamed[key] : String(key).replace(/-/g, "_")
    }
}
