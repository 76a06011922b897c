import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessary.Studio

// The hub's top bar on the page colour: the application's mark, its name while the window
// is wider than 650 pixels, the tab selector, and the version label among the actions
// (below that width the version moves to a strip under the bar).
ToolBar {
    id: bar
    objectName: "hub-top-bar"

    required property CoachHome home
    property bool learningOffered: false

    Accessible.name: "Тессари"
    background: Rectangle {
        implicitHeight: 56
        color: Theme.skinColor(bar.ApplicationWindow.window, Theme.paper)
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingL
        anchors.rightMargin: Theme.spacingS
        spacing: Theme.spacingM

        MaterialIcon {
            name: "category"
            size: 28
            color: Theme.skinColor(bar.ApplicationWindow.window, Theme.orange)
        }
        Label {
            objectName: "hub-title"
            visible: bar.home.titled
            text: "Тессари"
            font.pixelSize: Theme.fontTitle
            font.weight: Font.Bold
        }
        SegmentedButton {
            id: tabs
            objectName: "hub-tabs"
            // Two segments only: while the learning tab is not there, neither is the choice.
            visible: bar.learningOffered
            Layout.preferredWidth: Math.min(320, implicitWidth)
            segments: ["Моя среда", "Учиться"]
            icons: ["chat_bubble", "explore"]
            currentIndex: bar.home.tab
            onActivated: index => {
                bar.home.tab = index
                tabs.currentIndex = Qt.binding(() => bar.home.tab)
            }
        }
        Item {
            Layout.fillWidth: true
        }
        DesktopVersionLabel {
            objectName: "bar-version"
            visible: bar.home.titled
        }
    }
}
