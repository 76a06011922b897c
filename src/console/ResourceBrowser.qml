import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Console

// One computer's granted folders as a page, read only and 20 entries at a time: a tap on a
// granted folder or a folder opens it, "Вверх" goes back up, "Далее" and "Назад" turn the
// pages. Keys: Backspace goes up, F5 loads the page again, Escape closes the browser. The
// page asks the device anew for every load; closing it drops any answer still to come.
Page {
    id: browser
    objectName: "resourceBrowser"

    property NetworkLink link: null
    property string deviceId
    property string deviceName
    readonly property ResourceBrowserModel model: folders
    readonly property color mutedColour: Theme.skinColor(browser.ApplicationWindow.window, Theme.muted)

    signal closeRequested

    title: folders.deviceName
    focus: true

    ResourceBrowserModel {
        id: folders
        link: browser.link
        deviceId: browser.deviceId
        deviceName: browser.deviceName
    }

    Component.onCompleted: folders.open()
    Component.onDestruction: folders.close()

    Keys.onPressed: event => {
        if (event.key === Qt.Key_Backspace && folders.canGoUp)
            folders.up()
        else if (event.key === Qt.Key_F5 && folders.canRefresh)
            folders.refresh()
        else if (event.key === Qt.Key_Escape)
            browser.closeRequested()
        else
            return
        event.accepted = true
    }

    header: ToolBar {
        id: bar
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingS
            anchors.rightMargin: Theme.spacingS
            spacing: Theme.spacingXs
            IconButton {
                iconName: "arrow_back"
                hint: "Закрыть папки устройства"
                iconColor: bar.Material.foreground
                onClicked: browser.closeRequested()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                text: browser.title
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
        }
    }

    ColumnLayout {
        id: body
        anchors.fill: parent
        anchors.topMargin: Theme.spacingM
        anchors.bottomMargin: Theme.spacingS
        width: parent.width
        spacing: Theme.spacingS

        RowLayout {
            Layout.fillWidth: true
            Layout.maximumWidth: 760
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: Theme.spacingS
            Layout.rightMargin: Theme.spacingS
            spacing: Theme.spacingS
            IconButton {
                enabled: folders.canGoUp
                iconName: "arrow_upward"
                hint: "Вверх"
                onClicked: folders.up()
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "resourceBrowserTitle"
                    Layout.fillWidth: true
                    text: folders.title
                    font.pixelSize: Theme.fontLarge
                    font.weight: Font.Bold
                    wrapMode: Text.WrapAnywhere
                }
                Label {
                    Layout.fillWidth: true
                    text: folders.subtitle
                    color: browser.mutedColour
                    wrapMode: Text.Wrap
                }
            }
            IconButton {
                enabled: folders.canRefresh
                iconName: "refresh"
                hint: "Обновить список"
                onClicked: folders.refresh()
            }
        }

        ProgressBar {
            Layout.fillWidth: true
            indeterminate: true
            visible: folders.busy
        }

        SelectableText {
            objectName: "resourceBrowserError"
            Layout.fillWidth: true
            Layout.maximumWidth: 760
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: Theme.spacingL
            Layout.rightMargin: Theme.spacingL
            visible: folders.errorText !== ""
            text: folders.errorText
            color: Theme.role(browser.ApplicationWindow.window, "error", "#B3261E")
        }

        ListView {
            id: list
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !folders.showEmpty
            clip: true
            model: folders.items
            ScrollBar.vertical: ScrollBar {}
            Accessible.role: Accessible.List
            Accessible.name: folders.title

            delegate: ItemDelegate {
                id: entry
                required property var modelData
                required property int index
                readonly property bool opens: modelData.openable

                x: Math.max(0, (list.width - width) / 2)
                width: Math.min(list.width, 760)
                text: modelData.name
                enabled: !opens || !folders.busy
                focusPolicy: opens ? Qt.StrongFocus : Qt.NoFocus
                hoverEnabled: opens
                onClicked: {
                    if (opens)
                        folders.openItem(index)
                }
                Keys.onReturnPressed: clicked()
                Accessible.name: modelData.name
                Accessible.description: modelData.subtitle
                background: Rectangle {
                    color: entry.opens && (entry.down || entry.hovered || entry.visualFocus) ? Qt.rgba(0, 0, 0, 0.05) : "transparent"
                }
                contentItem: RowLayout {
                    spacing: Theme.spacingM
                    MaterialIcon {
                        name: entry.modelData.folder ? "folder" : "insert_drive_file"
                        size: 24
                        color: entry.modelData.folder ? Theme.paletteRole(entry.ApplicationWindow.window, "accent")
                                                      : browser.mutedColour
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            Layout.fillWidth: true
                            text: entry.modelData.name
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            wrapMode: Text.WrapAnywhere
                        }
                        Label {
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: entry.modelData.subtitle
                            font.pixelSize: Theme.fontSmall
                            color: browser.mutedColour
                        }
                    }
                }
            }
        }

        Label {
            objectName: "resourceBrowserEmpty"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: folders.showEmpty
            text: folders.emptyText
            color: browser.mutedColour
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            leftPadding: Theme.spacingXl
            rightPadding: Theme.spacingXl
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            visible: folders.insideRoot
            spacing: Theme.spacingL
            FlatTextButton {
                enabled: folders.canGoBack
                iconName: "chevron_left"
                text: "Назад"
                onClicked: folders.back()
            }
            FlatTextButton {
                enabled: folders.canGoNext
                iconName: "chevron_right"
                text: "Далее"
                onClicked: folders.next()
            }
        }
    }
}
