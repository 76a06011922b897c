import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Console

// A list entry that opens a service's screen as a new page on the stack it lives in (the
// studio's window, the console's, the assistant settings page's); without one it asks
// whoever shows it through `pageRequested`.
NetworkListEntry {
    id: link

    property Component page: null
    property var pageProperties: ({})
    signal pageRequested(Component component, var properties)

    function stack() {
        for (let item = link.parent; item; item = item.parent) {
            if (item.push !== undefined && item.pop !== undefined && item.depth !== undefined)
                return item
        }
        return null
    }

    Layout.fillWidth: true
    onActivated: {
        const view = link.stack()
        if (view)
            view.push(link.page, link.pageProperties)
        else
            link.pageRequested(link.page, link.pageProperties)
    }
}
