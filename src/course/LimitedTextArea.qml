import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Course
import Tessary.Studio

// A multi-line field with its label, a limit counted in UTF-16 code units (the unit the
// progress file checks) and the count under it. An edit that would pass the limit is
// refused as a whole, so nothing already written is cut off; `edited` reports every kept
// text. Between `minLines` and `maxLines` lines high, scrolling beyond.
ColumnLayout {
    id: limited

    property string label
    property string hint
    property int limit: 0
    property int minLines: 3
    property int maxLines: 7
    property string errorText
    property alias text: area.text
    readonly property var win: limited.ApplicationWindow.window
    signal edited(string text)

    // Sets the text as a whole (the field's first content), within the limit.
    function setText(text) {
        area.text = TrainerText.clip(text, limited.limit)
    }
    function focusField() {
        area.forceActiveFocus()
    }

    spacing: Theme.spacingXs

    Label {
        Layout.fillWidth: true
        text: limited.label
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(limited.win, Theme.muted)
        Accessible.ignored: true
    }
    // A plain Flickable rather than a ScrollView: a ScrollView keeps every wheel turn over it,
    // even one its text cannot follow, and the lesson page around it would stand still.
    // This one takes the wheel only while its text has more to show in the wheel's
    // direction; otherwise the turn goes on to the page.
    ScrollArea {
        id: scroller
        Layout.fillWidth: true
        readonly property real lineHeight: fontMetrics.lineSpacing
        Layout.preferredHeight: Math.max(limited.minLines * lineHeight,
                                         Math.min(limited.maxLines * lineHeight, area.contentHeight))
                                + area.topPadding + area.bottomPadding
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        ScrollBar.vertical: ScrollBar {}

        TextArea.flickable: TextArea {
            id: area
            property string kept: ""
            wrapMode: TextEdit.Wrap
            placeholderText: limited.hint
            selectByMouse: true
            Accessible.name: limited.label
            Accessible.description: limited.hint
            onTextChanged: {
                if (text.length > limited.limit && limited.limit > 0) {
                    const cursor = Math.max(0, cursorPosition - (text.length - kept.length))
                    text = kept
                    cursorPosition = Math.min(cursor, text.length)
                    return
                }
                if (text === kept)
                    return
                kept = text
                limited.edited(text)
            }
        }
    }
    FontMetrics {
        id: fontMetrics
        font: area.font
    }
    RowLayout {
        Layout.fillWidth: true
        Label {
            Layout.fillWidth: true
            visible: limited.errorText !== ""
            text: limited.errorText
            color: Theme.role(limited.win, "error", "#B3261E")
            wrapMode: Text.Wrap
        }
        Item {
            Layout.fillWidth: true
            visible: limited.errorText === ""
        }
        Label {
            text: area.text.length + " / " + limited.limit
            font.pixelSize: Theme.fontSmall
            color: Theme.skinColor(limited.win, Theme.muted)
        }
    }
}
