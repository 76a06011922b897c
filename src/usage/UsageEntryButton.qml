import QtQuick
import QtQuick.Controls
import Tessary.Studio

// "Расход ИИ" in a conversation's header: the way to the usage report, there only while the
// relay grants this account viewing it. Absent, it takes no room; the window opens the page.
IconButton {
    id: entry
    objectName: "open-usage"

    // The link's shared UsageAccounting ledger.
    property QtObject ledger: null
    readonly property bool shown: ledger !== null && ledger.canView

    signal openRequested

    visible: shown
    iconName: "analytics"
    hint: "Расход ИИ"
    onClicked: entry.openRequested()
}
