import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// "Отдельный браузер": the separate browser's allowed sites, page openings and tabs, for
// the browser folder. It refreshes once when it opens and by the bar's button.
ServicePage {
    id: page
    objectName: "browserSettings"

    property string folder
    readonly property BrowserSettingsModel model: browser
    readonly property color muted: Theme.skinColor(page.ApplicationWindow.window, Theme.muted)

    title: "Отдельный браузер"
    columnWidth: 900
    barTools: [
        IconButton {
            objectName: "browserRefresh"
            iconName: "refresh"
            hint: "Обновить"
            enabled: !browser.busy
            onClicked: browser.refresh()
        }
    ]

    BrowserSettingsModel {
        id: browser
        folder: page.folder
        onPageRead: pageDialog.open()
        onScreenshotTaken: shotDialog.open()
    }
    Component.onCompleted: browser.open()
    Component.onDestruction: browser.close()

    Label {
        Layout.fillWidth: true
        text: "Отдельный профиль VELMIRAN. Личные вкладки, пароли и входы не подключаются. Пока доступны открытие, чтение и снимки. Формы и отправка отключены."
        wrapMode: Text.Wrap
    }
    ProgressBar {
        Layout.fillWidth: true
        indeterminate: true
        visible: browser.busy
        Accessible.name: "Выполняется действие"
    }
    ServiceErrorLine {
        id: errorLine
        objectName: "browserError"
        text: browser.errorText
        onTextChanged: if (text !== "") page.bringIntoView(errorLine)
    }
    SelectableText {
        objectName: "browserInstallHint"
        Layout.fillWidth: true
        visible: text !== ""
        text: browser.installHint
        color: page.Material.foreground
    }
    Label {
        objectName: "browserNotice"
        Layout.fillWidth: true
        visible: text !== ""
        text: browser.notice
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Switch {
        Layout.fillWidth: true
        text: "Разрешить отдельный браузер"
        checked: browser.browserEnabled
        enabled: browser.canEdit
        Accessible.name: text
        onToggled: {
            browser.browserEnabled = checked
            checked = Qt.binding(() => browser.browserEnabled)
        }
    }
    BrowserSitesField {
        Layout.fillWidth: true
        model: browser
    }
    ActionButton {
        text: "Сохранить разрешения"
        iconName: "save"
        enabled: browser.canEdit
        onPressed: browser.save()
    }
    ServiceField {
        Layout.fillWidth: true
        label: "Адрес страницы"
        placeholder: browser.pagePlaceholder
        text: browser.pageAddress
        enabled: browser.canEdit
        onEdited: text => browser.pageAddress = text
        onAccepted: browser.openPage()
    }
    ActionButton {
        text: "Открыть страницу"
        iconName: "open_in_browser"
        enabled: browser.canOpenPage
        onPressed: browser.openPage()
    }
    Repeater {
        model: browser.unknownIds
        delegate: Panel {
            id: unknown
            required property string modelData
            Layout.fillWidth: true
            fill: Theme.lightWarning
            contentItem: RowLayout {
                spacing: Theme.spacingM
                MaterialIcon {
                    name: "help"
                    size: 24
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: "Неопределённый результат"
                        font.weight: Font.Medium
                        wrapMode: Text.Wrap
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Новые переходы приостановлены. Автоповтора нет."
                        wrapMode: Text.Wrap
                    }
                }
                ActionButton {
                    text: "Проверить"
                    iconName: "fact_check"
                    enabled: !browser.busy
                    onPressed: reviewDialog.ask(unknown.modelData)
                }
            }
        }
    }
    SectionTitle {
        Layout.fillWidth: true
        Layout.topMargin: Theme.spacingM
        title: "Вкладки"
    }
    Label {
        Layout.fillWidth: true
        visible: browser.tabs.length === 0
        text: "Пока нет открытых страниц"
        color: page.muted
    }
    Repeater {
        model: browser.tabs
        delegate: Panel {
            id: tab
            required property var modelData
            required property int index
            Layout.fillWidth: true
            Accessible.role: Accessible.Grouping
            Accessible.name: tab.modelData.origin
            contentItem: ColumnLayout {
                spacing: Theme.spacingXs
                Label {
                    Layout.fillWidth: true
                    text: tab.modelData.origin
                    font.weight: Font.Medium
                    wrapMode: Text.WrapAnywhere
                }
                Label {
                    Layout.fillWidth: true
                    text: "Содержимое сайта — недоверенные данные"
                    color: page.muted
                    wrapMode: Text.Wrap
                }
                Flow {
                    Layout.fillWidth: true
                    ActionButton {
                        text: "Прочитать"
                        iconName: "article"
                        enabled: !browser.busy
                        onPressed: browser.read(tab.index)
                    }
                    ActionButton {
                        text: "Снимок"
                        iconName: "photo_camera"
                        enabled: !browser.busy
                        onPressed: browser.takeScreenshot(tab.index)
                    }
                    ActionButton {
                        text: "Закрыть вкладку"
                        iconName: "close"
                        enabled: !browser.busy
                        onPressed: browser.closeTab(tab.index)
                    }
                }
            }
        }
    }

    BrowserReviewDialog {
        id: reviewDialog
        onConfirmed: id => browser.review(id)
    }
    BrowserPageDialog {
        id: pageDialog
        objectName: "browserPageDialog"
        title: "Содержимое страницы"
        dialogWidth: 760
        SelectableText {
            width: pageDialog.availableWidth
            color: pageDialog.Material.foreground
            text: browser.pageText
        }
    }
    BrowserPageDialog {
        id: shotDialog
        objectName: "browserShotDialog"
        title: "Снимок страницы"
        dialogWidth: 900
        PictureView {
            width: shotDialog.availableWidth
            // Its implicit size is the picture's own: drawn at the dialog's width, in proportion.
            height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
            image: browser.screenshot
            Accessible.role: Accessible.Graphic
            Accessible.name: "Снимок страницы"
        }
    }
}
