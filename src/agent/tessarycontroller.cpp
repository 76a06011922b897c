#include "agent/tessarycontroller.h"

#include "agent/codexbridge.h"
#include "agent/projectfolders.h"
#include "agent/projectpreviewserver.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/savechain.h"
#include "common/statefile.h"
#include "tools/automationengine.h"

#include <QCoroFuture>
#include <QDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QPointer>

namespace tessary {

namespace {

const QString kEnvironment = QStringLiteral("environment.json");
const QString kEnvironmentLink = QStringLiteral("Файл истории среды не должен быть ссылкой");
// The last 100 messages of each project are kept; even long answers in dozens of
// projects stay far below this, and a file beyond it is not one this program wrote.
constexpr qint64 kEnvironmentLimit = 64 * StateFile::MiB;

std::optional<QString> optionalTextOrFail(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        throw Failure(QStringLiteral("Неверное поле %1").arg(QLatin1String(key)));
    return fromStd(found->get<std::string>());
}

Json optionalJson(const std::optional<QString> &value)
{
    return value ? Json(toStd(*value)) : Json(nullptr);
}

} // namespace

QString TessaryController::loadFailureText()
{
    return QStringLiteral("Не удалось прочитать историю среды. Исходный файл оставлен; доступна копия environment.backup.json.");
}

QString TessaryController::saveFailurePrefix()
{
    return QStringLiteral("История не сохранена: ");
}

QString TessaryController::changedReadinessText()
{
    return QStringLiteral("Чат или готовность изменились");
}

QString TessaryController::initialPhase()
{
    return QStringLiteral("Начнём со связи с помощником");
}

TessaryController::TessaryController(QString profileDirectory, QObject *parent)
    : QObject(parent)
    , profileDirectory(std::move(profileDirectory))
    , bridge(new CodexBridge(this))
    , phase(initialPhase())
    , _saving(new SaveChain(this))
{
    _events = connect(bridge, &CodexBridge::event, this, &TessaryController::onBridgeEvent);
    _streamNotice = new QTimer(this);
    _streamNotice->setSingleShot(true);
    _streamNotice->setInterval(streamNoticeInterval);
    connect(_streamNotice, &QTimer::timeout, this, &TessaryController::_streamNoticeDue);
}

namespace {

// The save but the copy of the state, on a worker: a finished long answer makes the file
// some megabytes, and encoding it, keeping the backup and flushing both to disk would hold
// the window past the moment a desktop calls it unresponsive.
std::exception_ptr writeEnvironmentFile(QString path, QString profileDirectory, std::shared_ptr<const Json> file)
{
    try {
        // Every conversation and prompt is in these files: owner-only, copies included.
        StateFile::keepBackup(path, profileDirectory + QStringLiteral("/environment.backup.json"),
                              profileDirectory + QStringLiteral("/environment.damaged.json"), kEnvironmentLimit);
        StateFile::replaceOwnerOnly(path, compactJsonBytes(*file), kEnvironmentLink);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace

TessaryController::~TessaryController()
{
    // The program ends: the save on its worker finishes, and one that waited for it is
    // written here, as no event loop may run any more to start it.
    _environmentWrite.waitForFinished();
    if (!_unsaved)
        return;
    try {
        // As a save on the event loop: a refused file not set aside is not written over.
        if (_refusedOriginal)
            setRefusedOriginalAside();
        writeEnvironmentFile(environmentFile(), profileDirectory, std::move(_unsaved));
    } catch (const std::exception &) {
        // Nobody is left to be told; the file is the last one written.
    }
}

QString TessaryController::environmentFile() const
{
    return profileDirectory + QLatin1Char('/') + kEnvironment;
}

void TessaryController::notifyListeners()
{
    // This notice tells the streamed pieces too, and more than text appended.
    _streamNotice->stop();
    _streamed.reset();
    _streamMixed = false;
    if (!disposed)
        Q_EMIT changed();
}

// Every piece of a streamed answer would otherwise reach every listener (the screens, the
// relay link, read-aloud, the node): thousands a second, each making them look again.
void TessaryController::_noteStreamed(std::optional<StreamedText> appended)
{
    if (!appended) {
        _streamMixed = true;
    } else if (!_streamed) {
        _streamed = std::move(appended);
    } else if (_streamed->projectId != appended->projectId || _streamed->position != appended->position) {
        _streamMixed = true;
    }
    if (!_streamNotice->isActive())
        _streamNotice->start();
}

void TessaryController::_streamNoticeDue()
{
    if (!disposed)
        Q_EMIT changed();
    _streamed.reset();
    _streamMixed = false;
}

void TessaryController::onBridgeEvent(const Json &message)
{
    if (disposed)
        return;
    _event(message);
}

// ---- Loading and saving the projects file -------------------------------------------

QCoro::Task<> TessaryController::load(bool scanProjects, bool startAutomations)
{
    if (!QDir().mkpath(profileDirectory))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(profileDirectory));
    readEnvironment();
    if (!project() && !projects.isEmpty())
        selectedId = projects.first()->id;

    QPointer<TessaryController> self(this);
    if (scanProjects && qEnvironmentVariableIsSet("TESSARY_PROJECT_ROOTS")) {
        const QStringList pieces = qEnvironmentVariable("TESSARY_PROJECT_ROOTS").split(QLatin1Char(':'));
        for (const QString &piece : pieces) {
            const QString root = piece.trimmed();
            if (root.isEmpty())
                continue;
            co_await addProjectRoot(root);
            if (!self)
                co_return;
        }
    }
    if (scanProjects) {
        co_await refreshDirectoryProjects();
        if (!self)
            co_return;
    }
    if (scanProjects && project()) {
        try {
            co_await refreshFiles();
        } catch (const std::exception &error) {
            if (self)
                detail = failureText(error);
        }
        if (!self)
            co_return;
    }
    if (startAutomations)
        automations()->start();
}

void TessaryController::readEnvironment()
{
    std::optional<QByteArray> bytes;
    try {
        bytes = StateFile::read(environmentFile(), kEnvironmentLink, kEnvironmentLimit);
        if (!bytes)
            return;
        const Json file = parseJsonObject(*bytes, StateFile::notJsonText(environmentFile()));
        if (!file.contains("schema") || (file["schema"] != Json(1) && file["schema"] != Json(2)))
            throw Failure(QStringLiteral("Неизвестная версия файла"));
        const auto roots = file.find("projectRoots");
        if (roots != file.end()) {
            if (!roots->is_array())
                throw Failure(QStringLiteral("Неверное поле projectRoots"));
            for (const Json &root : *roots) {
                if (!root.is_string())
                    throw Failure(QStringLiteral("Неверное поле projectRoots"));
                projectRoots.append(fromStd(root.get<std::string>()));
            }
        }
        const auto list = file.find("projects");
        if (list == file.end() || !list->is_array())
            throw Failure(QStringLiteral("Неверное поле projects"));
        for (const Json &entry : *list)
            projects.append(std::make_shared<TessaryProject>(TessaryProject::fromJson(entry)));
        const std::optional<QString> selected = optionalTextOrFail(file, "selectedId");
        const std::optional<QString> defaultModel = optionalTextOrFail(file, "model");
        selectedId = selected;
        model = defaultModel;
    } catch (const std::exception &error) {
        detail = loadFailureText();
        const QString reason = failureText(error);
        environmentProblem = reason.contains(environmentFile())
            ? reason
            : QStringLiteral("Файл %1: %2").arg(environmentFile(), reason);
        // A file that is not JSON at all goes to the damaged copy, which later saves leave
        // alone; one that parses would only reach the backup, which the save after next
        // replaces.
        if (bytes && Json::accept(bytes->constBegin(), bytes->constEnd()))
            _refusedOriginal = bytes;
    }
}

Json TessaryController::environmentJson() const
{
    Json file = Json::object();
    file["schema"] = 2;
    Json roots = Json::array();
    for (const QString &root : projectRoots)
        roots.push_back(toStd(root));
    file["projectRoots"] = std::move(roots);
    file["selectedId"] = optionalJson(selectedId);
    file["model"] = optionalJson(model);
    Json list = Json::array();
    for (const auto &item : projects)
        list.push_back(item->toJson());
    file["projects"] = std::move(list);
    return file;
}

QCoro::Task<> TessaryController::save()
{
    // The state of this call, whenever the chain gets to it.
    auto file = std::make_shared<const Json>(environmentJson());
    _unsaved = file;
    QPointer<TessaryController> self(this);
    // GCC 12 destroys temporaries inside a co_await expression twice: the job and the
    // task are locals.
    SaveChain::Job job = [this, file]() {
        if (_unsaved == file)
            _unsaved.reset();
        return writeEnvironment(file);
    };
    try {
        QCoro::Task<> written = _saving->run(std::move(job));
        co_await written;
    } catch (const std::exception &error) {
        if (self) {
            detail = saveFailurePrefix() + failureText(error);
            notifyListeners();
        }
    }
}

QCoro::Task<> TessaryController::writeEnvironment(std::shared_ptr<const Json> file)
{
    if (_refusedOriginal)
        setRefusedOriginalAside();
    // Kept as a member as well, so that the controller's end waits for the file; the
    // controller may be gone when the write ends.
    QFuture<std::exception_ptr> writing
        = QtConcurrent::run(writeEnvironmentFile, environmentFile(), profileDirectory, std::move(file));
    _environmentWrite = writing;
    const std::exception_ptr failure = co_await writing;
    if (failure)
        std::rethrow_exception(failure);
}

void TessaryController::setRefusedOriginalAside()
{
    // The backup copy is replaced by the save after next, so a file this program could
    // not read gets a copy of its own first, under the first name not taken yet.
    QString aside = profileDirectory + QStringLiteral("/environment.refused.json");
    for (int n = 2; StateFile::exists(aside); ++n)
        aside = profileDirectory + QStringLiteral("/environment.refused-%1.json").arg(n);
    StateFile::replaceOwnerOnly(aside, *_refusedOriginal, kEnvironmentLink);
    _refusedOriginal.reset();
}

// ---- Derived values -----------------------------------------------------------------

std::shared_ptr<TessaryProject> TessaryController::findProject(const QString &id) const
{
    for (const auto &item : projects) {
        if (item->id == id)
            return item;
    }
    return nullptr;
}

std::shared_ptr<TessaryProject> TessaryController::project() const
{
    return selectedId ? findProject(*selectedId) : nullptr;
}

QString TessaryController::projectDirectory() const
{
    const auto selected = project();
    if (!selected)
        return {};
    if (selected->directory)
        return *selected->directory;
    return profileDirectory + QStringLiteral("/projects/") + selected->id;
}

std::optional<QString> TessaryController::effectiveModel() const
{
    const auto selected = project();
    if (selected && selected->model)
        return selected->model;
    return model;
}

std::optional<Json> TessaryController::selectedModel() const
{
    const auto wanted = effectiveModel();
    if (!wanted || !models.is_array())
        return std::nullopt;
    for (const Json &entry : models) {
        if (entry.is_object() && entry.contains("model") && entry["model"] == Json(toStd(*wanted)))
            return entry;
    }
    return std::nullopt;
}

std::optional<QString> TessaryController::effectiveEffort() const
{
    const auto selected = project();
    if (selected && selected->effort)
        return selected->effort;
    const auto entry = selectedModel();
    if (entry) {
        const auto effort = entry->find("defaultReasoningEffort");
        if (effort != entry->end() && effort->is_string())
            return fromStd(effort->get<std::string>());
    }
    return std::nullopt;
}

Json TessaryController::remoteProjects() const
{
    Json list = Json::array();
    for (const auto &item : projects) {
        Json entry = Json::object();
        entry["id"] = toStd(item->id);
        entry["name"] = toStd(item->name);
        entry["thread_id"] = optionalJson(item->threadId);
        entry["directory"] = toStd(item->directory.value_or(profileDirectory + QStringLiteral("/projects/") + item->id));
        entry["external"] = item->directory.has_value();
        list.push_back(std::move(entry));
    }
    for (const Json &folder : folderProjects) {
        if (!findProject(jsonString(folder, "id")))
            list.push_back(folder);
    }
    for (const Json &chat : vscodeChats) {
        const auto canContinue = chat.find("can_continue");
        if (canContinue == chat.end() || *canContinue != Json(true))
            continue;
        const QString projectId = jsonString(chat, "project_id");
        if (findProject(projectId))
            continue;
        Json entry = Json::object();
        entry["id"] = chat.contains("project_id") ? chat["project_id"] : Json(nullptr);
        entry["name"] = toStd(QStringLiteral("VS Code · ") + jsonString(chat, "name"));
        entry["directory"] = chat.contains("directory") ? chat["directory"] : Json(nullptr);
        entry["external"] = true;
        list.push_back(std::move(entry));
    }
    return list;
}

QObject *TessaryController::getAutomations()
{
    return automations();
}

QVariantList TessaryController::getProjects() const
{
    QVariantList list;
    for (const auto &item : projects)
        list.append(item->toVariant());
    return list;
}

QVariant TessaryController::getProject() const
{
    const auto selected = project();
    return selected ? QVariant(selected->toVariant()) : QVariant();
}

QVariant TessaryController::getProjectDirectory() const
{
    return project() ? QVariant(projectDirectory()) : QVariant();
}

QVariant TessaryController::getSelectedModel() const
{
    const auto entry = selectedModel();
    return entry ? jsonToVariant(*entry) : QVariant();
}

// ---- Scheduled jobs -----------------------------------------------------------------

AutomationEngine *TessaryController::automations()
{
    if (!_automations) {
        _automations = new AutomationEngine(
            profileDirectory,
            [this](ScheduledJob job, QString runId) { return runner(std::move(job), std::move(runId)); },
            [this](const ScheduledJob &job) { return canRun(job); }, this);
    }
    return _automations;
}

bool TessaryController::canRun(const ScheduledJob &job) const
{
    // A send still inside its start refuses a second one, which would leave the run
    // accepted with no turn.
    if (!automationsAllowed || !connected || !authenticated || busy || uncertain || switchingProject || _sending)
        return false;
    if (hasUnconfirmedTurn && hasUnconfirmedTurn())
        return false;
    const auto selected = project();
    return selected && selected->id == job.projectId && selected->threadId == job.threadId;
}

QCoro::Task<> TessaryController::runner(ScheduledJob job, QString runId)
{
    if (!canRun(job))
        throw StateFailure(changedReadinessText());
    SendOptions options;
    options.review = true;
    options.automationRunId = runId;
    co_await send(job.prompt, std::move(options));
}

// ---- Disposal -----------------------------------------------------------------------

void TessaryController::dispose()
{
    disposed = true;
    wanted = false;
    ++generation;
    _streamNotice->stop();
    if (_reconnectTimer) {
        _reconnectTimer->stop();
        _reconnectTimer->deleteLater();
        _reconnectTimer = nullptr;
    }
    if (_automations)
        _automations->dispose();
    connected = false;
    for (QPointer<QTimer> *timer : {&_vscodeTimer, &_quotaTimer}) {
        if (*timer) {
            (*timer)->stop();
            (*timer)->deleteLater();
            *timer = nullptr;
        }
    }
    quota = Json::object();
    disconnect(_events);
    bridge->close();
    if (_previewServer) {
        _previewServer->close(); // at once, open connections included; nobody waits for it
        _previewServer->deleteLater();
        _previewServer = nullptr;
    }
    _previewListening = false;
    disconnect(this, &TessaryController::changed, nullptr, nullptr);
}

// ---- Project roots, folder scan and file list ---------------------------------------

QCoro::Task<> TessaryController::addProjectRoot(QString path)
{
    if (busy || switchingProject)
        throw StateFailure(QStringLiteral("Дождитесь завершения задачи"));
    const QString resolved = ProjectFolders::checkProjectRoot(path);
    if (!projectRoots.contains(resolved))
        projectRoots.append(resolved);
    QPointer<TessaryController> self(this);
    co_await refreshDirectoryProjects();
    if (!self)
        co_return;
    co_await save();
    if (self)
        notifyListeners();
}

QCoro::Task<> TessaryController::refreshDirectoryProjects()
{
    folderProjects = ProjectFolders::scanRoots(projectRoots);
    notifyListeners();
    co_return;
}

QCoro::Task<> TessaryController::refreshFiles()
{
    const auto selected = project();
    if (!selected)
        co_return;
    const QString folder = projectDirectory();
    ProjectFolders::validateDirectory(selected->directory, projectRoots);
    ProjectFolders::prepareProjectFolder(folder, !selected->directory.has_value());
    QStringList listed = ProjectFolders::listFiles(folder);
    if (project() != selected)
        co_return;
    listed.sort();
    files = listed;
    notifyListeners();
}

} // namespace tessary
