import QtQuick
import QtQuick.Controls
import Tessary.Studio

// The dialog header's pane buttons: the chat list, the project pane (where the screen has
// one) and focus mode. On a narrow screen the first two ask the screen for its own drawer
// or sheet (`navigation`, `project`).
Row {
    id: actions

    property WorkspaceLayout layout
    property bool wide: true
    property bool hasProject: false

    signal navigation
    signal project

    spacing: 2

    WorkspaceArrangement {
        id: arrangement
        layout: actions.layout
        wide: actions.wide
        hasProject: actions.hasProject
        onNavigationRequested: actions.navigation()
        onProjectRequested: actions.project()
    }

    IconButton {
        objectName: "toggle-chat-panel"
        hint: arrangement.navigationHint
        iconName: arrangement.navigationIcon
        onClicked: arrangement.pressNavigation()
    }
    IconButton {
        objectName: "toggle-project-panel"
        visible: actions.hasProject
        hint: arrangement.projectHint
        iconName: arrangement.projectIcon
        onClicked: arrangement.pressProject()
    }
    IconButton {
        objectName: "toggle-dialog-focus"
        hint: arrangement.focusHint
        iconName: arrangement.focusIcon
        onClicked: actions.layout.toggleFocus()
    }
}
