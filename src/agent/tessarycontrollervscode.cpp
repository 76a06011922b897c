// TessaryController: the agent's chats of the source kind "vscode" (the threads that the
// agent's VS Code extension, and any other client of the agent's app-server but this
// program, keeps). The
// catalogue, one chat read through the offline worker, the check that a chat is idle, and
// continuing a chat here as a project.

#include "agent/codexbridge.h"
#include "agent/codexlocator.h"
#include "agent/desktopplatform.h"
#include "agent/offlinehistoryreader.h"
#include "agent/projectfolders.h"
#include "agent/projectpreviewserver.h"
#include "agent/projectviewsnapshot.h"
#include "agent/rpcfailure.h"
#include "agent/sessionjournal.h"
#include "agent/tessarycontroller.h"
#include "agent/visiblehistory.h"
#include "agent/vscodechatentry.h"
#include "agent/vscodeidlecheck.h"
#include "common/crypto.h"
#include "common/exactpattern.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/filepath.h"
#include "common/isotime.h"
#include "common/statefile.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>

namespace tessary {

namespace {

const QString kRefreshFailed = QStringLiteral("Не удалось обновить чаты VS Code");
// Used when the catalogue is refreshed, the next one when a single chat is read; _readerExecutable
// picks between them by its keep argument.
const QString kNoReaderForList = QStringLiteral("Компонент чтения Codex недоступен");
const QString kNoReaderForRead = QStringLiteral("В установке отсутствует компонент чтения Codex");
const QString kBadPage = QStringLiteral("Неверная страница каталога Codex");
const QString kChatUnavailable = QStringLiteral("Исходный чат недоступен");
const QString kChatChanged = QStringLiteral("Изменились аккаунт или исходный разговор");
const QString kNotReady = QStringLiteral("Сначала подключите свободного помощника и завершите текущую задачу");
const QString kNotInCatalogue = QStringLiteral("Чат не найден в локальном каталоге VS Code");
const QString kFolderChanged = QStringLiteral("Исходная папка чата изменилась. Обновите список");
const QString kFolderMissing = QStringLiteral("Папка исходного чата недоступна на этом компьютере");
const QString kFolderRefused = QStringLiteral("Эту папку нельзя подключить");
const QString kConfirmFolder = QStringLiteral("Подтвердите папку этого чата на компьютере");
const QString kConnectionChanged = QStringLiteral("Подключение или аккаунт изменились");
const QString kChatBusy = QStringLiteral("Чат уже занят в другом окне");
const QString kOtherThread = QStringLiteral("Codex вернул другой разговор");
const QString kContinued = QStringLiteral("Чат VS Code открыт. Можно продолжать");

// Time between two refreshes of the catalogue.
constexpr int kCatalogueSeconds = 10;
// Limits by position in the list, not by the number of reads: an entry is read in full only while
// fewer than 12 entries precede it. If the first 12 all have previews, a thirteenth without one is
// still not read.
constexpr int kMaxReadEntries = 12;

// The slash matters: with "/a/work" excluded, "/a/work/x" is excluded too, but "/a/workshop" is
// not. An empty setting excludes nothing.
bool excludedChat(const QString &folder)
{
    const QString excluded = ProjectFolders::builtExcludedFolder();
    return !excluded.isEmpty() && (folder == excluded || folder.startsWith(excluded + QLatin1Char('/')));
}

} // namespace

// ---- Ids -------------------------------------------------------------------------------

QString TessaryController::vscodeProjectId(const QString &threadId)
{
    // Derived from the thread id alone, so the same chat gets the same project id each time. The
    // prefix is also a switch: _startTurn and _ensureThread test for it to demand that the chat is
    // idle.
    return QStringLiteral("vscode-") + resourceHash(threadId.toUtf8());
}

// Letters, digits, underscore and hyphen, from 1 to 160 of them. The expression is built once and
// shared by later calls.
bool TessaryController::validVscodeThreadId(const QString &threadId)
{
    static const QRegularExpression rule = exactPattern(QStringLiteral("[A-Za-z0-9_-]{1,160}"));
    return rule.match(threadId).hasMatch();
}

std::shared_ptr<TessaryProject> TessaryController::_boundVscodeProject(const QString &threadId,
                                                                       const QString &folder) const
{
    for (const auto &item : projects) {
        // A project without a directory is compared by its place under the profile, so chats held
        // in managed projects are recognised as well.
        const QString own = item->directory.value_or(profileDirectory + QStringLiteral("/projects/") + item->id);
        if (item->threadId == threadId && own == folder)
            return item;
    }
    return nullptr;
}

// ---- Catalogue -------------------------------------------------------------------------

void TessaryController::refreshVscodeChatsNow()
{
    // Starts a refresh without waiting for it; the task runs on by itself and reports through the
    // listeners.
    refreshVscodeChats();
}

void TessaryController::_startVscodeTimer()
{
    // The earlier timer is stopped first, so repeated calls do not leave two refreshing side by
    // side. The first tick comes after a full interval, not at once.
    _stopTimer(_vscodeTimer);
    _vscodeTimer = new QTimer(this);
    QObject::connect(_vscodeTimer, &QTimer::timeout, this, [this] { refreshVscodeChats(); });
    _vscodeTimer->start(_seconds(kCatalogueSeconds));
}

// Uses the known engine path or searches for one. With keep on, a found path is remembered for
// later calls; with it off, the controller is left unchanged.
QCoro::Task<QString> TessaryController::_readerExecutable(bool keep)
{
    std::optional<QString> executable = enginePath;
    if (!executable) {
        QCoro::Task<std::optional<QString>> finding = findCodex();
        executable = co_await finding;
        if (keep && executable)
            enginePath = executable;
    }
    if (!executable)
        throw FormatFailure(keep ? kNoReaderForList : kNoReaderForRead);
    co_return *executable;
}

// Without a connection the catalogue comes from the offline reader, which needs the executable;
// with one, the open bridge is asked and no executable is looked for.
QCoro::Task<Json> TessaryController::_listVscodeThreads()
{
    if (!connected) {
        QCoro::Task<QString> finding = _readerExecutable(true);
        const QString executable = co_await finding;
        QCoro::Task<Json> reading = OfflineHistoryReader::readNativeHistoryCatalog(
            executable, profileDirectory, ProjectFolders::builtExcludedFolder());
        co_return co_await reading;
    }
    QCoro::Task<Json> listing = OfflineHistoryReader::vscodeThreads(bridge, kBadPage);
    co_return co_await listing;
}

QCoro::Task<Json> TessaryController::_readEntryMessages(Json entry, Json raw)
{
    // The raw thread is passed as the expected entry because the new catalogue is not stored yet,
    // so a lookup by id could miss it.
    QCoro::Task<Json> reading = readVscodeThread(jsonValueText(jsonMember(raw, "id")), raw);
    const Json thread = co_await reading;
    co_return VscodeChatEntry::withMessages(entry, thread);
}

// Builds the list one chat after another and touches no stored catalogue. The attempt number lets
// it stop as soon as the controller has moved on to another generation.
QCoro::Task<Json> TessaryController::_vscodeEntries(Json threads, qint64 attempt)
{
    QPointer<TessaryController> self(this);
    Json entries = Json::array();
    for (const Json &raw : threads) {
        const QString folder = jsonValueText(jsonMember(raw, "cwd"));
        if (excludedChat(folder))
            continue;
        const QString threadId = jsonValueText(jsonMember(raw, "id"));
        bool canContinue = false;
        if (!folder.isEmpty()) {
            // A chat can be continued if a project already holds it or its folder lies within an
            // allowed root; a chat without a folder cannot.
            canContinue = _boundVscodeProject(threadId, folder) != nullptr;
            for (const QString &root : projectRoots)
                canContinue = canContinue || hostPathWithin(folder, root);
        }
        Json entry = VscodeChatEntry::build(raw, threadId, folder, canContinue);
        if (!jsonMember(raw, "preview").is_string() && entries.size() < std::size_t(kMaxReadEntries)) {
            try {
                QCoro::Task<Json> reading = _readEntryMessages(entry, raw);
                entry = co_await reading;
            } catch (const std::exception &) {
                // A chat that cannot be read stays in the list with a mark, so one failure does
                // not cost the whole catalogue.
                entry["read_error"] = toStd(VscodeChatEntry::readErrorText());
            }
            // The pointer is tested first, since the other two are members. The incomplete list
            // returned here is not shown: refreshVscodeChats makes the same test before storing
            // it.
            if (!self || generation != attempt || disposed)
                co_return entries;
        }
        entries.push_back(std::move(entry));
    }
    co_return entries;
}

QCoro::Task<> TessaryController::refreshVscodeChats()
{
    // One refresh at a time: a timer tick that arrives during a slow one is dropped, not queued.
    if (_vscodeLoading || disposed)
        co_return;
    _vscodeLoading = true;
    const qint64 attempt = generation;
    QPointer<TessaryController> self(this);
    try {
        QCoro::Task<Json> listing = _listVscodeThreads();
        const Json threads = co_await listing;
        if (!self)
            co_return;
        if (generation == attempt && !disposed) {
            QCoro::Task<Json> building = _vscodeEntries(threads, attempt);
            Json entries = co_await building;
            if (!self)
                co_return;
            // Checked again because building the entries may have taken several reads, during
            // which the generation can change.
            if (generation == attempt && !disposed) {
                // List, error and time change together. After a failure the previous list stays
                // visible with the error beside it.
                vscodeChats = std::move(entries);
                vscodeError.reset();
                vscodeCheckedAt = isoUtc(_now());
            }
        }
    } catch (const std::exception &) {
        // The reason is not shown: the screens say the list could not be refreshed.
        if (!self)
            co_return;
        if (!disposed)
            vscodeError = kRefreshFailed;
    }
    // Reached after success, failure and an outdated attempt alike. A path that skipped it with
    // the controller alive would block all later refreshes.
    _vscodeLoading = false;
    refreshCurrentTitle(); // not awaited: a title is a nicety
    notifyListeners();
}

// ---- One chat --------------------------------------------------------------------------

QCoro::Task<Json> TessaryController::readVscodeThread(QString threadId, std::optional<Json> expected)
{
    // Reads one chat through the offline worker and accepts it only if the id, the folder and the
    // controller's generation still fit. A mismatch throws, so a caller never receives another
    // chat's text.
    const qint64 attempt = generation;
    if (!expected) {
        for (const Json &chat : vscodeChats) {
            if (jsonMember(chat, "id") == Json(toStd(threadId))) {
                expected = chat;
                break;
            }
        }
    }
    // The id is checked before it is handed to the worker; a chat neither expected nor in the
    // catalogue is refused as well.
    if (!expected || !validVscodeThreadId(threadId))
        throw FormatFailure(kChatUnavailable);
    QPointer<TessaryController> self(this);
    QCoro::Task<QString> finding = _readerExecutable(false);
    const QString executable = co_await finding;
    if (!self)
        throw FormatFailure(kChatChanged);
    QCoro::Task<Json> reading = OfflineHistoryReader::readNativeVisibleThread(executable, profileDirectory, threadId);
    Json thread = co_await reading;
    if (!self || disposed || generation != attempt || jsonMember(thread, "id") != Json(toStd(threadId)))
        throw FormatFailure(kChatChanged);
    // Catalogue entries name the folder "directory", raw threads name it "cwd"; both kinds can
    // arrive as the expected entry.
    const Json folder = expected->contains("directory") ? jsonMember(*expected, "directory") : jsonMember(*expected, "cwd");
    // A thread that reports no folder is accepted; only a differing one is refused.
    if (thread.contains("cwd") && jsonMember(thread, "cwd") != folder)
        throw FormatFailure(kChatChanged);
    co_return thread;
}

// ---- The idle check --------------------------------------------------------------------

void TessaryController::_requireVscodeIdle(const Json &thread)
{
    // Returns nothing, so callers can be stopped only by an exception from here.
    VscodeIdleCheck::require(thread);
}

// ---- Continuing a chat -----------------------------------------------------------------

QCoro::Task<> TessaryController::continueVscodeChat(QString threadId, bool authorizeDirectory,
                                                    std::optional<QString> expectedDirectory)
{
    // Any of these states refuses the request before something is changed, so no undoing is needed
    // here.
    if (!connected || !authenticated || connecting || busy || uncertain || switchingProject || confirmationRequired
        || (hasUnconfirmedTurn && hasUnconfirmedTurn()))
        throw StateFailure(kNotReady);
    std::optional<Json> entry;
    for (const Json &chat : vscodeChats) {
        if (jsonMember(chat, "id") == Json(toStd(threadId))) {
            entry = chat;
            break;
        }
    }
    if (!entry)
        throw FormatFailure(kNotInCatalogue);
    const QString directory = jsonValueText(jsonMember(*entry, "directory"));
    // A chat that already has a project is simply selected, with no new question about its folder.
    // If the expected folder differs from the catalogue's, the call goes on to adoption, where the
    // same comparison makes it fail.
    if (const auto bound = _boundVscodeProject(threadId, directory);
        bound && (!expectedDirectory || *expectedDirectory == directory)) {
        QCoro::Task<> selecting = selectProject(bound->id);
        co_await selecting;
        co_return;
    }
    QCoro::Task<> adopting = _adoptVscodeChat(threadId, *entry, authorizeDirectory, expectedDirectory);
    co_await adopting;
}

QCoro::Task<Json> TessaryController::_readAdoptableThread(QString threadId, QString directory,
                                                          std::optional<QString> expectedDirectory)
{
    // Asks the live agent again, because the catalogue entry may be out of date. The folder must
    // equal both the catalogue's and, if given, the one the user was shown.
    Json params = Json::object();
    params["threadId"] = toStd(threadId);
    params["includeTurns"] = true;
    QCoro::Task<Json> reading = bridge->request(QStringLiteral("thread/read"), params);
    const Json answer = co_await reading;
    const Json thread = jsonMember(answer, "thread").is_object() ? jsonMember(answer, "thread") : Json::object();
    const Json cwd = jsonMember(thread, "cwd");
    if (jsonMember(thread, "id") != Json(toStd(threadId)) || !cwd.is_string() || jsonValueText(cwd) != directory
        || (expectedDirectory && jsonValueText(cwd) != *expectedDirectory))
        throw FormatFailure(kFolderChanged);
    _requireVscodeIdle(thread);
    co_return thread;
}

// Returns whether the folder already lies in an allowed root. False therefore means that it lies
// outside and was authorised, and the caller has to add it.
bool TessaryController::_checkChatFolder(const QString &folder, bool authorizeDirectory) const
{
    if (!QFileInfo(folder).isDir())
        throw FormatFailure(kFolderMissing);
    const std::optional<QString> resolved = filepath::real(folder);
    // A folder whose resolved path differs from its own spelling is refused, as are excluded
    // folders and a filesystem root. This comes before the question of consent, so authorising
    // cannot override it.
    if (!resolved || *resolved != folder || _excluded(folder) || hostFilesystemRoot(folder))
        throw FormatFailure(kFolderRefused);
    bool insideRoots = false;
    for (const QString &root : projectRoots)
        insideRoots = insideRoots || hostPathWithin(folder, root);
    if (!insideRoots && !authorizeDirectory)
        throw FormatFailure(kConfirmFolder);
    return insideRoots;
}

std::shared_ptr<TessaryProject> TessaryController::_chatProject(const QString &threadId, const Json &entry,
                                                                const Json &thread, const QString &folder)
{
    // An existing project with this thread and folder is reused; otherwise a new one is appended,
    // which the caller notices by the grown list.
    for (const auto &item : projects) {
        if (item->threadId == threadId && item->directory == folder)
            return item;
    }
    auto made = std::make_shared<TessaryProject>();
    made->id = vscodeProjectId(threadId);
    made->name = jsonValueText(jsonMember(entry, "name"));
    made->directory = folder;
    made->threadId = threadId;
    if (jsonMember(thread, "name").is_string())
        made->title = jsonValueText(jsonMember(thread, "name"));
    projects.append(made);
    return made;
}

QCoro::Task<> TessaryController::_adoptVscodeChat(QString threadId, Json entry, bool authorizeDirectory,
                                                  std::optional<QString> expectedDirectory)
{
    // Everything needed for undoing is taken before the first change. The steps then form one
    // unit: either the chat is opened and saved, or the earlier selection, projects and roots
    // return and the failure is rethrown.
    const qint64 attempt = generation;
    const std::optional<QString> previousId = selectedId;
    const std::optional<QString> previousThread = activeThreadId;
    const ProjectViewSnapshot snapshot = ProjectViewSnapshot::take(*this);
    const bool previewWasOn = _previewListening && _previewServer;
    // Keeps send and setModelPreferences out while the selection is in transit.
    switchingProject = true;
    notifyListeners();

    std::optional<QString> addedRoot;
    std::shared_ptr<TessaryProject> addedProject;
    bool switched = false;
    QPointer<TessaryController> self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<Json> reading = _readAdoptableThread(threadId, jsonValueText(jsonMember(entry, "directory")), expectedDirectory);
        const Json thread = co_await reading;
        if (!self)
            co_return;
        const QString folder = jsonValueText(jsonMember(thread, "cwd"));
        const bool insideRoots = _checkChatFolder(folder, authorizeDirectory);
        // Repeated after the await, since the connection or account may have changed. No
        // suspension lies between this check and the changes that follow.
        if (disposed || generation != attempt || !connected || !authenticated || confirmationRequired)
            throw FormatFailure(kConnectionChanged);
        if (!insideRoots) {
            projectRoots.append(folder);
            addedRoot = folder;
        }
        // The count before the call tells a project just created from a reused one; only a created
        // one may be removed when undoing.
        const qsizetype known = projects.size();
        const std::shared_ptr<TessaryProject> target = _chatProject(threadId, entry, thread, folder);
        if (projects.size() > known)
            addedProject = target;

        _closePreview();
        // Set before the view is emptied, so that the undo below knows the old turn state was
        // touched.
        switched = true;
        selectedId = target->id;
        files = QStringList();
        workItems = Json::array();
        requests = Json::array();
        turnId.reset();
        activeThreadId.reset();
        QCoro::Task<> listing = refreshFiles();
        co_await listing;
        if (!self)
            co_return;
        // Nothing is saved yet, because the checks below can still refuse the chat, and the chat
        // keeps its own model and effort.
        QCoro::Task<bool> resuming = _ensureThread(false, true);
        const bool running = co_await resuming;
        if (!self)
            co_return;
        if (running)
            throw FormatFailure(kChatBusy);
        if (target->threadId != threadId)
            throw FormatFailure(kOtherThread);
        // Inside the try block, so a failed write undoes the switch like any other failure.
        QCoro::Task<> saving = save();
        co_await saving;
        if (!self)
            co_return;
        for (Json &chat : vscodeChats) {
            // Updates the shown entry at once instead of waiting for the next refresh.
            if (jsonMember(chat, "id") == Json(toStd(threadId)))
                chat["can_continue"] = true;
        }
    } catch (...) {
        // Only stored here: a handler may not contain co_await, and the undoing below has to await
        // the preview.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        phase = kContinued;
        switchingProject = false;
        notifyListeners();
        co_return;
    }
    // Undone before the failure reaches the caller: the previous project is selected again
    // with its view as it was (files, turn, requests, preview), not emptied.
    selectedId = previousId;
    // Back to the earlier thread, so the next send does not take the refused chat for the active
    // one.
    activeThreadId = previousThread;
    if (addedProject)
        projects.removeAll(addedProject);
    if (addedRoot)
        projectRoots.removeAll(*addedRoot);
    // The call was admitted only while not busy, so this is the earlier value; _ensureThread may
    // have set it for a running turn.
    busy = false;
    if (!snapshot.restore(*this) && switched)
        turnId.reset();
    // Cleared before the preview is reopened, so a slow start of the server does not keep the
    // project locked.
    switchingProject = false;
    notifyListeners();
    if (previewWasOn && project()) {
        try {
            QCoro::Task<QString> reopening = startPreview();
            co_await reopening;
        } catch (const std::exception &) {
            // The port may have been taken meanwhile; the preview button starts it again.
        }
        if (!self)
            co_return;
    }
    // The caller gets the original failure even if the preview could not be reopened.
    std::rethrow_exception(failure);
}

} // namespace tessary
