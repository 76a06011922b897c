import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The studio's message entry: the task's text (kept by the hub, so it outlives this view),
// the files attached to the current project, the last failure, and the row of attach,
// full-access switch and send.
ColumnLayout {
    id: view

    required property DesktopComposer composer
    required property ComposerText textModel
    // The dictation control, handed in by the window (it lives in a module above this
    // one); given `service`, `field`, `recordEnabled`, `compact` and `unavailableText`.
    property Component voiceControl: null

    spacing: Theme.spacingXs

    ScrollView {
        id: fieldScroll
        Layout.fillWidth: true
        // Two to four lines, then it scrolls.
        Layout.preferredHeight: Math.max(field.lineHeight * 2, Math.min(field.contentHeight, field.lineHeight * 4))
                                + field.topPadding + field.bottomPadding
        TextArea {
            id: field
            objectName: "message"

            readonly property real lineHeight: fontMetrics.lineSpacing

            placeholderText: view.composer.hint
            readOnly: !view.composer.fieldEditable
            wrapMode: TextEdit.Wrap
            Accessible.name: "Задача для помощника"
            Accessible.description: placeholderText
            // Tab leaves the field, as everywhere else on the page.
            Keys.onTabPressed: event => {
                nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                event.accepted = true
            }
            Keys.onBacktabPressed: event => {
                nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                event.accepted = true
            }
            Component.onCompleted: text = view.textModel.text
            onTextChanged: {
                if (text !== view.textModel.text)
                    view.textModel.text = text
            }
            Connections {
                target: view.textModel
                function onTextChanged() {
                    if (field.text !== view.textModel.text)
                        field.text = view.textModel.text
                }
            }
            FontMetrics {
                id: fontMetrics
                font: field.font
            }
        }
    }
    Label {
        objectName: "access-line"
        text: view.composer.accessLine
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(view.ApplicationWindow.window, Theme.muted)
    }
    ProgressBar {
        Layout.fillWidth: true
        visible: view.composer.attaching
        indeterminate: true
    }
    ScrollArea {
        objectName: "attachments"
        Layout.fillWidth: true
        visible: view.composer.attachments.length > 0
        implicitHeight: chips.implicitHeight
        contentWidth: chips.implicitWidth
        boundsBehavior: Flickable.StopAtBounds
        Row {
            id: chips
            spacing: Theme.spacingXs
            Repeater {
                model: view.composer.attachments
                delegate: Rectangle {
                    id: chip
                    required property var modelData
                    required property int index
                    implicitWidth: chipRow.implicitWidth + 16
                    implicitHeight: 32
                    radius: 8
                    color: Theme.skinColor(chip.ApplicationWindow.window, Theme.paleGreen)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Прикреплён файл " + modelData.name
                    Row {
                        id: chipRow
                        anchors.centerIn: parent
                        spacing: 4
                        MaterialIcon {
                            name: "insert_drive_file"
                            size: 16
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Label {
                            text: chip.modelData.name
                            font.pixelSize: Theme.fontSmall
                            Accessible.ignored: true
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        IconButton {
                            visible: view.composer.actionsOpen
                            width: 28
                            height: 28
                            padding: 0
                            hint: "Убрать файл " + chip.modelData.name
                            iconName: "close"
                            anchors.verticalCenter: parent.verticalCenter
                            onClicked: view.composer.removeAttachment(chip.index)
                        }
                    }
                }
            }
        }
    }
    Label {
        objectName: "composer-failure"
        Layout.fillWidth: true
        visible: view.composer.failureText !== ""
        text: view.composer.failureText
        color: Theme.role(view.ApplicationWindow.window, "error", "#B3261E")
        wrapMode: Text.Wrap
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.spacingXs
        IconButton {
            objectName: "attach-file"
            hint: view.composer.attachTooltip
            iconName: "attach_file"
            enabled: view.composer.actionsOpen
            onClicked: view.composer.attach()
        }
        IconButton {
            objectName: "full-access"
            hint: view.composer.switchTooltip
            iconName: view.composer.fullAccess ? "lock_open" : "lock"
            enabled: view.composer.actionsOpen
            checkable: true
            checked: view.composer.fullAccess
            Accessible.role: Accessible.CheckBox
            Accessible.checkable: true
            Accessible.checked: view.composer.fullAccess
            onClicked: {
                view.composer.toggle()
                checked = Qt.binding(() => view.composer.fullAccess)
            }
            background: Rectangle {
                implicitWidth: 40
                implicitHeight: 40
                radius: 20
                color: view.composer.fullAccess ? Theme.skinColor(view.ApplicationWindow.window, Theme.lightGreen)
                                                : "transparent"
            }
        }
        ReadAloudButton {
            objectName: "studio-read-aloud"
            visible: view.composer.speechControls !== null
            controls: view.composer.speechControls
        }
        Loader {
            id: voice
            objectName: "voice-place"
            // Another project starts dictation afresh with a control of its own.
            readonly property string key: view.composer.voiceKey
            active: view.voiceControl !== null && view.composer.voice !== null
            sourceComponent: view.voiceControl
            onKeyChanged: {
                if (active) {
                    active = false
                    active = Qt.binding(() => view.voiceControl !== null && view.composer.voice !== null)
                }
            }
            onLoaded: {
                item.service = Qt.binding(() => view.composer.voice)
                item.field = field
                item.recordEnabled = Qt.binding(() => view.composer.actionsOpen)
                item.compact = true
                item.unavailableText = view.composer.voiceUnavailableText
                item.detailsHost = voiceDetails
            }
        }
        Item {
            // The send button keeps to the right.
            Layout.fillWidth: true
        }
        Button {
            id: sendButton
            objectName: "send"
            highlighted: true
            text: view.composer.sendLabel
            enabled: view.composer.sendEnabled
            Accessible.name: text
            onClicked: view.composer.send()
            contentItem: Row {
                spacing: Theme.spacingXs
                MaterialIcon {
                    name: "arrow_upward"
                    size: 18
                    color: !sendButton.enabled ? sendButton.Material.hintTextColor : Theme.onAccent(sendButton.ApplicationWindow.window)
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    text: view.composer.sendLabel
                    color: !sendButton.enabled ? sendButton.Material.hintTextColor : Theme.onAccent(sendButton.ApplicationWindow.window)
                    Accessible.ignored: true
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
    // Dictation's settings, cancel, progress and messages, under the row with its whole
    // width: the row keeps one line however narrow the window.
    ColumnLayout {
        id: voiceDetails
        objectName: "voice-details-place"
        Layout.fillWidth: true
        visible: voice.item !== null && voice.item.detailsShown
        spacing: 0
    }
}
