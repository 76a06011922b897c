import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// The conversation's header: the computer, the readiness and the settings; the chat's title
// with the pane buttons; the switch that folds the course of work. In focus mode or on a
// low screen the first row is left out and the readiness moves into the title row.
ColumnLayout {
    id: header
    objectName: "conversation-summary"

    property PhoneScreen screen: null
    property WorkspaceLayout layout: null
    property bool wide: true
    property bool compact: false
    readonly property bool folded: compact || (layout !== null && layout.focused)

    signal settings
    signal chatList

    spacing: 2

    ColumnLayout {
        objectName: "phone-compact-header"
        Layout.fillWidth: true
        spacing: 2

        RowLayout {
            id: hostRow
            Layout.fillWidth: true
            visible: !header.folded
            spacing: Theme.spacingS
            // The computer's whole name comes before the picture beside it: on a narrow
            // screen the picture gives its room to the name. The row's width is settled in
            // the middle of laying the window out, so the picture comes and goes after it.
            readonly property bool iconFits: header.width >= Theme.spacingS + computerIcon.implicitWidth + 4 * spacing
                                             + picker.implicitWidth + hostBadge.implicitWidth
                                             + settingsButton.implicitWidth
            property bool iconShown: true
            onIconFitsChanged: Qt.callLater(() => hostRow.iconShown = hostRow.iconFits)
            MaterialIcon {
                id: computerIcon
                Layout.leftMargin: Theme.spacingS
                visible: hostRow.iconShown
                name: "computer"
                size: 22
            }
            PhoneHostPicker {
                id: picker
                Layout.fillWidth: true
                Layout.maximumWidth: 360
                screen: header.screen
            }
            Item {
                Layout.fillWidth: true
            }
            PhoneReadinessBadge {
                id: hostBadge
                screen: header.screen
                onClicked: header.settings()
            }
            IconButton {
                id: settingsButton
                objectName: "phone-settings"
                hint: "Настройки разговора"
                iconName: "tune"
                onClicked: header.settings()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            Label {
                id: title
                objectName: "phone-chat-title"
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                text: header.screen ? header.screen.chatTitle : ""
                font.pixelSize: Theme.fontLarge
                font.weight: Font.Bold
                elide: Text.ElideRight
                maximumLineCount: 1
                Accessible.name: text
                Accessible.description: header.screen ? header.screen.folderTooltip : ""
                HoverHandler {
                    id: titleHover
                }
                HoverHint {
                    id: titleHint
                    owner: title
                    hovered: titleHover.hovered
                }
                ToolTip.visible: titleHint.shown
                ToolTip.text: header.screen ? header.screen.folderTooltip : ""
            }
            PhoneReadinessBadge {
                visible: header.folded
                screen: header.screen
                onClicked: header.settings()
            }
            Loader {
                // "Расход ИИ": only while the relay grants viewing; absent, it takes no room.
                objectName: "usage-entry"
                sourceComponent: header.ApplicationWindow.window ? header.ApplicationWindow.window.usageEntry : null
                visible: item !== null && item.shown
            }
            WorkspacePanelActions {
                layout: header.layout
                wide: header.wide
                hasProject: false
                onNavigation: header.chatList()
            }
        }
    }
    ConversationWorkToggle {
        Layout.leftMargin: Theme.spacingXs
        layout: header.layout
        conversationKey: header.screen ? header.screen.workKey : []
        hasWork: header.screen !== null && header.screen.hasWork
    }
}
