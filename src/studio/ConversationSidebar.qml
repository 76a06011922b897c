import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The chat list beside a conversation: a header with refresh, the search, what the last
// action said, and the chats. The screen's ConversationSidebarState runs the actions.
Item {
    id: sidebar

    property ConversationSidebarState sidebarState
    property PageStorage pageStorage: null

    // A stable model: opening a chat or narrowing the search changes the rows concerned
    // only, so the list keeps its place.
    readonly property KeyedRows rows: sidebarState ? sidebarState.rows : null
    readonly property int rowCount: rows ? rows.count : 0

    // The header, the search and a row of the list: less than that, and the pane that
    // holds the list scrolls instead of squeezing it.
    readonly property real minimumHeight: top.implicitHeight + Theme.spacingS + 56

    implicitWidth: 280
    implicitHeight: 480
    clip: true

    Column {
        id: top
        width: parent.width
        spacing: Theme.spacingS

        RowLayout {
            width: parent.width
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                text: "Чаты"
                font.weight: Font.Bold
                font.pixelSize: Theme.fontLarge
            }
            IconButton {
                objectName: "sidebar-refresh"
                visible: sidebar.sidebarState.canRefresh
                hint: "Обновить список чатов"
                iconName: "refresh"
                enabled: sidebar.sidebarState.switchingEnabled && !sidebar.sidebarState.busy
                onClicked: sidebar.sidebarState.refresh()
            }
        }
        TextField {
            objectName: "sidebar-chat-search"
            width: parent.width
            placeholderText: "Найти чат или папку"
            leftPadding: 36
            // The search belongs to the list's state, which both copies of a pane (wide
            // column and drawer) show: each field shows what was typed in either.
            text: sidebar.sidebarState.query
            onTextEdited: sidebar.sidebarState.query = text
            Accessible.name: placeholderText
            MaterialIcon {
                name: "search"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                color: Theme.paletteRole(sidebar.ApplicationWindow.window, "muted")
            }
        }
        ProgressBar {
            width: parent.width
            visible: sidebar.sidebarState.busy
            indeterminate: true
        }
        Label {
            objectName: "sidebar-failure"
            width: parent.width
            visible: sidebar.sidebarState.failure !== ""
            text: sidebar.sidebarState.failure
            color: Theme.role(sidebar.ApplicationWindow.window, "error", "#B3261E")
            wrapMode: Text.Wrap
        }
        FlatTextButton {
            objectName: "writer-conflict-read"
            visible: sidebar.sidebarState.hasConflictChat && sidebar.sidebarState.canReadHistory
            enabled: !sidebar.sidebarState.busy
            text: "Открыть переписку"
            iconName: "history"
            onClicked: sidebar.sidebarState.readHistory(sidebar.sidebarState.conflictChat)
        }
        Label {
            width: parent.width
            visible: !sidebar.sidebarState.switchingEnabled
            text: "Переключение станет доступно после завершения задачи или подключения."
            font.pixelSize: Theme.fontSmall
            color: Theme.paletteRole(sidebar.ApplicationWindow.window, "muted")
            wrapMode: Text.Wrap
        }
    }

    ListView {
        id: list

        // Set once the kept position is back, so that restoring it is not stored again.
        property bool restored: false

        objectName: "sidebar-chat-list"
        anchors.top: top.bottom
        anchors.topMargin: Theme.spacingS
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: sidebar.rowCount > 0
        clip: true
        spacing: 2
        // A list on the accessibility bus, so that a row scrolled past its edge is known to be
        // out of sight: Qt reports it on screen while it lies inside the window.
        Accessible.role: Accessible.List
        model: sidebar.rows
        ScrollBar.vertical: ScrollBar {}
        delegate: ConversationSidebarRow {
            width: ListView.view.width
            sidebarState: sidebar.sidebarState
        }
        // The list keeps its place while its screen lives, however often it is rebuilt.
        onContentYChanged: {
            if (restored && sidebar.pageStorage)
                sidebar.pageStorage.setValue("sidebar-chat-list", contentY)
        }
        Component.onCompleted: {
            const kept = sidebar.pageStorage ? sidebar.pageStorage.value("sidebar-chat-list") : undefined
            if (kept !== undefined)
                contentY = kept
            restored = true
        }
    }
    Label {
        anchors.fill: list
        anchors.margins: Theme.spacingL
        visible: sidebar.rowCount === 0
        text: sidebar.sidebarState.emptyText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        color: Theme.paletteRole(sidebar.ApplicationWindow.window, "muted")
    }
}
