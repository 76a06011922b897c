import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Voice
import Tessary.Console
import Tessary.Style as Style

// The task field and its controls: the waiting agent's request, the field with its hint and
// access line, the upload under way, the attached files, and the row of attach, full access,
// dictation and send (or stop while a task of this folder runs).
Panel {
    id: panel
    objectName: "phone-composer-panel"

    property PhoneScreen screen: null
    property bool compact: false
    readonly property PhoneControls controls: screen ? screen.controls : null
    readonly property color mutedColour: Theme.skinColor(panel.ApplicationWindow.window, Theme.muted)
    // The task field, named apart from the dictation control's own "field".
    readonly property Item taskField: field

    signal requests

    fill: Theme.white
    padding: Theme.spacingM

    contentItem: ColumnLayout {
        spacing: Theme.spacingS

        FlatTextButton {
            objectName: "phone-waiting"
            visible: panel.screen !== null && panel.screen.waitingButton
            text: "Codex ждёт разрешения"
            iconName: "front_hand"
            onClicked: panel.requests()
        }

        Label {
            text: "Что поручить Codex?"
            font.weight: Font.Medium
            Accessible.ignored: true
        }
        ScrollView {
            id: fieldScroll
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(field.implicitHeight,
                                             field.topPadding + field.bottomPadding
                                             + (panel.compact ? 2 : 3) * fontMetrics.lineSpacing)
            TextArea {
                id: field
                objectName: "phone-composer"
                text: panel.controls ? panel.controls.composer : ""
                placeholderText: panel.screen ? panel.screen.composerHint : ""
                wrapMode: TextEdit.Wrap
                Accessible.name: "Что поручить Codex?"
                Accessible.description: placeholderText
                // The conversation opens ready to type into.
                Component.onCompleted: forceActiveFocus()
                onTextChanged: {
                    if (panel.controls && text !== panel.controls.composer)
                        panel.controls.composer = text
                }
                // Tab leaves the field, as in every other field of the window.
                Keys.onTabPressed: event => {
                    const next = field.nextItemInFocusChain(true)
                    if (next)
                        next.forceActiveFocus(Qt.TabFocusReason)
                }
                Keys.onBacktabPressed: event => {
                    const previous = field.nextItemInFocusChain(false)
                    if (previous)
                        previous.forceActiveFocus(Qt.BacktabFocusReason)
                }
            }
            FontMetrics {
                id: fontMetrics
                font: field.font
            }
        }
        Label {
            objectName: "phone-access-line"
            Layout.fillWidth: true
            text: panel.screen ? panel.screen.accessLine : ""
            font.pixelSize: Theme.fontSmall
            color: panel.mutedColour
        }

        ColumnLayout {
            Layout.fillWidth: true
            visible: panel.controls !== null && panel.controls.uploading
            spacing: 2
            ProgressBar {
                Layout.fillWidth: true
                indeterminate: true
            }
            Label {
                text: panel.screen ? panel.screen.uploadLine : ""
                font.pixelSize: Theme.fontSmall
            }
        }

        ScrollArea {
            Layout.fillWidth: true
            Layout.preferredHeight: chips.implicitHeight
            visible: panel.controls !== null && panel.controls.attachments.length > 0
            contentWidth: chips.implicitWidth
            Row {
                id: chips
                spacing: Theme.spacingS
                Repeater {
                    model: panel.controls ? panel.controls.attachments : []
                    delegate: Rectangle {
                        id: chip
                        required property var modelData
                        required property int index
                        radius: Theme.radiusS
                        height: 32
                        width: chipRow.implicitWidth + Theme.spacingS * 2
                        color: Theme.paletteRole(chip.ApplicationWindow.window, "accentSoft")
                        Accessible.role: Accessible.ListItem
                        Accessible.name: modelData.name !== undefined ? modelData.name : ""
                        Row {
                            id: chipRow
                            anchors.verticalCenter: parent.verticalCenter
                            x: Theme.spacingS
                            spacing: 4
                            MaterialIcon {
                                name: "insert_drive_file"
                                size: 18
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Label {
                                text: chip.Accessible.name
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            IconButton {
                                implicitWidth: 28
                                implicitHeight: 28
                                hint: "Убрать файл " + chip.Accessible.name
                                iconName: "close"
                                enabled: panel.screen !== null && panel.screen.attachmentsRemovable
                                anchors.verticalCenter: parent.verticalCenter
                                onClicked: panel.controls.removeAttachment(chip.index)
                            }
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingXs
            IconButton {
                objectName: "phone-attach"
                hint: "Прикрепить файл"
                iconName: "attach_file"
                enabled: panel.screen !== null && panel.screen.attachEnabled
                onClicked: panel.controls.chooseAttachment()
            }
            IconButton {
                id: access
                objectName: "phone-full-access"
                // Green only while full access is wished and this host allows it: a green that
                // reads on its disc in every palette, also under the washes of the pointer and
                // of a press (measured against the farthest they take the disc).
                readonly property bool granted: panel.screen !== null && panel.screen.fullAccessSelected
                readonly property color disc: Qt.rgba(Theme.statusReady.r, Theme.statusReady.g, Theme.statusReady.b, 0.14)
                readonly property color ink: Theme.paletteRole(access.ApplicationWindow.window, "ink")
                readonly property color washedDisc: Qt.tint(Qt.tint(Theme.skinColor(access.ApplicationWindow.window, panel.fill),
                                                                    disc),
                                                            Qt.rgba(ink.r, ink.g, ink.b, 0.2))
                hint: panel.screen ? panel.screen.fullAccessTooltip : ""
                iconName: panel.screen ? panel.screen.fullAccessIcon : "lock"
                iconColor: granted ? Theme.legible(access.ApplicationWindow.window, Theme.statusReady, washedDisc) : ink
                enabled: panel.screen !== null && panel.screen.fullAccessEnabled
                Accessible.checkable: true
                Accessible.checked: panel.screen !== null && panel.screen.fullAccessSelected
                // Its own disc while granted, and the washes every button shows under the
                // pointer and held down.
                background: Rectangle {
                    implicitWidth: 40
                    implicitHeight: 40
                    radius: 20
                    color: access.Accessible.checked ? access.disc : "transparent"
                    Style.StateLayer {
                        anchors.fill: parent
                        radius: parent.radius
                        control: access
                    }
                }
                onClicked: panel.screen.toggleFullAccess()
            }
            ReadAloudButton {
                objectName: "phone-read-aloud"
                visible: panel.controls !== null && panel.controls.speechControls !== null
                controls: panel.controls ? panel.controls.speechControls : null
            }
            Loader {
                id: voice
                objectName: "phone-voice-place"
                // Another host or folder starts dictation afresh with a control of its own.
                readonly property string key: panel.screen ? panel.screen.voiceKey : ""
                active: panel.controls !== null && panel.controls.voiceService !== null
                onKeyChanged: {
                    if (active) {
                        active = false
                        active = Qt.binding(() => panel.controls !== null && panel.controls.voiceService !== null)
                    }
                }
                sourceComponent: VoiceInputButtonView {
                    service: panel.controls ? panel.controls.voiceService : null
                    field: panel.taskField
                    recordEnabled: panel.screen !== null && panel.screen.voiceEnabled
                    compact: true
                    unavailableText: panel.screen ? panel.screen.voiceUnavailableText : ""
                    detailsHost: voiceDetails
                }
            }
            Item {
                // The send button keeps to the right.
                Layout.fillWidth: true
            }
            FilledButton {
                objectName: "phone-send"
                visible: panel.screen !== null && panel.screen.showSend
                text: panel.screen ? panel.screen.sendLabel : ""
                enabled: panel.screen !== null && panel.screen.sendEnabled
                Accessible.name: text
                onClicked: panel.controls.sendNow()
            }
            PhoneTaskStopButton {
                visible: panel.screen !== null && !panel.screen.showSend
                stop: panel.controls ? panel.controls.stopControl : null
            }
        }
        // Dictation's settings, cancel, progress and messages, under the row with its
        // whole width: the row keeps one line however narrow the window.
        ColumnLayout {
            id: voiceDetails
            objectName: "phone-voice-details-place"
            Layout.fillWidth: true
            visible: voice.item !== null && voice.item.detailsShown
            spacing: 0
        }
    }
}
