import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The row of a conversation screen: the chat list, the dialog and, where the screen has
// one, the project pane, with dividers that resize the side panes. Below 900 pixels only
// the dialog is there; the screen reaches its chat list through its own drawer then.
Item {
    id: panels

    property WorkspaceLayout layout
    property Item navigation: null
    property Item dialog: null
    property Item project: null
    property bool wide: width >= 900

    readonly property alias arrangement: arrangement

    function place(content, shell) {
        if (!content)
            return
        content.parent = shell
        content.anchors.fill = shell
    }
    onNavigationChanged: place(navigation, navigationShell)
    onDialogChanged: place(dialog, dialogFlex)
    onProjectChanged: place(project, projectShell)
    Component.onCompleted: {
        place(navigation, navigationShell)
        place(dialog, dialogFlex)
        place(project, projectShell)
    }

    WorkspaceArrangement {
        id: arrangement
        layout: panels.layout
        availableWidth: panels.width
        wide: panels.wide
        hasProject: panels.project !== null
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // A hidden pane stays in the row, out of sight and out of the keyboard's reach, so
        // what it shows keeps its state.
        Item {
            objectName: "navigation-pane"
            visible: arrangement.navigationShown
            Layout.fillHeight: true
            Layout.preferredWidth: arrangement.navigationWidth
            Layout.minimumWidth: arrangement.navigationWidth
            Layout.maximumWidth: arrangement.navigationWidth
            Item {
                id: navigationShell
                objectName: "navigation-shell"
                anchors.fill: parent
            }
        }
        PanelDivider {
            objectName: "navigation-resize"
            visible: arrangement.navigationShown
            Layout.fillHeight: true
            label: "Ширина списка чатов"
            value: arrangement.navigationWidth
            to: arrangement.navigationLimit
            onDrag: delta => arrangement.dragNavigation(delta)
            onReset: arrangement.resetNavigation()
        }
        DialogSurface {
            objectName: "dialog-surface"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Item {
                id: dialogFlex
                objectName: "dialog-flex"
                anchors.fill: parent
            }
        }
        PanelDivider {
            objectName: "project-resize"
            visible: arrangement.projectShown
            Layout.fillHeight: true
            label: "Ширина сведений о проекте"
            mirrored: true
            value: arrangement.projectWidth
            to: arrangement.projectLimit
            onDrag: delta => arrangement.dragProject(delta)
            onReset: arrangement.resetProject()
        }
        Item {
            objectName: "project-pane"
            visible: arrangement.projectShown
            Layout.fillHeight: true
            Layout.preferredWidth: arrangement.projectWidth
            Layout.minimumWidth: arrangement.projectWidth
            Layout.maximumWidth: arrangement.projectWidth
            Item {
                id: projectShell
                objectName: "project-shell"
                anchors.fill: parent
            }
        }
    }
}
