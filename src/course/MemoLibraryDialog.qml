import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// "Памятки · по мере необходимости": the course's reference sections and its sources, each
// closed until a tap opens it. Built afresh every time it opens.
Dialog {
    id: dialog
    objectName: "memo-library"

    required property TessaryShellState shellState
    property var sections: []

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(760, parent.width - 2 * Theme.spacingL)
    height: Math.min(implicitHeight, parent.height - 2 * Theme.spacingL)
    padding: Theme.spacingL
    onAboutToShow: dialog.sections = dialog.shellState.library()
    onClosed: dialog.sections = []

    header: RowLayout {
        spacing: Theme.spacingS
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spacingXl
            Layout.topMargin: Theme.spacingL
            text: "Памятки · по мере необходимости"
            font.pixelSize: Theme.fontTitle
            font.weight: Font.Bold
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
        }
        IconButton {
            Layout.topMargin: Theme.spacingS
            Layout.rightMargin: Theme.spacingS
            iconName: "close"
            hint: "Закрыть"
            onClicked: dialog.close()
        }
    }

    contentItem: Flickable {
        id: scroller
        implicitHeight: sectionColumn.implicitHeight
        contentHeight: sectionColumn.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: sectionColumn
            width: scroller.width
            spacing: Theme.spacingXs
            Repeater {
                model: dialog.sections
                delegate: CollapsibleSection {
                    required property var modelData
                    Layout.fillWidth: true
                    title: modelData.title
                    ContentCard {
                        Layout.fillWidth: true
                        Layout.leftMargin: Theme.spacingM
                        Layout.rightMargin: Theme.spacingM
                        card: modelData.content
                    }
                }
            }
        }
    }
}
