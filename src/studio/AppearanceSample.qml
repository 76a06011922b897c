import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio

// The sample conversation under the gallery, in the selected palette and under a theme of
// its own: a top bar, and a row of the chat column (wide only), the conversation with the
// person's message, the work progress, the final answer and the composer, and the tools
// column (wide only).
Rectangle {
    id: sample
    objectName: "appearance-preview"

    required property AppearanceGallery gallery
    readonly property var theme: gallery.sampleTheme
    readonly property var p: theme.palette
    readonly property var texts: gallery.sample
    readonly property bool wide: gallery.sampleWide

    implicitHeight: body.implicitHeight
    color: p.background
    border.width: 1
    border.color: p.outline
    radius: theme.frameRadius
    clip: true
    Accessible.role: Accessible.Grouping
    Accessible.name: "Пример разговора"

    Material.theme: p.dark ? Material.Dark : Material.Light
    Material.accent: theme.primary
    Material.foreground: theme.onSurface
    Material.background: p.background

    component SampleText: Label {
        color: sample.p.ink
        font.family: sample.theme.fontFamily
        font.pixelSize: sample.theme.fontSize
        lineHeight: sample.theme.lineHeight
        wrapMode: Text.Wrap
    }
    component SampleBox: Rectangle {
        default property alias content: inner.data
        property alias spacing: inner.spacing
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight + 28
        radius: 10
        border.width: 1
        border.color: sample.p.outline
        ColumnLayout {
            id: inner
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 4
        }
    }

    ColumnLayout {
        id: body
        width: parent.width
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: bar.implicitHeight + 32
            color: sample.p.surface
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: sample.p.outline
            }
            RowLayout {
                id: bar
                x: 16
                y: 16
                width: parent.width - 32
                spacing: Theme.spacingS
                MaterialIcon {
                    name: "dashboard"
                    size: 22
                    color: sample.p.accent
                }
                SampleText {
                    text: sample.texts.product
                    font.bold: true
                }
                SampleText {
                    Layout.fillWidth: true
                    text: sample.texts.badge
                    font.pixelSize: 11
                    color: sample.p.muted
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 16

            ColumnLayout {
                visible: sample.wide
                Layout.fillWidth: false
                Layout.preferredWidth: 170
                Layout.maximumWidth: 170
                Layout.alignment: Qt.AlignTop
                spacing: 8
                SampleText {
                    text: sample.texts.chatsTitle
                    font.pixelSize: 12
                    color: sample.p.muted
                }
                SampleBox {
                    color: sample.p.accentSoft
                    SampleText {
                        Layout.fillWidth: true
                        text: sample.texts.activeChat
                        font.pixelSize: 12
                    }
                }
                SampleText {
                    text: sample.texts.otherChat
                    font.pixelSize: 12
                    color: sample.p.muted
                }
            }

            ColumnLayout {
                id: mainColumn
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 12
                SampleText {
                    Layout.fillWidth: true
                    text: sample.texts.heading
                    font.weight: Font.DemiBold
                }
                // The person's message: 92 per cent of the column, on the right.
                Item {
                    Layout.fillWidth: true
                    implicitHeight: userBox.implicitHeight
                    SampleBox {
                        id: userBox
                        anchors.right: parent.right
                        width: parent.width * 0.92
                        color: sample.p.accentSoft
                        SampleText {
                            text: sample.texts.userLabel
                            font.pixelSize: 11
                            font.bold: true
                        }
                        SampleText {
                            Layout.fillWidth: true
                            text: sample.texts.userText
                        }
                    }
                }
                SampleBox {
                    color: sample.p.backgroundAlt
                    RowLayout {
                        Layout.fillWidth: true
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            SampleText {
                                text: sample.texts.progressTitle
                                font.weight: Font.DemiBold
                            }
                            SampleText {
                                text: sample.texts.progressMeta
                                font.pixelSize: 12
                                color: sample.p.muted
                            }
                        }
                        FlatTextButton {
                            objectName: sample.gallery.keys.progressToggle
                            text: sample.gallery.progressToggleText
                            iconName: Theme.icon(sample.gallery.progressToggleIcon)
                            onClicked: sample.gallery.toggleProgress()
                        }
                    }
                    Column {
                        objectName: sample.gallery.keys.progressSteps
                        visible: sample.gallery.progressExpanded
                        Repeater {
                            model: sample.texts.progressSteps
                            delegate: SampleText {
                                required property string modelData
                                text: modelData
                                font.pixelSize: 12
                                lineHeight: 1.9
                                color: sample.p.muted
                            }
                        }
                    }
                }
                SampleBox {
                    color: sample.p.surface
                    SampleText {
                        text: sample.texts.answerLabel
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: sample.p.accent
                    }
                    SampleText {
                        Layout.fillWidth: true
                        text: sample.texts.answerHeadline.join("\n")
                        font.pixelSize: 24
                        font.weight: Font.DemiBold
                        lineHeight: 1.3
                    }
                    SampleText {
                        Layout.fillWidth: true
                        text: sample.texts.answerText
                    }
                    Repeater {
                        model: sample.texts.answerChecks
                        delegate: SampleText {
                            required property string modelData
                            Layout.fillWidth: true
                            text: modelData
                            font.pixelSize: 12
                            lineHeight: 1.9
                        }
                    }
                }
                SampleBox {
                    color: sample.p.surface
                    SampleText {
                        text: sample.texts.composerPlaceholder
                        color: sample.p.muted
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        MaterialIcon {
                            name: "attach_file"
                            size: 18
                            color: sample.p.muted
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                        MaterialIcon {
                            name: "mic"
                            size: 20
                            color: sample.p.muted
                        }
                        MaterialIcon {
                            name: "send"
                            size: 20
                            color: sample.p.accent
                        }
                    }
                }
            }

            ColumnLayout {
                visible: sample.wide
                Layout.fillWidth: false
                Layout.preferredWidth: 150
                Layout.maximumWidth: 150
                Layout.alignment: Qt.AlignTop
                spacing: 6
                SampleText {
                    text: sample.texts.toolsTitle
                    font.pixelSize: 12
                    color: sample.p.muted
                }
                MaterialIcon {
                    name: "folder"
                    color: sample.p.accent
                }
                SampleText {
                    text: sample.texts.filesLabel
                    font.pixelSize: 12
                }
                SampleText {
                    text: sample.texts.devices.join("\n")
                    font.pixelSize: 12
                    lineHeight: 2.0
                    color: sample.p.muted
                }
            }
        }
    }
}
