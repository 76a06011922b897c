import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// "Варианты оформления": the appearance gallery on a page of its own, with a way back when
// it was pushed onto a stack.
Page {
    id: page
    objectName: "appearance-page"

    title: "Варианты оформления"

    header: ToolBar {
        contentHeight: 48
        Accessible.name: page.title
        background: Rectangle {
            color: Theme.skinColor(page.ApplicationWindow.window, Theme.white)
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingS
            spacing: Theme.spacingS
            IconButton {
                visible: page.StackView.view !== null && page.StackView.index > 0
                hint: "Назад"
                iconName: "arrow_back"
                onClicked: page.StackView.view.pop()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                text: page.title
                font.pixelSize: Theme.fontLarge
                font.weight: Font.Bold
                elide: Text.ElideRight
            }
        }
    }

    PageStorage {
        id: storage
    }
    AppearanceGalleryView {
        anchors.fill: parent
        pageStorage: storage
    }
}
