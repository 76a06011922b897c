// TessaryController: making, opening and selecting projects, the conversation title, the
// first conversation and the project preview. Kept apart from tessarycontroller.cpp so the
// project road reads as one piece.

#include "agent/codexbridge.h"
#include "agent/projectfolders.h"
#include "agent/projectpreviewserver.h"
#include "agent/projectviewsnapshot.h"
#include "agent/rpcfailure.h"
#include "agent/tessarycontroller.h"
#include "agent/visiblehistory.h"
#include "common/failure.h"
#include "common/failurekinds.h"

#include <QDir>
#include <QPointer>

#include <chrono>
#include <exception>

namespace tessary {

namespace {

const QString kBusyText = QStringLiteral("Дождитесь завершения задачи");
const QString kSwitchBusyText = QStringLiteral("Дождитесь завершения текущей задачи");
constexpr int kMaxNameLength = 80;

// A stored port is a 64-bit number, so it is checked before the narrowing cast: 70000 would
// otherwise wrap to 4464 and 65536 to 0. A missing or out-of-range value gives no port, which
// startPreview turns into 0.
std::optional<quint16> usablePort(const std::optional<qint64> &port)
{
    if (!port || *port < 1 || *port > 65535)
        return std::nullopt;
    return quint16(*port);
}

// Hidden means the JSON value true and nothing else: a missing, null or text "hidden" leaves the
// model visible. The contains check comes first because reading an absent key of a const object is
// not allowed.
bool visibleModel(const Json &entry)
{
    return entry.is_object() && !(entry.contains("hidden") && entry["hidden"] == Json(true));
}

} // namespace

// ---- Folder rules -------------------------------------------------------------------

void TessaryController::_validateDirectory(const TessaryProject &item) const
{
    ProjectFolders::validateDirectory(item.directory, projectRoots);
}

// openDirectory finds a folder that is already in the list by this id, so the same path must keep
// giving the same id.
QString TessaryController::directoryId(const QString &path)
{
    return ProjectFolders::directoryId(path);
}

bool TessaryController::_excluded(const QString &path)
{
    return ProjectFolders::excluded(path);
}

// ---- Making and opening projects ----------------------------------------------------

QString TessaryController::_newProjectId() const
{
    qint64 stamp = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // Two projects made within one microsecond must still get two ids.
    QString id = QStringLiteral("project-%1").arg(stamp);
    // Counts upward until an id is free: if project-1000 is taken, project-1001 is tried next.
    // This also covers a clock that was set back onto an older stamp.
    while (findProject(id))
        id = QStringLiteral("project-%1").arg(++stamp);
    return id;
}

QCoro::Task<> TessaryController::createProject(QString name, std::optional<QString> exampleName)
{
    if (busy || switchingProject)
        throw StateFailure(QStringLiteral("Сначала остановите текущую задачу"));
    const QString trimmed = name.trimmed();
    // The length is taken after trimming and counts UTF-16 units, so a character outside the basic
    // plane, such as most emoji, uses two of the 80.
    if (trimmed.isEmpty() || trimmed.size() > kMaxNameLength)
        throw FormatFailure(QStringLiteral("Название: от 1 до 80 символов"));
    const QString id = _newProjectId();
    projects.append(std::make_shared<TessaryProject>(
        TessaryProject{.id = id, .name = trimmed, .exampleName = std::move(exampleName)}));
    const QString folder = profileDirectory + QStringLiteral("/projects/") + id;
    // mkpath also succeeds when the folder is already there, so an existing folder is no error.
    if (!QDir().mkpath(folder))
        throw FileSystemFailure(QStringLiteral("%1: не удалось создать папку").arg(folder));
    QCoro::Task<> selecting = selectProject(id);
    co_await selecting;
}

QCoro::Task<> TessaryController::openDirectory(QString path)
{
    if (busy || switchingProject)
        throw StateFailure(kBusyText);
    // Id, name and directory all come from the resolved path, not from the text as given. The name
    // is the last segment: /home/a/site becomes "site".
    const QString resolved = ProjectFolders::resolve(path);
    auto opened = std::make_shared<TessaryProject>(TessaryProject{
        .id = directoryId(resolved), .name = resolved.section(QLatin1Char('/'), -1), .directory = resolved});
    // Checked before the append, so a refused folder does not enter the project list.
    _validateDirectory(*opened);
    // For a known folder the new object is dropped and the listed project is selected by its id,
    // which keeps its conversation and title.
    if (!findProject(opened->id))
        projects.append(opened);
    QCoro::Task<> selecting = selectProject(opened->id);
    co_await selecting;
}

// ---- Selecting a project ------------------------------------------------------------

QCoro::Task<> TessaryController::selectProject(QString id)
{
    // While the agent was lost mid-turn, the held turn id is what the reconnect needs to
    // settle the unfinished-turn journal; a switch would throw it away. Without a turn id
    // the switch stays allowed, so nobody is trapped.
    if (busy || switchingProject || (uncertain && turnId))
        throw StateFailure(kSwitchBusyText);
    const auto target = findProject(id);
    if (!target)
        throw StateFailure(QStringLiteral("Проект не найден"));
    // The last check that can refuse. Up to here nothing has changed, so a throw leaves the
    // current selection as it was.
    _validateDirectory(*target);
    // Nothing to do when the project is selected and its thread is the active one; two empty
    // thread ids count as equal too. If the threads differ, the same project goes through the
    // whole change again.
    if (selectedId == id && activeThreadId == target->threadId)
        co_return;

    // Taken before _changeProject empties the view, because a writer conflict has to put the old
    // view back.
    const ProjectViewSnapshot snapshot = ProjectViewSnapshot::take(*this);
    const std::optional<QString> previous = selectedId;
    // Raised before the first suspension: while this coroutine waits, other calls that create,
    // open or select a project are turned away by this flag.
    switchingProject = true;
    notifyListeners();
    // _changeProject and the calls it makes take no id, so the new selection must be in place
    // before they run.
    selectedId = id;

    // The controller may be destroyed while this coroutine is suspended, so its members are
    // touched after an await only once this pointer has been checked.
    QPointer<TessaryController> self(this);
    std::exception_ptr failure;
    bool writerConflict = false;
    try {
        QCoro::Task<> changing = _changeProject();
        co_await changing;
        if (!self)
            co_return;
        QCoro::Task<> saving = save();
        co_await saving;
    } catch (const ThreadWriterConflict &) {
        // The exception is kept rather than passed on at once, so that the rollback and the
        // lowering of the flag below run first. This handler must stay ahead of the catch-all,
        // which would hide the conflict.
        failure = std::current_exception();
        writerConflict = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        selectedId = previous;
        // With no active thread, choosing the previous project again does not take the early
        // return if it has a thread, so its view is loaded anew. The restore comes after this line
        // so that what the snapshot holds wins.
        activeThreadId = std::nullopt;
        if (writerConflict)
            snapshot.restore(*this);
    }
    // Lowered before listeners are told and before the rethrow, so whoever reacts to either can
    // start another selection.
    switchingProject = false;
    notifyListeners();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> TessaryController::_changeProject()
{
    // The preview looks up the current project's folder on each request, so a server left open
    // would start serving the new project under the old address.
    _closePreview();
    files = QStringList();
    workItems = Json::array();
    requests = Json::array();
    detail = std::nullopt;
    projectFolderMissing = false;
    uncertain = false;
    activeThreadId = std::nullopt;
    // Dropping the turn id is acceptable here because selectProject refuses to switch while an
    // uncertain turn still holds one.
    turnId = std::nullopt;
    // What the last task of the project left behind is no news for this one.
    if (connected)
        phase = connectedPhase();
    QPointer<TessaryController> self(this);
    QCoro::Task<> listing = refreshFiles();
    co_await listing;
    // Without a connection and a signed-in account the switch still succeeds, with files but no
    // prepared thread. A failure in here travels up to selectProject, which rolls back.
    if (self && connected && authenticated) {
        QCoro::Task<bool> preparing = _ensureThread();
        co_await preparing;
    }
}

QCoro::Task<> TessaryController::selectRemoteProject(QString id)
{
    if (busy || switchingProject)
        throw StateFailure(QStringLiteral("Компьютер занят"));
    // The id is looked up in order: an unlisted "vscode-" id among the chats, then the projects,
    // then the offered folders. A chat that is already a project is therefore selected like any
    // other.
    if (!findProject(id) && id.startsWith(QLatin1String("vscode-"))) {
        for (const Json &chat : vscodeChats) {
            if (jsonString(chat, "project_id") == id) {
                QCoro::Task<> continuing = _continueRemoteVscodeChat(jsonString(chat, "id"));
                co_await continuing;
                // Leaves at once, because the chat list may have been replaced during the await
                // and the loop must not step on through it.
                co_return;
            }
        }
        throw StateFailure(QStringLiteral("Обновите каталог чатов на компьютере"));
    }
    if (findProject(id)) {
        QCoro::Task<> selecting = selectProject(id);
        co_await selecting;
        co_return;
    }
    for (const Json &folder : folderProjects) {
        if (jsonString(folder, "id") == id) {
            // The path comes from the offered list and not from the caller, who can name just an
            // id; openDirectory then validates it as usual.
            QCoro::Task<> opening = openDirectory(jsonString(folder, "directory"));
            co_await opening;
            co_return;
        }
    }
    throw StateFailure(QStringLiteral("Папка больше не доступна"));
}

// A relayed selection may continue a chat only inside the project roots: the person at
// this computer has not confirmed any other folder.
QCoro::Task<> TessaryController::_continueRemoteVscodeChat(QString threadId)
{
    QCoro::Task<> continuing = continueVscodeChat(threadId);
    co_await continuing;
}

// ---- Conversation title and first conversation --------------------------------------

QCoro::Task<> TessaryController::refreshCurrentTitle()
{
    const auto selected = project();
    if (_titleLoading || !selected || !selected->threadId || !connected || !authenticated || disposed)
        co_return;
    // Keeps a second call from asking while the first waits. The try block has no early return, so
    // the reset at the end is reached after success and failure alike.
    _titleLoading = true;
    const QString threadId = *selected->threadId;
    QPointer<TessaryController> self(this);
    try {
        Json params = Json::object();
        params["threadId"] = toStd(threadId);
        params["includeTurns"] = false;
        QCoro::Task<Json> asking = bridge->request(QStringLiteral("thread/read"), params);
        const Json answer = co_await asking;
        // The user may have moved to another project or thread during the request; the answer is
        // then dropped instead of renaming the wrong conversation.
        if (self && !disposed && project() == selected && selected->threadId == threadId) {
            const auto thread = answer.find("thread");
            const Json record = thread != answer.end() && thread->is_object() ? *thread : Json::object();
            const QString title = storedChatTitle(record, selected->messages, selected->title);
            if (!title.isEmpty() && selected->title != title) {
                selected->title = title;
                QCoro::Task<> saving = save();
                co_await saving;
                if (self)
                    notifyListeners();
            }
        }
    } catch (const std::exception &) {
        // A title is a nicety: a failed read leaves the old one.
    }
    if (self)
        _titleLoading = false;
}

QCoro::Task<> TessaryController::prepareInitialConversation()
{
    if (!connected || busy || uncertain)
        throw StateFailure(QStringLiteral("Помощник ещё не готов к новому разговору"));
    QPointer<TessaryController> self(this);
    QCoro::Task<> reading = account();
    co_await reading;
    if (!self)
        co_return;
    // Checked again after the account was read, since both flags may have changed during the
    // await.
    if (!connected || !authenticated)
        throw StateFailure(QStringLiteral("Сначала войдите в аккаунт AI"));
    QCoro::Task<Json> asking = bridge->request(QStringLiteral("model/list"));
    const Json answer = co_await asking;
    if (!self)
        co_return;
    const auto data = answer.find("data");
    // The full list is kept, hidden models included; the filtered copy below serves just the
    // choice of a model.
    models = data != answer.end() && data->is_array() ? *data : Json::array();

    Json visible = Json::array();
    for (const Json &entry : models) {
        if (visibleModel(entry))
            visible.push_back(entry);
    }
    if (visible.empty())
        throw StateFailure(QStringLiteral("Для аккаунта пока нет доступных моделей"));
    bool known = false;
    for (const Json &entry : visible)
        known = known || (model && jsonString(entry, "model") == *model);
    if (!known) {
        // A model that is still visible is kept. Otherwise the first visible one marked as default
        // wins, or else the first in the list: with A and B, B being the default, B is taken.
        const Json *chosen = &visible.front();
        for (const Json &entry : visible) {
            if (entry.contains("isDefault") && entry["isDefault"] == Json(true)) {
                chosen = &entry;
                break;
            }
        }
        model = jsonString(*chosen, "model");
    }

    if (!project()) {
        // No separate thread step is needed here: creating a project selects it, and the selection
        // prepares the thread itself.
        QCoro::Task<> creating = createProject(QStringLiteral("Моя тессари"));
        co_await creating;
    } else {
        QCoro::Task<bool> preparing = _ensureThread();
        co_await preparing;
    }
    if (!self)
        co_return;
    // Set last, because changing the project writes its own phase.
    phase = QStringLiteral("Codex подключён. Можно разговаривать");
    QCoro::Task<> saving = save();
    co_await saving;
    if (self)
        notifyListeners();
}

// ---- Preview ------------------------------------------------------------------------

std::optional<QString> TessaryController::previewUrl() const
{
    if (!_previewServer || !_previewServer->isListening())
        return std::nullopt;
    return _previewServer->url();
}

void TessaryController::_closePreview()
{
    if (_previewServer) {
        _previewServer->close();
        // Deletion waits for the event loop, as the close may be reached from the server's own
        // callbacks. The pointer is cleared right away, so nobody picks up the closed server.
        _previewServer->deleteLater();
        _previewServer = nullptr;
    }
    _previewListening = false;
}

QCoro::Task<QString> TessaryController::startPreview()
{
    const auto selected = project();
    if (!selected)
        throw StateFailure(ProjectPreviewServer::noProjectText());
    ProjectPreviewServer::requireIndex(projectDirectory());
    QPointer<TessaryController> self(this);
    if (!_previewServer) {
        // Each request looks up the folder anew; the server is closed on every switch.
        auto *server = new ProjectPreviewServer(
            [self]() -> std::optional<QString> {
                if (!self || self->disposed || !self->project())
                    return std::nullopt;
                return self->projectDirectory();
            },
            this);
        try {
            server->listen(usablePort(selected->previewPort).value_or(0));
        } catch (...) {
            // The server is not stored yet, and its parent would otherwise keep the failed one
            // until the controller goes.
            delete server;
            throw;
        }
        // The server is kept and answering before the save, so a second start that
        // overlaps this one finds it and shares the same port.
        _previewServer = server;
        server->attach();
        _previewListening = true;
        // The port really in use is written back, so that after the save the next start asks for
        // the same one.
        selected->previewPort = server->port();
        // Copied before the await: a project switch during the save may close and delete the
        // server, and the address is returned even if the controller is gone.
        const QString url = server->url();
        QCoro::Task<> saving = save();
        co_await saving;
        if (!self)
            co_return url;
        notifyListeners();
        co_return url;
    }
    if (!_previewServer->isAttached())
        _previewServer->attach();
    _previewListening = true;
    notifyListeners();
    co_return _previewServer->url();
}

} // namespace tessary
