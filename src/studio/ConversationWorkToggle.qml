import QtQuick
import QtQuick.Controls
import Tessary.Studio

// Folds or unfolds the whole course of work of one conversation: its progress messages
// and intermediate answers. Absent while the conversation has no work and none is folded.
Item {
    id: toggle

    property WorkspaceLayout layout
    property var conversationKey
    property bool hasWork: false

    // Reading `workStates` makes the binding follow every toggle.
    readonly property bool collapsed: layout !== null && layout.workStates !== undefined
                                      && layout.workFor(conversationKey).collapsed

    visible: hasWork || collapsed
    implicitWidth: button.implicitWidth
    implicitHeight: visible ? button.implicitHeight : 0

    FlatTextButton {
        id: button
        objectName: "toggle-all-work"
        text: toggle.collapsed ? "Развернуть весь ход работы" : "Свернуть весь ход работы"
        iconName: toggle.collapsed ? "unfold_more" : "unfold_less"
        onClicked: toggle.layout.toggleWork(toggle.conversationKey)
    }
}
