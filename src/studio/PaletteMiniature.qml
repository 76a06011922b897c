import QtQuick
import Tessary.Studio

// The small picture of one palette on a gallery card: a side strip, a bar and a block with
// an accent line, in the palette's own colours. Screen readers skip it; the card speaks.
Rectangle {
    id: picture

    // The card's "miniature" colours: background, outline, strip, bar, block, line.
    property var colours: ({})

    implicitHeight: 65
    radius: 6
    color: colours.background
    border.width: 1
    border.color: colours.outline
    Accessible.ignored: true

    Row {
        anchors.fill: parent
        anchors.margins: 7
        spacing: 6
        Rectangle {
            width: 18
            height: parent.height
            color: picture.colours.strip
        }
        Column {
            id: main
            width: parent.width - 18 - 6
            height: parent.height
            spacing: 5
            Rectangle {
                anchors.right: parent.right
                width: main.width * 0.65
                height: 13
                color: picture.colours.bar
            }
            Rectangle {
                width: main.width
                height: main.height - 13 - 5
                color: picture.colours.block
                Rectangle {
                    x: 5
                    y: 5
                    width: 35
                    height: 3
                    color: picture.colours.line
                }
            }
        }
    }
}
