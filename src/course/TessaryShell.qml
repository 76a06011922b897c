import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// The trainer's shell: the header with the saving status and the progress menu, the
// navigation (a fixed column from 980 pixels, else a drawer behind "Маршрут"), the banner
// of a failed save, and the dashboard or the lesson page of the lesson selected.
Page {
    id: shell

    required property var course
    required property QtObject progress
    property bool backOffered: false
    signal back

    readonly property var win: shell.ApplicationWindow.window
    readonly property alias shellState: trainerState

    padding: 0
    background: Rectangle {
        color: Theme.skinColor(shell.win, Theme.paper)
    }

    TessaryShellState {
        id: trainerState
        course: shell.course
        progress: shell.progress
        width: shell.width
    }
    // Pushed over the studio, the keyboard's "back" leads there too.
    Shortcut {
        sequences: [StandardKey.Back]
        enabled: shell.backOffered
        onActivated: shell.back()
    }

    header: TrainerHeader {
        shellState: trainerState
        backOffered: shell.backOffered
        onBack: shell.back()
        onRoute: drawer.open()
        onExportProgress: exportDialog.open()
        onImportProgress: importDialog.open()
        onAbout: aboutDialog.open()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        TrainerNavigation {
            objectName: "trainer-navigation"
            visible: trainerState.wide
            Layout.fillWidth: false
            Layout.preferredWidth: 248
            Layout.maximumWidth: 248
            Layout.fillHeight: true
            shellState: trainerState
            onLibrary: libraryDialog.open()
        }
        Rectangle {
            visible: trainerState.wide
            Layout.fillHeight: true
            implicitWidth: 1
            color: Theme.role(shell.win, "outlineVariant", "#CAC4D0")
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Rectangle {
                objectName: "save-error-banner"
                visible: trainerState.error !== ""
                Layout.fillWidth: true
                implicitHeight: bannerRow.implicitHeight + 2 * Theme.spacingM
                color: Theme.role(shell.win, "errorContainer", Theme.warning)
                RowLayout {
                    id: bannerRow
                    anchors.fill: parent
                    anchors.margins: Theme.spacingM
                    spacing: Theme.spacingM
                    MaterialIcon {
                        name: "error"
                        color: Theme.role(shell.win, "error", "#B3261E")
                    }
                    Label {
                        Layout.fillWidth: true
                        text: trainerState.error
                        wrapMode: Text.Wrap
                    }
                    ActionButton {
                        text: "Скопировать прогресс"
                        iconName: "content_copy"
                        onPressed: exportDialog.open()
                    }
                }
            }
            TrainerDashboard {
                visible: trainerState.selected < 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                shellState: trainerState
            }
            // A new identity (another lesson, an import) makes the page afresh.
            Repeater {
                model: trainerState.selected >= 0 ? [trainerState.pageIdentity] : []
                delegate: LessonPage {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    course: shell.course
                    index: trainerState.selected
                    progress: shell.progress
                    onNext: trainerState.next()
                    onNotice: text => notices.show(text)
                }
            }
        }
    }

    Drawer {
        id: drawer
        objectName: "route-drawer"
        parent: Overlay.overlay
        edge: Qt.LeftEdge
        width: Math.min(300, shell.width * 0.85)
        height: parent ? parent.height : 0
        interactive: !trainerState.wide
        background: Rectangle {
            color: Theme.skinColor(drawer.ApplicationWindow.window, Theme.paper)
        }
        TrainerNavigation {
            anchors.fill: parent
            shellState: trainerState
            inDrawer: true
            onChosen: drawer.close()
            onLibrary: libraryDialog.open()
        }
    }
    Connections {
        target: trainerState
        // Grown wide, the navigation stands beside the content: no drawer then.
        function onWidthChanged() {
            if (trainerState.wide)
                drawer.close()
        }
    }

    MemoLibraryDialog {
        id: libraryDialog
        shellState: trainerState
    }
    ExportProgressDialog {
        id: exportDialog
        shellState: trainerState
        onCopied: notices.show("JSON скопирован")
    }
    ImportProgressDialog {
        id: importDialog
        shellState: trainerState
    }
    AboutTrainerDialog {
        id: aboutDialog
        shellState: trainerState
    }
    // Above every dialog and drawer, so that a notice raised under one is seen.
    SnackBar {
        id: notices
        objectName: "trainer-notice"
        parent: Overlay.overlay
        z: 1000
    }
}
