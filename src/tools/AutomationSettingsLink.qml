import QtQuick
import Tessary.Tools

// "Задания по расписанию": opens the automations screen for the same controller as a new
// page.
ServiceLink {
    id: link
    objectName: "automationSettingsLink"

    // This computer's TessaryController.
    property var controller: null

    iconName: "schedule"
    title: "Задания по расписанию"
    subtitle: "Разовые поручения, повторения и журнал запусков"
    page: Component {
        AutomationSettings {}
    }
    pageProperties: ({ "controller": link.controller })
}
