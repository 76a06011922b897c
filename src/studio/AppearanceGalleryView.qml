import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The appearance gallery over AppearanceGallery: the twenty palettes as cards (5, 3, 2 or
// 1 to a row, never 4), one click to apply and store a palette, and a sample conversation
// in the selected palette in a computer or a phone shape. It finds the window's
// AppearanceController itself; the network page places it as its appearance section and
// AppearanceGalleryPage puts it on a page of its own.
ScrollArea {
    id: view
    objectName: "appearance-gallery"

    // The screen's storage, where it keeps its scroll position; none: nothing is kept.
    property PageStorage pageStorage: null
    readonly property AppearanceGallery gallery: model
    readonly property var win: view.ApplicationWindow.window

    contentHeight: column.implicitHeight + 40
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    onContentYChanged: if (pageStorage && moving) pageStorage.setValue(model.keys.scroll, contentY)
    Component.onCompleted: {
        const kept = pageStorage ? pageStorage.value(model.keys.scroll) : undefined
        if (kept !== undefined)
            contentY = kept
    }
    Component.onDestruction: model.dispose()

    AppearanceGallery {
        id: model
        controller: Theme.scopeOf(view.win)
        width: cards.width
        sampleWidth: Math.min(column.width, sampleMaxWidth)
        onMessage: (text, ms) => Theme.notify(view.win, text, ms)
    }

    ColumnLayout {
        id: column
        width: Math.min(view.width - 40, 1200)
        x: (view.width - width) / 2
        y: 20
        spacing: Theme.spacingM

        Label {
            Layout.fillWidth: true
            text: "Своя атмосфера"
            font.pixelSize: Theme.fontHeadline
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: "20 тем: 10 светлых и 10 тёмных. Нажмите на карточку, чтобы изменить оформление приложения."
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: "Одно нажатие применяет тему ко всему окну и сохраняет её на этом устройстве. Двойное нажатие не требуется."
            color: Theme.skinColor(view.win, Theme.muted)
            wrapMode: Text.Wrap
        }

        Flow {
            id: cards
            objectName: "appearance-cards"
            Layout.fillWidth: true
            spacing: model.gap
            Repeater {
                model: view.gallery.cards
                delegate: AbstractButton {
                    id: card
                    required property var modelData
                    required property int index
                    objectName: modelData.key
                    width: view.gallery.cardWidth
                    text: modelData.name
                    checkable: false
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.name
                    Accessible.description: (modelData.applied ? "Применена · " : "") + modelData.kind
                    Accessible.checkable: true
                    Accessible.checked: modelData.applied
                    onClicked: view.gallery.choose(index)
                    padding: 10
                    background: Rectangle {
                        radius: 12
                        color: Theme.role(view.win, "surface", Theme.white)
                        border.width: card.modelData.applied ? 2 : 1
                        border.color: card.modelData.applied ? Theme.role(view.win, "primary", Theme.ink)
                                                             : Theme.role(view.win, "outlineVariant", "#CAC4D0")
                    }
                    contentItem: ColumnLayout {
                        spacing: 6
                        PaletteMiniature {
                            Layout.fillWidth: true
                            colours: card.modelData.miniature
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            Label {
                                Layout.fillWidth: true
                                text: card.modelData.name
                                font.weight: Font.DemiBold
                                elide: Text.ElideRight
                                Accessible.ignored: true
                            }
                            MaterialIcon {
                                visible: card.modelData.applied
                                name: "check_circle"
                                size: 18
                                color: Theme.role(view.win, "primary", Theme.ink)
                            }
                        }
                        Label {
                            text: card.modelData.kind
                            font.pixelSize: Theme.fontSmall
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }

        Label {
            objectName: view.gallery.keys.selectedName
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingM
            text: view.gallery.selectedName
            font.pixelSize: Theme.fontTitle
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: view.gallery.selectedDescription
            wrapMode: Text.Wrap
        }
        Row {
            spacing: Theme.spacingS
            ChoiceChip {
                text: "Компьютер"
                iconName: "desktop_windows"
                selected: !view.gallery.phonePreview
                onClicked: view.gallery.phonePreview = false
            }
            ChoiceChip {
                text: "Телефон"
                iconName: "smartphone"
                selected: view.gallery.phonePreview
                onClicked: view.gallery.phonePreview = true
            }
        }
        AppearanceSample {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(column.width, view.gallery.sampleMaxWidth)
            gallery: view.gallery
        }
        Label {
            Layout.fillWidth: true
            text: view.gallery.sample.note
            color: Theme.skinColor(view.win, Theme.muted)
            wrapMode: Text.Wrap
        }
    }
}
