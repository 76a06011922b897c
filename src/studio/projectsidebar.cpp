/*
 * Presents the controller's state as the pane's properties and runs the person's actions as
 * coroutines. When the hub reports a change, the pane repeats the signal and refills its chat list
 * from the same controller. Creating a project or opening a folder runs under the hub's `guarded`,
 * while a switch started by `openChat` reports through `switched` or `openFailed`. The pane or its
 * hub may go while a coroutine waits, so `QPointer` copies are tested before either is used again.
 * A VS Code chat adds one more wait, for the answer to a question.
 */
#include "studio/projectsidebar.h"

#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "common/jsonvariant.h"
#include "studio/coachhome.h"
#include "studio/coachservices.h"
#include "studio/composertext.h"
#include "studio/conversationsidebarstate.h"
#include "studio/sidebarconversations.h"

#include <QCoroSignal>
#include <QPointer>

namespace tessary {

namespace {

// A missing value becomes an invalid QVariant, which stays distinct from a text that is present
// but empty.
QVariant optionalText(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant();
}

} // namespace

ProjectSidebar::ProjectSidebar(CoachHome *hub)
    : QObject(hub)
    , _hub(hub)
    , _chats(new ConversationSidebarState(this))
{
    connect(hub, &CoachHome::changed, this, &ProjectSidebar::changed);
    connect(hub, &CoachHome::changed, this, &ProjectSidebar::feedChats);
    // The list is this pane's own, so its actions never outlive the pane. A chat's history
    // is a page of the screens above the studio: without it the list offers no history.
    _chats->setOnOpen([this](QVariantMap entry) { return openSidebarChat(std::move(entry)); });
    _chats->setOnRefresh([this] { return refreshChats(); });
    if (hub->services().vscodeHistory)
        _chats->setOnReadHistory([this](QVariantMap entry) { return readHistory(std::move(entry)); });
    feedChats();
}

// Runs once at construction and then on each hub change. The check must come first, since the
// getters below dereference the controller; without one the list keeps what it was last given.
void ProjectSidebar::feedChats()
{
    if (!_hub->controller())
        return;
    _chats->setEntries(sidebarConversations(conversations(), vscodeChats()));
    _chats->setCurrentId(currentId());
    _chats->setSwitchingEnabled(switchingEnabled());
}

// Dereferences with no check, so a caller needs a hub that already has a controller.
TessaryController &ProjectSidebar::controller() const
{
    return *_hub->controller();
}

bool ProjectSidebar::newProjectEnabled() const
{
    return !controller().busy;
}

bool ProjectSidebar::attachFolderEnabled() const
{
    return !controller().busy && !controller().switchingProject;
}

// Stricter than `attachFolderEnabled`: a connection being made also closes switching.
bool ProjectSidebar::switchingEnabled() const
{
    return !controller().busy && !controller().switchingProject && !controller().connecting;
}

QVariantList ProjectSidebar::conversations() const
{
    QVariantList list;
    for (const auto &project : controller().projects) {
        QVariantMap entry;
        entry.insert(QStringLiteral("id"), project->id);
        entry.insert(QStringLiteral("name"), project->name);
        // Only an absent title falls back to the name; a title that is present but empty stays
        // empty.
        entry.insert(QStringLiteral("title"), project->title.value_or(project->name));
        entry.insert(QStringLiteral("directory"), optionalText(project->directory));
        entry.insert(QStringLiteral("thread_id"), optionalText(project->threadId));
        list.append(entry);
    }
    return list;
}

QVariantList ProjectSidebar::vscodeChats() const
{
    return controller().getVscodeChats();
}

QVariant ProjectSidebar::currentId() const
{
    return optionalText(controller().selectedId);
}

bool ProjectSidebar::statusLinked() const
{
    return controller().connected;
}

// Needs both flags, so a connected but unauthenticated agent reads as not linked here, although
// `statusLinked` is already true.
QString ProjectSidebar::statusText() const
{
    return controller().connected && controller().authenticated ? QStringLiteral("Codex на связи")
                                                                : QStringLiteral("Связь не установлена");
}

bool ProjectSidebar::showDisconnect() const
{
    return controller().connected;
}

bool ProjectSidebar::disconnectEnabled() const
{
    return !controller().busy;
}

bool ProjectSidebar::acceptableName(const QString &name)
{
    return !name.trimmed().isEmpty();
}

void ProjectSidebar::newProject(const QString &name)
{
    if (!acceptableName(name))
        return;
    // The name goes on trimmed: "  Atlas " creates "Atlas", and blanks alone never get this far.
    _hub->guarded(doNewProject(name.trimmed()));
}

QCoro::Task<> ProjectSidebar::doNewProject(QString name)
{
    // This pane is the hub's child and can go with it, so after the wait only this local pointer
    // is used, not `_hub`.
    QPointer<CoachHome> hub(_hub);
    QCoro::Task<> creating = controller().createProject(name);
    co_await creating;
    if (!hub || hub->disposed())
        co_return;
    // Only after success: a refused name leaves the tab and the text as they were.
    hub->setTab(0);
    hub->composer()->clear();
}

void ProjectSidebar::openExistingDirectory(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return;
    _hub->guarded(doOpenExistingDirectory(trimmed));
}

// Two steps in a fixed order: the folder is added as a project root, then opened. A failure in
// either leaves the coroutine at once, so the tab and the composer keep their state.
QCoro::Task<> ProjectSidebar::doOpenExistingDirectory(QString path)
{
    QPointer<CoachHome> hub(_hub);
    QCoro::Task<> adding = controller().addProjectRoot(path);
    co_await adding;
    // Needed between the two waits as well, because the next line reaches the controller through
    // this pane and its hub.
    if (!hub || hub->disposed())
        co_return;
    QCoro::Task<> opening = controller().openDirectory(path);
    co_await opening;
    if (!hub || hub->disposed())
        co_return;
    hub->setTab(0);
    hub->composer()->clear();
}

void ProjectSidebar::disconnectAgent()
{
    if (disconnectEnabled())
        controller().disconnectAgent();
}

void ProjectSidebar::openSettings()
{
    _hub->settings();
}

void ProjectSidebar::chooseLearning()
{
    _hub->setTab(1);
}

void ProjectSidebar::answerVscodeQuestion(bool open)
{
    // An empty map means no question is waiting, so a second answer to the same question is
    // ignored.
    if (_vscodeQuestion.isEmpty())
        return;
    // Cleared before the answer is emitted: the signal may resume the waiting coroutine at once,
    // and a question asked from there must not be wiped afterwards.
    _vscodeQuestion.clear();
    Q_EMIT vscodeQuestionChanged();
    Q_EMIT vscodeAnswered(open);
}

void ProjectSidebar::openChat(const QVariantMap &entry)
{
    // The task is dropped, yet the coroutine runs on by itself, as QCoro tasks start at once and
    // outlive their handle. Nobody awaits it, so `runOpenChat` has to turn failures into a signal
    // itself.
    runOpenChat(entry);
}

QCoro::Task<> ProjectSidebar::runOpenChat(QVariantMap entry)
{
    QPointer<ProjectSidebar> self(this);
    try {
        QCoro::Task<bool> opening = openSidebarChat(entry);
        const bool done = co_await opening;
        if (self)
            Q_EMIT switched(done);
    } catch (const std::exception &failure) {
        if (self)
            Q_EMIT openFailed(failureText(failure));
    }
}

QCoro::Task<> ProjectSidebar::refreshChats()
{
    QCoro::Task<> refreshing = controller().refreshVscodeChats();
    co_await refreshing;
}

// False when there is no history factory or it gives no page; otherwise the result is the page's
// own.
QCoro::Task<bool> ProjectSidebar::readHistory(QVariantMap entry)
{
    const auto make = _hub->services().vscodeHistory;
    if (!make)
        co_return false;
    // The continue callback holds a `QPointer`, not a bare `this`, so a page that outlives the
    // pane finds null there.
    const VscodeHistoryPage page = make(entry, _hub->network(),
                                        std::bind(continueFromHistory, QPointer<ProjectSidebar>(this),
                                                  std::placeholders::_1),
                                        this);
    if (!page.page)
        co_return false;
    // Emitted before the wait, because the result comes only after the page has been shown and
    // closed.
    Q_EMIT historyOpened(page.page);
    QCoro::Task<bool> closing = page.result();
    const bool continued = co_await closing;
    co_return continued;
}

// The page's continue button runs after a wait of the person's own; by then the pane may
// have gone with its hub, and a gone pane continues nothing.
QCoro::Task<bool> ProjectSidebar::continueFromHistory(QPointer<ProjectSidebar> sidebar, QVariantMap entry)
{
    if (!sidebar)
        throw Failure(QStringLiteral("Источник чата изменился. Откройте его заново."));
    QCoro::Task<bool> opening = sidebar->openSidebarChat(std::move(entry));
    const bool opened = co_await opening;
    co_return opened;
}

// Publishes the question, then suspends until `answerVscodeQuestion` emits `vscodeAnswered`. That
// method also empties the map, so nothing is left to clear here.
QCoro::Task<bool> ProjectSidebar::askVscode(QString directory)
{
    _vscodeQuestion.clear();
    _vscodeQuestion.insert(QStringLiteral("title"), QStringLiteral("Открыть исходный чат?"));
    _vscodeQuestion.insert(QStringLiteral("text"),
                           QStringLiteral("Тессари продолжит прежний разговор и сможет работать в папке:\n") + directory);
    Q_EMIT vscodeQuestionChanged();
    // A person answers; there is nothing to time out.
    const bool open = co_await qCoro(this, &ProjectSidebar::vscodeAnswered);
    co_return open;
}

QCoro::Task<bool> ProjectSidebar::openSidebarChat(QVariantMap entry)
{
    TessaryController &state = controller();
    // A refusal, not a failure: the caller gets false and no exception.
    if (state.busy || state.switchingProject)
        co_return false;
    QPointer<CoachHome> hub(_hub);
    QPointer<ProjectSidebar> self(this);
    // The conversation being left and its unsent text are taken before the first wait, since the
    // switch changes the selected id.
    const std::optional<QString> left = state.selectedId;
    const QString unsent = _hub->composer()->text();
    const QVariant vscodeId = entry.value(QStringLiteral("vscode_id"));
    // A text "vscode_id" marks a VS Code chat; an entry without one is a project and is selected
    // by its "id".
    if (vscodeId.typeId() != QMetaType::QString) {
        QCoro::Task<> selecting = state.selectProject(entry.value(QStringLiteral("id")).toString());
        co_await selecting;
    } else {
        const QString directory = entry.value(QStringLiteral("directory")).toString();
        QCoro::Task<bool> asking = askVscode(directory);
        const bool open = co_await asking;
        if (!self || !hub || hub->disposed() || !open)
            co_return false;
        // Copied into this coroutine's frame, so the callable lives until its task ends even if
        // the hub goes meanwhile.
        const auto continueChat = hub->services().continueVscodeChat;
        QCoro::Task<> continuing = continueChat(vscodeId.toString(), directory);
        co_await continuing;
    }
    if (!hub || hub->disposed())
        co_return false;
    // Stored under the conversation just left. Leaving A with "abc" in the field files "abc" under
    // A; if the field still holds "abc", the draft of B replaces it, but if it has become "abcd",
    // that text stays.
    hub->storeDraft(left, unsent);
    hub->setTab(0);
    // Text typed while the switch ran is the person's newest: it stays in the field. Only
    // an untouched field shows the draft of the conversation now open.
    if (hub->composer()->text() == unsent)
        hub->composer()->setText(hub->draft(hub->controller()->selectedId));
    // Comes last, so listeners see the new tab and draft together.
    hub->publish();
    co_return true;
}

} // namespace tessary
