import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Relay
import Tessary.Voice
import Tessary.Console

// "Разрешения этого компьютера" as a full page: on a confirmed computer the grants other
// devices may use, elsewhere why there are none; then the microphone test, whose text
// goes into the field below and nowhere else, and the way to the sound settings. Pushed
// onto a StackView it offers the way back.
Page {
    id: page
    objectName: "localDeviceAccessPage"

    property NetworkLink link: null
    readonly property LocalDeviceAccessPageModel model: access
    readonly property color mutedColour: Theme.skinColor(page.ApplicationWindow.window, Theme.muted)

    title: access.title

    LocalDeviceAccessPageModel {
        id: access
        link: page.link
    }
    Component.onDestruction: access.close()

    header: ToolBar {
        id: bar
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingS
            anchors.rightMargin: Theme.spacingS
            spacing: Theme.spacingXs

            IconButton {
                visible: page.StackView.view !== null && page.StackView.index > 0
                iconName: "arrow_back"
                hint: "Назад"
                iconColor: bar.Material.foreground
                onClicked: page.StackView.view.pop()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingS
                text: page.title
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
        }
    }

    ScrollArea {
        id: scroller
        anchors.fill: parent
        contentHeight: body.implicitHeight + 2 * Theme.spacingXl
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            width: Math.min(720, scroller.width - 2 * Theme.spacingL)
            x: (scroller.width - width) / 2
            y: Theme.spacingL
            spacing: Theme.spacingM

            Label {
                Layout.fillWidth: true
                text: "Доступ к папкам и приёму голоса задаётся на этом компьютере. Полный доступ в чате не заменяет эти настройки."
                wrapMode: Text.Wrap
            }
            Loader {
                Layout.fillWidth: true
                active: access.grantsShown
                visible: active
                sourceComponent: LocalResourceSettings {
                    link: page.link
                }
            }
            Label {
                objectName: "accessExplanation"
                Layout.fillWidth: true
                visible: !access.grantsShown
                text: "Папки и приём голоса доступны на подтверждённом компьютере-исполнителе. Пульт не выдаёт себе эти права."
                color: page.mutedColour
                wrapMode: Text.Wrap
            }
            MenuSeparator {
                Layout.fillWidth: true
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingM
                MaterialIcon {
                    Layout.alignment: Qt.AlignTop
                    name: "mic"
                    size: 28
                    color: Theme.paletteRole(page.ApplicationWindow.window, "accent")
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: "Проверка микрофона"
                        font.pixelSize: Theme.fontLarge
                        font.weight: Font.Bold
                        wrapMode: Text.Wrap
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Запись и распознавание добавят текст ниже. Поручение помощнику не отправляется."
                        color: page.mutedColour
                        wrapMode: Text.Wrap
                    }
                }
            }
            VoiceInputButtonView {
                Layout.fillWidth: true
                service: access.voice
                field: testText
                recordEnabled: true
                compact: false
                unavailableText: access.unavailableText
            }
            Label {
                Layout.fillWidth: true
                text: "Текст проверки микрофона"
                font.pixelSize: Theme.fontSmall
                color: page.mutedColour
                Accessible.ignored: true
            }
            ScrollView {
                Layout.fillWidth: true
                // Two to six lines, then it scrolls.
                Layout.preferredHeight: Math.max(fontMetrics.lineSpacing * 2,
                                                 Math.min(testText.contentHeight, fontMetrics.lineSpacing * 6))
                                        + testText.topPadding + testText.bottomPadding
                TextArea {
                    id: testText
                    objectName: "micTestText"
                    wrapMode: TextEdit.Wrap
                    Accessible.name: "Текст проверки микрофона"
                    background: Rectangle {
                        radius: Theme.radiusS
                        color: "transparent"
                        border.width: testText.activeFocus ? 2 : 1
                        border.color: testText.activeFocus ? Theme.paletteRole(page.ApplicationWindow.window, "accent")
                                                           : page.mutedColour
                    }
                }
                FontMetrics {
                    id: fontMetrics
                    font: testText.font
                }
            }
            FlatTextButton {
                objectName: "openSoundSettings"
                iconName: "settings"
                text: "Открыть настройки микрофона"
                onClicked: access.soundSettings()
            }
            Label {
                objectName: "soundSettingsError"
                Layout.fillWidth: true
                visible: access.settingsError !== ""
                text: access.settingsError
                color: Theme.role(page.ApplicationWindow.window, "error", "#B3261E")
                wrapMode: Text.Wrap
            }
        }
    }
}
