import QtQuick
import QtQuick.Controls
import Tessary.Studio
import Tessary.Console

// A VS Code chat's history as a page of its own on top of the whole window, wherever the
// opener sits: `show` puts a reader's page up, and the layer goes when the reader closes
// (back, Escape, or a chat continued), telling `finished` the page's answer.
Popup {
    id: historyLayer
    objectName: "vscodeHistoryLayer"

    property VscodeHistoryReader reader: null

    signal finished(bool result)

    function show(historyReader) {
        if (!historyReader)
            return
        reader = historyReader
        open()
    }

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    focus: true
    // The page answers Escape itself, so that the reader always hears how it closed.
    closePolicy: Popup.NoAutoClose

    background: Rectangle {
        color: historyLayer.Material.background
    }

    contentItem: Loader {
        active: historyLayer.reader !== null
        focus: true
        sourceComponent: VscodeHistoryPage {
            reader: historyLayer.reader
            focus: true
        }
    }

    Connections {
        target: historyLayer.reader
        function onClosed(result) {
            historyLayer.close()
            historyLayer.reader = null
            historyLayer.finished(result)
        }
    }
}
