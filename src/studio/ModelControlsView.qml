import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The model and effort choosers over the agent's model list (ModelControls). It keeps no
// choice of its own: a choice is reported, and the choosers show it once the creator has
// stored it and passes it back. Without controls (a screen not yet connected) the choosers
// are empty and disabled.
ColumnLayout {
    id: view
    objectName: "model-controls"

    // A ModelControls, or null.
    property var controls: null

    readonly property color mutedColour: Theme.skinColor(view.ApplicationWindow.window, Theme.muted)

    spacing: Theme.spacingXs

    Label {
        text: view.controls ? view.controls.modelCaption : ""
        font.pixelSize: Theme.fontSmall
        color: view.mutedColour
        Accessible.ignored: true
    }
    ComboBox {
        id: models
        objectName: "model-chooser"
        Layout.fillWidth: true
        model: view.controls ? view.controls.modelOptions : []
        textRole: "label"
        currentIndex: view.controls ? view.controls.modelIndex : -1
        enabled: view.controls !== null && view.controls.modelChooserEnabled
        Accessible.name: view.controls ? view.controls.modelCaption : ""
        contentItem: ChoiceText { box: models }
        onActivated: index => {
            view.controls.chooseModel(index)
            models.currentIndex = Qt.binding(() => view.controls ? view.controls.modelIndex : -1)
        }
    }
    Label {
        Layout.topMargin: Theme.spacingS
        text: view.controls ? view.controls.effortCaption : ""
        font.pixelSize: Theme.fontSmall
        color: view.mutedColour
        Accessible.ignored: true
    }
    ComboBox {
        id: efforts
        objectName: "effort-chooser"
        Layout.fillWidth: true
        model: view.controls ? view.controls.effortOptions : []
        textRole: "label"
        currentIndex: view.controls ? view.controls.effortIndex : -1
        enabled: view.controls !== null && view.controls.effortChooserEnabled
        Accessible.name: view.controls ? view.controls.effortCaption : ""
        contentItem: ChoiceText { box: efforts }
        onActivated: index => {
            view.controls.chooseEffort(index)
            efforts.currentIndex = Qt.binding(() => view.controls ? view.controls.effortIndex : -1)
        }
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: Theme.spacingS
        text: view.controls ? view.controls.hint : ""
        font.pixelSize: Theme.fontSmall
        color: view.mutedColour
        wrapMode: Text.Wrap
    }
    Label {
        Layout.fillWidth: true
        visible: view.controls !== null && view.controls.emptyNote !== ""
        text: view.controls ? view.controls.emptyNote : ""
        wrapMode: Text.Wrap
    }
}
