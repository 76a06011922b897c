import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessary.Studio

// The model and effort choosers over the agent's model list (ModelControls). It keeps no
// choice of its own: a choice is reported, and the choosers show it once the creator has
// stored it and passes it back.
ColumnLayout {
    id: view
    objectName: "model-controls"

    // A ModelControls.
    required property var controls

    spacing: Theme.spacingXs

    Label {
        text: view.controls.modelCaption
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(view.ApplicationWindow.window, Theme.muted)
        Accessible.ignored: true
    }
    ComboBox {
        id: models
        objectName: "model-chooser"
        Layout.fillWidth: true
        model: view.controls.modelOptions
        textRole: "label"
        currentIndex: view.controls.modelIndex
        enabled: view.controls.modelChooserEnabled
        Accessible.name: view.controls.modelCaption
        onActivated: index => {
            view.controls.chooseModel(index)
            models.currentIndex = Qt.binding(() => view.controls.modelIndex)
        }
    }
    Label {
        Layout.topMargin: Theme.spacingS
        text: view.controls.effortCaption
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(view.ApplicationWindow.window, Theme.muted)
        Accessible.ignored: true
    }
    ComboBox {
        id: efforts
        objectName: "effort-chooser"
        Layout.fillWidth: true
        model: view.controls.effortOptions
        textRole: "label"
        currentIndex: view.controls.effortIndex
        enabled: view.controls.effortChooserEnabled
        Accessible.name: view.controls.effortCaption
        onActivated: index => {
            view.controls.chooseEffort(index)
            efforts.currentIndex = Qt.binding(() => view.controls.effortIndex)
        }
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: Theme.spacingS
        text: view.controls.hint
        font.pixelSize: Theme.fontSmall
        color: Theme.skinColor(view.ApplicationWindow.window, Theme.muted)
        wrapMode: Text.Wrap
    }
    Label {
        Layout.fillWidth: true
        visible: view.controls.emptyNote !== ""
        text: view.controls.emptyNote
        wrapMode: Text.Wrap
    }
}
