import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessary.Studio
import Tessary.Tools

// The workbench's viewer: the recognition choice, then the shown document as text blocks,
// each with where it stands in the file and a way to add its number to the calculation;
// the search filters the blocks as it is typed. The document's actions (comparison and the
// assistant's prompts) sit above the blocks.
Item {
    id: viewer

    required property DocumentWorkbench workbench
    readonly property color mutedColour: Theme.skinColor(viewer.ApplicationWindow.window, Theme.muted)

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.spacingL
        anchors.topMargin: Theme.spacingM
        spacing: Theme.spacingS

        CheckBox {
            objectName: "documentsOcr"
            Layout.fillWidth: true
            text: "Распознавать сканы при открытии"
            checked: viewer.workbench.ocrChoice
            enabled: !viewer.workbench.busy && viewer.workbench.ocrAvailable
            onToggled: {
                viewer.workbench.ocrChoice = checked
                checked = Qt.binding(() => viewer.workbench.ocrChoice)
            }
            Accessible.name: text
        }
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spacingS
            text: viewer.workbench.ocrNote
            wrapMode: Text.Wrap
            font.pixelSize: Theme.fontSmall
            color: viewer.mutedColour
        }

        Item {
            visible: !viewer.workbench.hasDocument
            Layout.fillWidth: true
            Layout.fillHeight: true
            Label {
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width)
                text: "Откройте документ для просмотра, поиска и расчётов."
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: viewer.mutedColour
            }
        }

        ColumnLayout {
            visible: viewer.workbench.hasDocument
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: Theme.spacingS

            Label {
                Layout.fillWidth: true
                text: viewer.workbench.documentName
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Bold
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                Layout.fillWidth: true
                text: "Текстовый предпросмотр. Рисунки и оформление смотрите в исходном приложении."
                wrapMode: Text.Wrap
                color: viewer.mutedColour
            }
            ActionButton {
                visible: viewer.workbench.focused
                text: "Показать весь документ"
                iconName: "unfold_more"
                onPressed: viewer.workbench.showWholeDocument()
            }
            Label {
                Layout.fillWidth: true
                visible: viewer.workbench.requiresReview
                text: "Есть страницы сканов. Проверьте распознанный текст или включите распознавание и откройте файл снова."
                wrapMode: Text.Wrap
                color: Theme.role(viewer.ApplicationWindow.window, "error", "#B3261E")
            }
            TextField {
                id: search
                objectName: "documentsSearch"
                Layout.fillWidth: true
                Layout.maximumWidth: 560
                placeholderText: "Найти в документе"
                leftPadding: 40
                text: viewer.workbench.searchText
                onTextEdited: viewer.workbench.searchText = text
                Accessible.name: placeholderText
                MaterialIcon {
                    anchors.left: parent.left
                    anchors.leftMargin: Theme.spacingS
                    anchors.verticalCenter: parent.verticalCenter
                    name: "search"
                    color: viewer.mutedColour
                }
            }
            Flow {
                Layout.fillWidth: true
                spacing: 0
                ActionButton {
                    text: "Сравнить с другим файлом"
                    iconName: "difference"
                    enabled: !viewer.workbench.busy
                    onPressed: viewer.workbench.compare()
                }
                Repeater {
                    model: viewer.workbench.prompts()
                    delegate: ActionButton {
                        required property string modelData
                        text: modelData
                        iconName: "auto_awesome"
                        enabled: !viewer.workbench.busy && viewer.workbench.canAsk
                        onPressed: viewer.workbench.ask(modelData)
                    }
                }
            }
            ListView {
                id: blockList
                objectName: "documentsBlocks"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                spacing: Theme.spacingXs
                model: viewer.workbench.blocks
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: "Блоки документа"
                delegate: DocumentBlockRow {
                    width: blockList.width - Theme.spacingS
                    workbench: viewer.workbench
                }
            }
        }
    }
}
