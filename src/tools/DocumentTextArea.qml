import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// A field of several lines that shows up to `visibleLines` of them and scrolls beyond;
// the Tab key types a tab, as table cells need. Every change the person makes is
// reported with `edited`; `text` follows its owner.
ScrollView {
    id: field

    property string caption
    property int visibleLines: 4
    property string text
    signal edited(string value)

    Layout.fillWidth: true
    Layout.preferredHeight: Math.min(area.implicitHeight,
                                     area.topPadding + area.bottomPadding + visibleLines * fontMetrics.lineSpacing + 16)

    FontMetrics {
        id: fontMetrics
        font: area.font
    }
    TextArea {
        id: area
        placeholderText: field.caption
        text: field.text
        wrapMode: TextEdit.Wrap
        Accessible.name: field.caption
        Keys.onTabPressed: event => {
            area.insert(area.cursorPosition, "\t")
            event.accepted = true
        }
        onTextChanged: {
            if (text !== field.text)
                field.edited(text)
        }
    }
}
