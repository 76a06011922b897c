import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The whole history of one VS Code chat, read-only, as a page of its own: the newest
// messages at the bottom, older pages on scrolling up or on "Ранние сообщения", and the
// hand-over of the chat to be continued here. Everything it shows is its reader's state.
// Keys: Escape goes back, F5 or Ctrl+R reloads, Ctrl+End goes to the newest messages,
// Page Up and Page Down scroll.
Page {
    id: page
    objectName: "vscodeHistoryPage"

    property VscodeHistoryReader reader: null

    readonly property color mutedColour: Theme.paletteRole(page.ApplicationWindow.window, "muted")
    readonly property color errorColour: Theme.role(page.ApplicationWindow.window, "error", "#B3261E")
    // Messages keep a readable measure on a wide window.
    readonly property real measure: 880
    readonly property real inset: Math.max(Theme.spacingL, (width - measure) / 2)

    title: reader ? reader.title : "История чата"
    focus: true
    Accessible.name: title

    function scrollBy(pages) {
        const step = pages * list.height * 0.9
        const top = list.originY
        const bottom = list.originY + Math.max(0, list.contentHeight - list.height)
        list.contentY = Math.max(top, Math.min(bottom, list.contentY + step))
    }

    Keys.onPressed: event => {
        if (!page.reader)
            return
        if (event.key === Qt.Key_Escape || event.key === Qt.Key_Back)
            page.reader.close(false)
        else if (event.key === Qt.Key_F5 || (event.key === Qt.Key_R && (event.modifiers & Qt.ControlModifier)))
            page.reader.refresh()
        else if (event.key === Qt.Key_End && (event.modifiers & Qt.ControlModifier))
            page.reader.toLatest()
        else if (event.key === Qt.Key_PageUp)
            page.scrollBy(-1)
        else if (event.key === Qt.Key_PageDown)
            page.scrollBy(1)
        else
            return
        event.accepted = true
    }

    Component.onCompleted: {
        if (reader)
            reader.start()
    }

    PageStorage {
        id: storage
    }

    Connections {
        target: page.reader
        // "К последним сообщениям": to the newest end in a quarter of a second, easing out.
        function onScrollToNewest() {
            const from = list.contentY
            list.positionViewAtBeginning()
            const to = list.contentY
            list.contentY = from
            toNewest.to = to
            toNewest.restart()
        }
    }

    NumberAnimation {
        id: toNewest
        target: list
        property: "contentY"
        duration: Theme.durationMedium
        easing.type: Easing.OutCubic
    }

    header: ToolBar {
        Material.background: Theme.role(page.ApplicationWindow.window, "surface", page.Material.background)
        Material.foreground: Theme.paletteRole(page.ApplicationWindow.window, "ink")
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingXs
            anchors.rightMargin: Theme.spacingXs
            spacing: Theme.spacingXs
            IconButton {
                objectName: "historyBack"
                hint: "Назад"
                iconName: "arrow_back"
                onClicked: page.reader.close(false)
            }
            Label {
                objectName: "historyTitle"
                Layout.fillWidth: true
                text: page.title
                elide: Text.ElideRight
                font.pixelSize: Theme.fontLarge
                font.weight: Font.Bold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            IconButton {
                objectName: "historyRefresh"
                hint: "Обновить историю"
                iconName: "refresh"
                enabled: page.reader && !page.reader.opening
                onClicked: page.reader.refresh()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: Theme.spacingS
        anchors.bottomMargin: Theme.spacingM
        spacing: Theme.spacingS

        Label {
            objectName: "historyStatus"
            Layout.fillWidth: true
            Layout.leftMargin: page.inset
            Layout.rightMargin: page.inset
            text: page.reader ? page.reader.statusText : ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: page.mutedColour
        }
        ProgressBar {
            objectName: "historyProgress"
            Layout.fillWidth: true
            Layout.leftMargin: page.inset
            Layout.rightMargin: page.inset
            Layout.preferredHeight: 2
            visible: page.reader && page.reader.progressVisible
            indeterminate: true
            Accessible.name: "Загрузка истории"
        }
        Label {
            objectName: "historyPending"
            Layout.fillWidth: true
            Layout.leftMargin: page.inset
            Layout.rightMargin: page.inset
            visible: page.reader && page.reader.pendingNoteVisible
            text: "В конце есть сохранённые сообщения незавершённого хода."
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        FlatTextButton {
            objectName: "historyStale"
            Layout.alignment: Qt.AlignHCenter
            visible: page.reader && page.reader.staleVisible
            text: "Загрузить новые сообщения исходного чата"
            iconName: "sync"
            onClicked: page.reader.refresh()
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: page.inset
            Layout.rightMargin: page.inset
            visible: page.reader && page.reader.errorText !== ""
            spacing: Theme.spacingXs
            Label {
                objectName: "historyError"
                Layout.fillWidth: true
                text: page.reader ? page.reader.errorText : ""
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: page.errorColour
            }
            FlatTextButton {
                objectName: "historyRetryOpen"
                Layout.alignment: Qt.AlignHCenter
                text: "Повторить загрузку"
                iconName: "refresh"
                onClicked: page.reader.refresh()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                anchors.centerIn: parent
                visible: page.reader && page.reader.spinnerVisible
                running: visible
                Accessible.name: "Загружаем полную историю…"
            }

            ListView {
                id: list
                objectName: "full-vscode-history"
                anchors.fill: parent
                visible: page.reader && page.reader.listVisible
                clip: true
                // Newest at the bottom: row 0 is the newest message, the footer the oldest end.
                verticalLayoutDirection: ListView.BottomToTop
                leftMargin: page.inset
                rightMargin: page.inset
                spacing: Theme.spacingM
                model: page.reader ? page.reader.rows : null
                boundsBehavior: Flickable.StopAtBounds
                Accessible.role: Accessible.List
                Accessible.name: "Переписка"
                ScrollBar.vertical: ScrollBar {
                    Accessible.name: "Прокрутка переписки"
                }
                footer: EarlierHistoryButton {
                    width: ListView.view ? ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin : 0
                    scrollback: page.reader ? page.reader.scrollback : null
                }
                delegate: Item {
                    id: row

                    required property string text
                    required property bool isUser
                    required property var phase
                    required property string cardKey
                    required property string rowKey

                    width: ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin
                    implicitHeight: message.implicitHeight + copy.implicitHeight

                    ConversationMessageCard {
                        id: message
                        width: row.width
                        text: row.text
                        isUser: row.isUser
                        phase: typeof row.phase === "string" ? row.phase : null
                        streaming: false
                        workCollapsed: false
                        storageKey: row.cardKey
                        pageStorage: storage
                    }
                    IconButton {
                        id: copy
                        anchors.top: message.bottom
                        anchors.right: parent.right
                        hint: "Копировать сообщение"
                        iconName: "content_copy"
                        iconColor: page.mutedColour
                        onClicked: page.reader.copyMessage(row.text)
                    }
                }
                // The list is read from its oldest end: scrolling close to it loads the page before.
                onContentYChanged: {
                    if (page.reader && visible)
                        page.reader.scrolled(contentY - originY)
                }
                onCountChanged: {
                    if (page.reader && visible)
                        page.reader.scrolled(contentY - originY)
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: page.inset
            Layout.rightMargin: page.inset
            spacing: Theme.spacingS
            FlatTextButton {
                objectName: "historyNewer"
                visible: page.reader && page.reader.newerVisible
                enabled: page.reader && page.reader.newerEnabled
                text: "Более поздние сообщения"
                iconName: "expand_more"
                onClicked: page.reader.loadNewer()
            }
            Item {
                Layout.fillWidth: true
            }
            IconButton {
                objectName: "historyLatest"
                visible: page.reader && page.reader.listVisible
                hint: "К последним сообщениям"
                iconName: "arrow_downward"
                onClicked: page.reader.toLatest()
            }
        }

        Button {
            id: continueButton
            objectName: "historyContinue"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: page.width - 2 * Theme.spacingL
            visible: page.reader && page.reader.continueVisible
            enabled: page.reader && page.reader.continueEnabled
            highlighted: true
            // Filled in the palette's primary colour, or the design's ink without a palette.
            Material.accent: Theme.appliedAppearance(page.ApplicationWindow.window)
                             ? Theme.role(page.ApplicationWindow.window, "primary", Theme.ink) : Theme.ink
            readonly property color ink: enabled ? Theme.role(page.ApplicationWindow.window, "onPrimary", Theme.white)
                                                 : Material.hintTextColor
            text: page.reader ? page.reader.continueText : ""
            Accessible.name: text
            onClicked: page.reader.continueChat()
            contentItem: Row {
                spacing: Theme.spacingS
                MaterialIcon {
                    name: "chat"
                    size: 18
                    color: continueButton.ink
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    text: continueButton.text
                    color: continueButton.ink
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.ignored: true
                }
            }
        }
    }

    SnackBar {
        id: notice
        objectName: "historyNotice"
        text: page.reader ? page.reader.notice : ""
        visible: text !== ""
    }
}
