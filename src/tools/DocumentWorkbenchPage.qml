import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// The document workbench (DocumentWorkbench): the bar with "Открыть" and the refresh of the
// results, a progress bar while an action runs, the error line, and below them the viewer
// and the side panel of the calculation and the results: side by side from 1000 pixels,
// else as two tabs. Pushed over the studio hub it leads back, though not while an action
// runs; the screen's state goes when the page goes.
Page {
    id: page
    objectName: "documentsPage"

    required property DocumentWorkbench workbench

    readonly property bool stacked: page.StackView.view !== null && page.StackView.index > 0

    title: "Документы"
    padding: 0
    background: Rectangle {
        color: Theme.skinColor(page.ApplicationWindow.window, Theme.paper)
    }

    Binding {
        target: page.workbench
        property: "width"
        value: page.width
    }
    Component.onCompleted: page.workbench.start()
    Component.onDestruction: page.workbench.dispose()

    Shortcut {
        sequences: [StandardKey.Back]
        enabled: page.stacked && !page.workbench.busy && page.StackView.status === StackView.Active
        onActivated: page.StackView.view.pop()
    }
    Connections {
        target: page.workbench
        function onNotice(message) {
            snackBar.show(message, 8000)
        }
        // The assistant has the request: back to the studio.
        function onCloseRequested() {
            if (page.stacked)
                page.StackView.view.pop()
        }
    }

    header: ToolBar {
        Material.background: Theme.role(page.ApplicationWindow.window, "surface", page.Material.background)
        Material.foreground: Theme.role(page.ApplicationWindow.window, "onSurface", page.Material.foreground)

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: page.stacked ? Theme.spacingXs : Theme.spacingL
            anchors.rightMargin: Theme.spacingS
            spacing: Theme.spacingXs

            IconButton {
                objectName: "documentsBack"
                visible: page.stacked
                enabled: !page.workbench.busy
                iconName: "arrow_back"
                hint: "Назад"
                onClicked: page.StackView.view.pop()
            }
            Label {
                Layout.fillWidth: true
                text: page.title
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Medium
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            FlatTextButton {
                objectName: "documentsOpen"
                text: "Открыть"
                iconName: "folder_open"
                enabled: !page.workbench.busy
                onClicked: page.workbench.open()
            }
            IconButton {
                objectName: "documentsRefresh"
                iconName: "refresh"
                hint: "Обновить результаты"
                enabled: !page.workbench.busy
                onClicked: page.workbench.refreshResults()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Its place is kept while idle, so that the page does not jump at every action.
        ProgressBar {
            Layout.fillWidth: true
            opacity: page.workbench.busy ? 1 : 0
            indeterminate: page.workbench.busy
            Accessible.ignored: !page.workbench.busy
            Accessible.name: "Выполняется действие"
        }
        SelectableText {
            objectName: "documentsError"
            Layout.fillWidth: true
            Layout.margins: Theme.spacingM
            Layout.bottomMargin: 0
            visible: page.workbench.errorText !== ""
            text: page.workbench.errorText
            color: Theme.role(page.ApplicationWindow.window, "error", "#B3261E")
            font.pixelSize: Theme.fontBody
        }
        SelectableText {
            objectName: "documentsInstallHint"
            Layout.fillWidth: true
            Layout.margins: Theme.spacingM
            Layout.bottomMargin: 0
            visible: text !== ""
            text: page.workbench.installHint
            color: page.Material.foreground
            font.pixelSize: Theme.fontBody
        }

        Item {
            id: area
            Layout.fillWidth: true
            Layout.fillHeight: true

            readonly property bool twoPanes: page.workbench.twoPanes

            TabBar {
                id: tabs
                objectName: "documentsTabs"
                visible: !area.twoPanes
                width: parent.width
                Repeater {
                    model: ["Просмотр", "Расчёты и результат"]
                    delegate: TabButton {
                        required property string modelData
                        text: modelData
                        Accessible.name: modelData
                    }
                }
            }
            DocumentViewerPane {
                objectName: "documentsViewer"
                workbench: page.workbench
                anchors.left: parent.left
                anchors.top: area.twoPanes ? parent.top : tabs.bottom
                anchors.bottom: parent.bottom
                width: area.twoPanes ? parent.width - side.width : parent.width
                visible: area.twoPanes || tabs.currentIndex === 0
            }
            DocumentSidePanel {
                id: side
                objectName: "documentsSide"
                workbench: page.workbench
                anchors.right: parent.right
                anchors.top: area.twoPanes ? parent.top : tabs.bottom
                anchors.bottom: parent.bottom
                width: area.twoPanes ? 360 : parent.width
                visible: area.twoPanes || tabs.currentIndex === 1
                edged: area.twoPanes
            }
        }
    }

    DocumentDifferencesDialog {
        workbench: page.workbench
    }
    DocumentSaveDialog {
        workbench: page.workbench
    }
    SnackBar {
        id: snackBar
        objectName: "documentsNotice"
        parent: Overlay.overlay
    }
}
