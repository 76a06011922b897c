import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessary.Studio
import Tessary.Relay
import Tessary.Console
import Tessary.Tools
import Tessary.Course
import Tessary.Voice
import Tessary.Usage

// The studio's window, in the chosen palette: the device-setup wizard while first-run
// activation is pending, then (or at once) the hub of `app` (CoachApp). Pages the hub or
// the wizard open (the settings page of the relay link, the network page, the document
// workbench) are pushed on the window's stack and lead back; a VS Code chat's history,
// opened from the hub's chat list, covers the whole window until it closes.
AppearanceApp {
    id: window
    objectName: "studio"

    property CoachApp app
    property string courseVersion
    property int lessonCount: 0
    property bool activationPending: false
    // The data directory; the local services keep their folders in it.
    property string dataDirectory
    // The VS Code chats of this computer, the settings page's section 3.
    property Component vscodeChats: Component {
        VscodeChatsSection {
            link: window.app && window.app.home ? window.app.home.network : null
            controller: window.app && window.app.home ? window.app.home.controller : null
        }
    }

    // "Расход ИИ" in the hub's conversation header, over the hub's usage ledger.
    usageEntry: Component {
        UsageEntryButton {
            ledger: window.app && window.app.home ? window.app.home.usage : null
            onOpenRequested: stack.push(usagePage, {"ledger": ledger})
        }
    }

    // A page over the hub (the course trainer) may name the window while it is shown.
    title: stack.currentItem && stack.currentItem.windowTitle !== undefined ? stack.currentItem.windowTitle
                                                                           : (app ? app.title : "Тессари · ваши идеи с Codex")

    // Deep green ink on paper, white surfaces; a chosen palette is laid over it.
    baseTheme: Theme.material3(Theme.courseFont, Theme.ink, {
                                   "primary": Theme.ink, "surface": Theme.white,
                                   "pageBackground": Theme.paper, "onSurface": Theme.ink
                               })

    // The hub decides its form from the window's width.
    Binding {
        target: window.app ? window.app.home : null
        property: "width"
        value: window.width
    }

    // What the window shows: the wizard while there is one, else the hub.
    property QtObject shownRoot: null
    function showRoot() {
        if (!window.app)
            return
        const setup = window.app.setup ? window.app.setup.page : null
        const root = setup ? setup : window.app.home
        if (!root || root === window.shownRoot)
            return
        window.shownRoot = root
        if (setup)
            stack.replace(null, wizardPage, { "setup": setup }, StackView.Immediate)
        else
            stack.replace(null, hubPage, { "home": root }, StackView.Immediate)
    }
    Component.onCompleted: showRoot()
    Connections {
        target: window.app
        function onSetupChanged() { window.showRoot() }
        function onHomeChanged() { window.showRoot() }
    }
    // The hub asks for its settings page at a section: pushed over it once.
    Connections {
        target: window.app ? window.app.home : null
        function onNetworkPageRequested(section) {
            if (stack.depth === 1 && window.app.home.network)
                stack.push(networkPage, {"link": window.app.home.network, "initialSection": section})
        }
        function onDocumentsRequested(workbench) {
            if (stack.depth === 1)
                stack.push(documentsPage, {"workbench": workbench})
            else
                workbench.dispose()
        }
    }

    StackView {
        id: stack
        objectName: "studio-stack"
        anchors.fill: parent
    }

    Component {
        id: wizardPage
        DesktopDeviceSetupPage {
            accountPage: networkPage
            permissionsCard: Component {
                LocalResourceSettings {}
            }
        }
    }
    Component {
        id: hubPage
        StudioHubPage {
            chatsOffered: window.vscodeChats !== null
            projectPane: Component {
                ResultPanelView {
                    panel: window.app.home.resultPanel
                }
            }
            learningTab: Component {
                LearningTabView {
                    tab: window.app.home.learning
                    trainerOffered: window.app.home.course !== undefined && window.app.home.progress !== null
                    onTrainerRequested: {
                        if (stack.depth === 1)
                            stack.push(trainerPage)
                    }
                }
            }
            voiceControl: Component {
                VoiceInputButtonView {}
            }
        }
    }
    // The course trainer over the whole window, with the course and the progress start-up
    // handed to the hub.
    Component {
        id: trainerPage
        TessaryApp {
            course: window.app.home.course
            progress: window.app.home.progress
        }
    }
    Component {
        id: networkPage
        NetworkPage {
            vscodeChats: window.vscodeChats
            appearanceGallery: Component {
                AppearanceGalleryView {}
            }
            updatesCard: Component {
                // The profile's controller, in the wizard as in the hub.
                DesktopUpdatesCardView {
                    controller: window.app ? window.app.controller : null
                }
            }
            messagingLink: Component {
                MessagingSettingsLink {
                    folder: window.dataDirectory + "/messaging"
                }
            }
        }
    }

    Component {
        id: documentsPage
        DocumentWorkbenchPage {}
    }

    Component {
        id: usagePage
        UsagePage {}
    }

    VscodeHistoryLayer {
        id: historyLayer
    }
    Connections {
        target: window.app && window.app.home ? window.app.home.sidebar : null
        function onHistoryOpened(page) {
            historyLayer.show(page)
        }
    }
}
