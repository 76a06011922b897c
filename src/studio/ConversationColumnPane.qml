import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The hub's dialog pane: the project's title with the pane buttons and, while a task runs,
// its stop; the host line; the status and model chips; the work toggle; the card of the
// agent's oldest request; the messages, newest at the bottom (or the welcome panel); and
// the composer, which lives as long as the pane.
ColumnLayout {
    id: column
    objectName: "conversation"

    required property CoachHome home
    property bool wide: true
    property bool hasProjectPane: false
    property bool learningOffered: false
    property PageStorage pageStorage: null
    // The composer's dictation control, once the window gives it.
    property Component voiceControl: null

    readonly property ConversationColumn conversation: home.conversation
    readonly property var conversationKey: conversation.workConversationKey
    // Reading `workStates` makes the cards follow every work toggle.
    readonly property var work: home.layout.workStates && home.layout.workFor(conversationKey)

    signal navigation
    signal project
    signal newProject
    signal modelSettings

    spacing: Theme.spacingXs

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: Theme.spacingS
        spacing: Theme.spacingXs
        Label {
            objectName: "conversation-title"
            Layout.fillWidth: true
            text: column.conversation.title
            font.pixelSize: Theme.fontLarge
            font.weight: Font.Bold
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Loader {
            // "Расход ИИ": only while the relay grants viewing; absent, it takes no room.
            objectName: "usage-entry"
            sourceComponent: column.ApplicationWindow.window ? column.ApplicationWindow.window.usageEntry : null
            visible: item !== null && item.shown
        }
        // Left of the pane buttons, so that when the task ends and the stop goes, nothing
        // moves under the pointer: a second press never lands on another button.
        IconButton {
            objectName: "stop-task"
            visible: column.conversation.showStop
            hint: "Остановить задачу"
            iconName: "stop_circle"
            iconColor: Theme.paletteRole(column.ApplicationWindow.window, "accentInk")
            onClicked: column.conversation.stop()
        }
        WorkspacePanelActions {
            layout: column.home.layout
            wide: column.wide
            hasProject: column.hasProjectPane
            onNavigation: column.navigation()
            onProject: column.project()
        }
    }
    Label {
        objectName: "host-line"
        Layout.fillWidth: true
        Layout.leftMargin: Theme.spacingS
        visible: column.conversation.showHostLine
        text: column.conversation.hostLine
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(column.ApplicationWindow.window, Theme.muted)
        elide: Text.ElideRight
    }
    Flow {
        Layout.fillWidth: true
        Layout.leftMargin: Theme.spacingS
        spacing: Theme.spacingXs

        Rectangle {
            // The agent's state; a label, not a control.
            objectName: "status-chip"
            implicitWidth: statusRow.implicitWidth + 20
            implicitHeight: 28
            radius: 8
            color: "transparent"
            border.width: 1
            border.color: Theme.paletteRole(column.ApplicationWindow.window, "outline")
            Accessible.role: Accessible.StaticText
            Accessible.name: column.conversation.statusText
            Row {
                id: statusRow
                anchors.centerIn: parent
                spacing: 6
                Rectangle {
                    visible: !column.conversation.statusBusy
                    width: 10
                    height: 10
                    radius: 5
                    color: "#2A8060"
                    anchors.verticalCenter: parent.verticalCenter
                }
                MaterialIcon {
                    visible: column.conversation.statusBusy
                    name: "autorenew"
                    size: 16
                    color: Theme.skinColor(column.ApplicationWindow.window, Theme.orange)
                    anchors.verticalCenter: parent.verticalCenter
                    RotationAnimator on rotation {
                        running: column.conversation.statusBusy
                        from: 0
                        to: 360
                        duration: 1200
                        loops: Animation.Infinite
                    }
                }
                Label {
                    text: column.conversation.statusText
                    font.pixelSize: Theme.fontSmall
                    Accessible.ignored: true
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        ChoiceChip {
            objectName: "model-chip"
            visible: column.conversation.showModelChip
            implicitHeight: 28
            text: column.conversation.modelChipText
            iconName: "tune"
            Accessible.description: "Выбрать модель и уровень рассуждения"
            onClicked: column.modelSettings()
        }
        ChoiceChip {
            id: limitsChip
            // The account's limits in brief; the settings page tells them in full.
            objectName: "limits-chip"
            visible: column.conversation.showLimitsChip
            implicitHeight: 28
            text: "Лимиты"
            iconName: "data_usage"
            Accessible.description: column.conversation.limitsTooltip
            ToolTip.text: column.conversation.limitsTooltip
            ToolTip.visible: limitsHint.shown && ToolTip.text !== ""
            ToolTip.delay: 500
            onClicked: column.conversation.openLimits()
            HoverHint {
                id: limitsHint
                owner: limitsChip
                hovered: limitsChip.hovered
                pressed: limitsChip.pressed
            }
        }
    }
    ConversationWorkToggle {
        Layout.leftMargin: Theme.spacingXs
        layout: column.home.layout
        conversationKey: column.conversationKey
        hasWork: column.conversation.messages.hasWork
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.paletteRole(column.ApplicationWindow.window, "outline")
    }
    AgentRequestCard {
        visible: column.conversation.hasRequest
        Layout.fillWidth: true
        conversation: column.conversation
    }
    ListView {
        id: messages
        objectName: "messages"
        visible: !column.conversation.showWelcome
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.topMargin: Theme.spacingXs
        clip: true
        // A list on the accessibility bus, so that a row scrolled past its edge is known to be
        // out of sight: Qt reports it on screen while it lies inside the window.
        Accessible.role: Accessible.List
        // Row 0 is the newest message's last part: the list grows upwards from the bottom.
        // A long message takes several rows, so only the parts in view are laid out.
        verticalLayoutDirection: ListView.BottomToTop
        model: column.conversation.messages
        ScrollBar.vertical: ScrollBar {}
        delegate: Item {
            id: row
            required property int index
            required property string text
            required property bool isUser
            required property var phase
            required property bool streaming
            required property string itemId
            required property int position
            required property int part
            required property bool lastPart
            width: ListView.view.width - Theme.spacingS
            // Messages stand apart, the parts of one message join: the space below a
            // message's last part, but for the newest one.
            implicitHeight: card.implicitHeight + (lastPart && index > 0 ? Theme.spacingM : 0)
            ConversationMessageCard {
                id: card
                width: parent.width
                text: row.text
                isUser: row.isUser
                phase: row.phase
                streaming: row.streaming
                part: row.part
                lastPart: row.lastPart
                workCollapsed: column.work.collapsed
                storageKey: ConversationMessageStyle.keyOf(column.conversationKey,
                                                           { "itemId": row.itemId, "phase": row.phase,
                                                             "role": row.isUser ? "user" : "assistant" },
                                                           row.position, column.work.generation)
                pageStorage: column.pageStorage
            }
        }
    }
    WelcomePanel {
        visible: column.conversation.showWelcome
        Layout.fillWidth: true
        Layout.fillHeight: true
        sidebar: column.home.sidebar
        learningOffered: column.learningOffered
        onNewProject: column.newProject()
    }
    DesktopComposerView {
        objectName: "desktop-composer-stable"
        Layout.fillWidth: true
        composer: column.home.desktopComposer
        textModel: column.home.composer
        voiceControl: column.voiceControl
    }
}
