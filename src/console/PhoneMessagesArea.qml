import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The conversation's messages, newest at the bottom: the list runs from the bottom up, with
// "Более новые сообщения" below the newest while an older fragment shows and the earlier
// history control above the oldest. Scrolling near the top loads older pages; the round
// button brings back the newest messages.
Item {
    id: area

    property PhoneScreen screen: null
    property WorkspaceLayout layout: null
    property PageStorage storage: null
    readonly property PhoneControls controls: screen ? screen.controls : null
    readonly property ConversationScrollback pager: controls ? controls.scrollback : null
    readonly property var work: layout && layout.workStates && screen ? layout.workFor(screen.workKey)
                                                                      : ({ "collapsed": false, "generation": 0 })
    readonly property string listKey: screen ? screen.listKey : ""

    function toNewest() {
        if (area.pager && !area.pager.following)
            area.pager.loadLatest()
        area.showNewest()
    }
    function showNewest() {
        list.followsNewest = true
        list.positionViewAtBeginning()
    }

    Connections {
        target: area.controls
        function onScrollToNewest() {
            area.showNewest()
        }
    }
    onListKeyChanged: area.showNewest()

    Label {
        objectName: "phone-empty"
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * Theme.spacingL, 520)
        visible: area.screen !== null && area.screen.emptyText !== ""
        text: area.screen ? area.screen.emptyText : ""
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: Theme.skinColor(area.ApplicationWindow.window, Theme.muted)
    }

    ListView {
        id: list
        objectName: "phone-messages"
        anchors.fill: parent
        verticalLayoutDirection: ListView.BottomToTop
        leftMargin: Theme.spacingS
        rightMargin: Theme.spacingS + 12
        // A long message takes several rows, one part of its text each, so only the parts
        // in view are laid out; they join, and messages stand apart (see the delegate).
        spacing: 0
        clip: true
        // A list on the accessibility bus, so that a row scrolled past its edge is known to be
        // out of sight: Qt reports it on screen while it lies inside the window.
        Accessible.role: Accessible.List
        model: area.screen ? area.screen.messages : null
        ScrollBar.vertical: ScrollBar {
            Accessible.name: "Прокрутка переписки"
            onPressedChanged: {
                if (!pressed)
                    list.followsNewest = list.atYEnd
            }
        }
        // The list's start is its bottom: newer pages below the newest message.
        header: Item {
            width: ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin
            height: newer.visible ? newer.implicitHeight + Theme.spacingS : 0
            FlatTextButton {
                id: newer
                objectName: "history-newer"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: area.screen !== null && area.screen.fragmentText !== ""
                enabled: area.pager !== null && !area.pager.loading
                text: "Более новые сообщения"
                iconName: "expand_more"
                onClicked: area.pager.loadNewer()
            }
        }
        footer: EarlierHistoryButton {
            width: ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin
            visible: area.controls !== null && area.controls.earlierRow && shows !== ""
            scrollback: area.pager
        }
        delegate: Item {
            id: row
            required property int index
            required property bool isUser
            required property var phase
            required property bool streaming
            required property var identity
            required property int position
            required property string text
            required property int part
            required property bool lastPart
            width: ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin
            // The space below a message's last part, but for the newest one.
            implicitHeight: card.implicitHeight + (lastPart && index > 0 ? Theme.spacingM : 0)
            ConversationMessageCard {
                id: card
                width: parent.width
                text: row.text
                part: row.part
                lastPart: row.lastPart
                isUser: row.isUser
                phase: row.phase
                streaming: row.streaming
                workCollapsed: area.work.collapsed
                storageKey: ConversationMessageStyle.keyOf(area.screen.cardKey, row.identity, row.position, area.work.generation)
                pageStorage: area.storage
            }
        }
        // A list shown at its newest message stays there as messages come and grow (an
        // approved step, the answer that follows); one the person scrolled away stays put.
        property bool followsNewest: true
        function keepNewest() {
            if (followsNewest)
                Qt.callLater(list.positionViewAtBeginning)
        }
        onCountChanged: keepNewest()
        onContentHeightChanged: keepNewest()
        onMovementEnded: followsNewest = atYEnd
        onContentYChanged: {
            if (area.controls && count > 0)
                area.controls.historyScrolled(contentY - originY)
        }
    }

    RoundButton {
        id: latest
        objectName: "phone-latest"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.spacingM
        // Away from the newest messages, or while an older fragment shows.
        visible: list.count > 0 && (!list.atYEnd || (area.pager !== null && !area.pager.following))
        text: "К последним сообщениям"
        display: AbstractButton.IconOnly
        Accessible.name: text
        ToolTip.visible: latestHint.shown
        ToolTip.text: text
        ToolTip.delay: 500
        HoverHint {
            id: latestHint
            owner: latest
            hovered: latest.hovered
            pressed: latest.pressed
        }
        contentItem: MaterialIcon {
            name: "arrow_downward"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        onClicked: area.toNewest()
    }
}
