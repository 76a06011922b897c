import QtQuick
import QtQuick.Controls
import Tessary.Studio
import Tessary.Tools

// The window of "--documents": the document workbench alone, on the data directory, in the
// chosen palette. The assistant is not there, so the workbench cannot ask it.
AppearanceApp {
    id: window
    objectName: "documentWorkbench"

    required property DocumentWorkbench workbench

    title: "Тессари"
    baseTheme: Theme.designTheme

    DocumentWorkbenchPage {
        anchors.fill: parent
        workbench: window.workbench
    }
}
