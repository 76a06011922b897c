// The console screen's poll: the account's current conversation, the chosen host's view,
// the shared selection, the VS Code catalogue, the pager and the job list.
#include "console/phonecontrols.h"

#include "common/failure.h"
#include "console/conversationscrollback.h"
#include "console/historypage.h"
#include "console/relayvalues.h"
#include "console/phoneselectionstore.h"
#include "console/relayids.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/relayfailure.h"

#include <QDateTime>
#include <QTimer>
#include <QUrl>
#include <utility>

namespace tessary {

using namespace relayvalues;

namespace {

const QString otherChat =
    QStringLiteral("На другом устройстве открыт другой чат. Переход после завершения текущей операции.");
const QString selectionTaken = QStringLiteral("Чат уже переключён на другом устройстве. Обновляем общий выбор.");
const QString unreachable = QStringLiteral("Нет связи с сервером. Повторяем подключение…");
const QString notRefreshed = QStringLiteral("Не удалось обновить состояние. Повторяем подключение…");
const QString folderFailed = QStringLiteral("Не удалось открыть папку");
const QString modelFailed = QStringLiteral("Не удалось сменить модель");
// Two degrees of doubt are kept apart: the "unconfirmed" texts are for a command whose job was
// never listed or is still queued, the "unfinished" ones for a job that left the queue but has not
// ended. judgeCommands picks between them.
const QString folderUnconfirmed = QStringLiteral(
    "Открытие папки не подтверждено: компьютер не принял команду в работу. Проверьте состояние без повторной отправки.");
const QString modelUnconfirmed = QStringLiteral(
    "Смена модели не подтверждена: компьютер не принял команду в работу. Проверьте состояние без повторной отправки.");
const QString folderUnfinished = QStringLiteral(
    "Открытие папки не подтверждено: компьютер не сообщил о завершении. Проверьте состояние без повторной отправки.");
const QString modelUnfinished = QStringLiteral(
    "Смена модели не подтверждена: компьютер не сообщил о завершении. Проверьте состояние без повторной отправки.");
const QString taskFailed = QStringLiteral("Компьютер не выполнил поручение. Проверьте его состояние.");
const QString taskUnknown = QStringLiteral("Результат поручения неизвестен. Проверьте состояние компьютера.");
const QString taskStopped = QStringLiteral("Задача остановлена");

bool isNotFound(const RelayFailure &failure)
{
    return failure.status() == 404;
}

// For values in a query string; ids that go into a path pass through RelayIds::segment instead.
QString encoded(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

bool isFinal(const Json &state)
{
    // Other states, such as "queued", "running" and "waiting_approval", count as still open, and
    // the caller goes on waiting.
    return state == Json("completed") || state == Json("failed") || state == Json("interrupted")
           || state == Json("unknown");
}

std::optional<Json> jobOfCommand(const Json &jobs, const QString &commandId)
{
    for (const Json &job : jobs) {
        if (member(job, "command_id") == Json(toStd(commandId)))
            return job;
    }
    return std::nullopt;
}

// What a folder or model command's finished job means for the error line.
std::optional<QString> verdict(const Json &job, const QString &commandId)
{
    // The caller assigns the result to _error as it stands, so a completed command also wipes
    // whatever error was shown.
    if (member(job, "state") == Json("completed"))
        return std::nullopt;
    const QString detail = textOf(member(job, "detail"));
    if (!detail.isEmpty())
        return detail;
    // Only the id's prefix tells a model change from a folder opening, and it matters here just
    // when the job brought no detail.
    return commandId.startsWith(QLatin1String("model-")) ? modelFailed : folderFailed;
}

// The id a VS Code chat is indexed by in the merge: its "id" as text.
std::string chatId(const Json &chat)
{
    const Json id = member(chat, "id");
    return id.is_string() ? id.get<std::string>() : compactJson(id);
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

void PhoneControls::refreshNow()
{
    // The returned task can be dropped because refresh catches the failures of its poll itself.
    refresh();
}

QCoro::Task<> PhoneControls::refresh()
{
    // One poll runs at a time. A call made during another is not queued but simply returns, and
    // its change is picked up by a later poll.
    if (_refreshing || _disposed || !_link)
        co_return;
    // The object can be destroyed while the coroutine is suspended, so this guarded pointer is
    // tested after the wait, before a member is touched.
    QPointer<PhoneControls> self(this);
    _refreshing = true;
    // A snapshot of the current choice of host. changeHost raises the number, and a poll begun
    // under an older one must not write its results over the newer choice.
    const qint64 generation = _selectionGeneration;
    // Polls are numbered so that one already under way when a send failed does not count as proof
    // of the link: with 5 noted in _linkFailure, the end of poll 5 changes nothing and the end of
    // poll 6 clears it.
    const qint64 started = ++_polls;
    try {
        const bool completed = co_await poll(generation);
        if (!self)
            co_return;
        // A poll that was given up returns false. That says nothing about the link, so the
        // connection error is neither set nor cleared.
        if (completed && _selectionGeneration == generation)
            _connectionError.reset();
        // The relay answered a poll begun after a send could not reach it: the link is back.
        if (completed && _linkFailure && started > _linkFailure->polls) {
            // Another error may have taken the line since; only the link's own text is removed.
            if (_error == _linkFailure->text)
                _error.reset();
            _linkFailure.reset();
        }
    } catch (...) {
        if (!self)
            co_return;
        failPoll(generation, std::current_exception());
    }
    // Reached after success and after a caught failure alike. If the flag stayed set, later polls
    // would stop at the guard above.
    _refreshing = false;
    redraw();
}

void PhoneControls::failPoll(qint64 generation, const std::exception_ptr &failure)
{
    bool socket = false;
    try {
        // Rethrowing lets the catch clauses sort the stored failure by type. Whatever is neither a
        // refused id nor an unreachable relay ends as the general "not refreshed" text.
        std::rethrow_exception(failure);
    } catch (const UnsafeRelayId &refused) {
        // The relay named something the console will not put into a path: say which.
        _error = refused.message();
    } catch (const RelayUnreachable &) {
        socket = true;
    } catch (...) {
    }
    // A failure from before a host change says nothing about the new choice, so it leaves the
    // connection line alone.
    if (_selectionGeneration == generation)
        _connectionError = socket ? unreachable : notRefreshed;
}

// Returns false when the round was given up without an error, because the object, the link or the
// selection changed; real failures are thrown to refresh. The steps build on each other: the
// conversation settles the host, the host gives the view, and the catalogue and history are laid
// over that view.
QCoro::Task<bool> PhoneControls::poll(qint64 generation)
{
    QPointer<PhoneControls> self(this);
    QPointer<NetworkLink> link = _link;
    co_await LinkDevices::of(link)->refresh();
    if (!self || !alive() || !link || !link->trusted())
        co_return false;
    bool adopted = false;
    // While the person's own choice still waits to be posted, the shared conversation is not read:
    // adopt would overwrite the new host with the old one.
    if (!_selectionPending) {
        const Current current = co_await currentConversation(generation);
        if (!self || current.stop)
            co_return false;
        adopted = current.answer && adopt(*current.answer);
    }
    checkHosts();
    if (!_host) {
        _hostState = Json::object();
        _project.reset();
        forgetUnheard();
    } else if (!co_await followHost(adopted) || !self) {
        co_return false;
    }
    // The draft is put back once a folder is settled after a host change, and not over words
    // already typed. The flag falls either way, so a field emptied later stays empty.
    if (_restoreDraft && _project) {
        if (_composer.isEmpty())
            applyDraft(conversationKey());
        _restoreDraft = false;
    }
    if (!co_await mergeCatalog(generation) || !self)
        co_return false;
    const std::optional<qint64> historyTotal = HistoryPage::integer(member(_hostState, "history_total"));
    // followHost replaces _hostState during the poll, so this copy has to be made again each time,
    // and before observeHistory reads the state.
    if (member(_hostState, "vscode_history") == Json(1) && historyTotal)
        _hostState["archive_total"] = *historyTotal;
    observeHistory();
    rememberSelection();
    co_await loadJobs();
    // The object may have gone during this last wait, and then the poll does not count as
    // completed.
    co_return bool(self);
}

// There are three outcomes: stop set, and the poll must end; no answer, because the relay replied
// 404; or an answer for adopt to take over. Other failures go up to refresh.
QCoro::Task<PhoneControls::Current> PhoneControls::currentConversation(qint64 generation)
{
    QPointer<PhoneControls> self(this);
    QPointer<NetworkLink> link = _link;
    std::optional<Json> current;
    try {
        current = co_await link->call(QStringLiteral("/api/conversations/current"));
    } catch (const RelayFailure &failure) {
        if (!isNotFound(failure))
            throw;
    }
    if (!self || !alive() || _selectionGeneration != generation)
        co_return Current{true, std::nullopt};
    if (!current)
        co_return Current{};
    // Kept even when the screen does not follow the conversation, since changeHost later sends
    // this number as the expected revision.
    if (const auto revision = HistoryPage::integer(member(*current, "selection_revision")))
        _selectionRevision = *revision;
    const Json id = member(*current, "conversation_id");
    // While busy() holds, the screen does not jump to a conversation chosen elsewhere. It puts up
    // a notice and fetches its own conversation again, and that answer is adopted in place of the
    // shared one.
    if (_conversation && id != Json(toStd(*_conversation)) && busy()) {
        _notice = otherChat;
        std::optional<Json> held;
        try {
            const QString path =
                QStringLiteral("/api/conversations/") + RelayIds::segment(*_conversation, RelayIds::Kind::Conversation);
            held = co_await link->call(path);
        } catch (const RelayFailure &failure) {
            if (!isNotFound(failure))
                throw;
        }
        if (!self || !alive() || _selectionGeneration != generation)
            co_return Current{true, std::nullopt};
        if (held)
            co_return Current{false, held};
        // The conversation is gone, and with it the place a held task could be confirmed:
        // the held command is dropped and the screen follows the current conversation.
        forgetCommand();
    }
    _notice.reset();
    if (id.is_string() && id != jsonOrNull(_conversation)) {
        // Saving comes before the other draft is applied, and while _conversation still names the
        // chat being left; adopt changes it only after this method has returned.
        saveDraft();
        applyDraft(QStringLiteral("conversation:") + textOf(id));
        stopSpeechLater();
    }
    co_return Current{false, current};
}

bool PhoneControls::adopt(const Json &answer)
{
    const Json id = member(answer, "conversation_id");
    const Json host = member(answer, "host_id");
    const Json selected = member(answer, "selected_id");
    if (!id.is_string() || !host.is_string() || !selected.is_string())
        return false;
    // Both ids are checked before a field is written, so a refused one leaves the old selection
    // whole instead of half changed.
    const QString conversation = RelayIds::segment(textOf(id), RelayIds::Kind::Conversation);
    const QString hostId = RelayIds::segment(textOf(host), RelayIds::Kind::Host);
    _conversation = conversation;
    _host = hostId;
    _project = textOf(selected);
    _hostState = answer;
    return true;
}

void PhoneControls::checkHosts()
{
    const Json hosts = hostDevices();
    const auto known = [&](const QString &id) {
        return std::any_of(hosts.begin(), hosts.end(),
                           [&](const Json &device) { return device["id"] == Json(toStd(id)); });
    };
    // A host missing from the device list is dropped only when no conversation is open. The raised
    // generation makes work still awaited for it stale.
    if (!_conversation && _host && !known(*_host)) {
        _host.reset();
        _project.reset();
        _hostState = Json::object();
        _hostCleared = true;
        ++_selectionGeneration;
    }
    // The first listed host is the default, but not after a host was dropped above: _hostCleared
    // holds this back until changeHost resets it.
    if (!_host && !_hostCleared && !hosts.empty())
        _host = textOf(hosts[0]["id"]);
}

// None: the relay has no view of the host, which it lists all the same, and the last view
// stays (keepUnheard).
QCoro::Task<std::optional<Json>> PhoneControls::hostView(QString host)
{
    QPointer<PhoneControls> self(this);
    QPointer<NetworkLink> link = _link;
    const QString path = QStringLiteral("/api/hosts/") + RelayIds::segment(host, RelayIds::Kind::Host)
                         + QStringLiteral("/view");
    try {
        const Json view = co_await link->call(path);
        if (self)
            forgetUnheard();
        co_return view;
    } catch (const RelayFailure &failure) {
        // Only a 404 is interpreted here. It first tries to keep the view on screen; after that, a
        // missing folder choice lets the failure through to refresh, while a chosen folder leads
        // to the offline state below.
        if (!isNotFound(failure) || !self)
            throw;
        if (keepUnheard(host))
            co_return std::nullopt;
        if (!_project)
            throw;
    }
    // A host the relay no longer knows, while a folder is chosen: offline, without folders.
    Json offline = Json::object();
    offline["online"] = false;
    offline["projects"] = Json::array();
    co_return offline;
}

void PhoneControls::forgetUnheard()
{
    _unheardSince.reset();
    _hostUnheard = false;
}

// A relay that has just started again lists the host before the host is back with it: the
// view shown stays, its state unconfirmed, for a while. Past that the relay is taken at its
// word.
bool PhoneControls::keepUnheard(const QString &host)
{
    if (_host != host || _hostState.empty()) {
        forgetUnheard();
        return false;
    }
    // The clock starts at the first 404 and is not restarted by later ones. With unheardMs at
    // 5000, replies at 0 and 4000 ms keep the view and one at 5000 ms does not. From then on the
    // answer stays false until forgetUnheard clears the start.
    if (!_unheardSince)
        _unheardSince = nowMs();
    _hostUnheard = nowMs() - *_unheardSince < _timing.unheardMs;
    return _hostUnheard;
}

QCoro::Task<std::optional<Json>> PhoneControls::resolve(QString host, QString folder)
{
    QPointer<NetworkLink> link = _link;
    const QString path = QStringLiteral("/api/conversations/resolve?host_id=") + encoded(host)
                         + QStringLiteral("&project_id=") + encoded(folder);
    try {
        const Json answer = co_await link->call(path);
        // An answer counts only if it names a conversation and the very folder asked for.
        // Otherwise, as on a 404, nothing is returned and followHost keeps the plain host view.
        if (member(answer, "conversation_id").is_string() && member(answer, "selected_id") == Json(toStd(folder)))
            co_return answer;
    } catch (const RelayFailure &failure) {
        if (!isNotFound(failure))
            throw;
    }
    co_return std::nullopt;
}

QCoro::Task<bool> PhoneControls::followHost(bool adopted)
{
    QPointer<PhoneControls> self(this);
    const qint64 noted = _selectionGeneration;
    // A copy, because _host may change during the waits below; the comparison after them depends
    // on it.
    const QString host = *_host;
    // Starts as the view already shown, so when hostView returns nothing that view simply stays.
    Json state = _hostState;
    if (!adopted) {
        const std::optional<Json> view = co_await hostView(host);
        if (!self)
            co_return false;
        if (view)
            state = *view;
        // The folder chosen here wins over the one the host's view names; the latter is used only
        // when none is chosen yet.
        const std::optional<QString> folder = _project ? _project : optionalText(member(state, "selected_id"));
        if (view && folder && !folder->isEmpty()) {
            const std::optional<Json> resolved = co_await resolve(host, *folder);
            if (!self)
                co_return false;
            if (resolved)
                state = *resolved;
        }
    }
    // The last test before anything is written: a view fetched for an earlier choice must not land
    // on the present one.
    if (!alive() || _selectionGeneration != noted || _host != host)
        co_return false;
    if (adopted)
        forgetUnheard();
    _hostState = state;
    const Json id = member(state, "conversation_id");
    if (id.is_string()) {
        _conversation = RelayIds::segment(textOf(id), RelayIds::Kind::Conversation);
        // A pending choice can be posted only now, since the request needs the conversation id the
        // view has just supplied. Without an id it stays pending for the next poll.
        if (_selectionPending && !co_await postSelection(noted))
            co_return false;
        if (!self)
            co_return false;
    }
    // Must follow the assignment of _hostState, whose project list it checks against.
    settleProject();
    co_return true;
}

QCoro::Task<bool> PhoneControls::postSelection(qint64 generation)
{
    QPointer<PhoneControls> self(this);
    QPointer<NetworkLink> link = _link;
    Json body = Json::object();
    // The revision noted at the host change lets the relay refuse a choice based on an outdated
    // selection; the request id goes with it.
    if (_expectedRevision) {
        body["expected_revision"] = *_expectedRevision;
        body["request_id"] = jsonOrNull(_selectionRequest);
    }
    const QString path = QStringLiteral("/api/conversations/") + *_conversation + QStringLiteral("/select");
    Json answer;
    try {
        answer = co_await link->call(path, body);
    } catch (const RelayFailure &failure) {
        // Another device moved the shared selection first; the next poll follows it. A
        // change the person made meanwhile keeps its own pending selection.
        if (failure.status() == 409 && self && _selectionGeneration == generation) {
            _selectionPending = false;
            _error = selectionTaken;
        }
        // Failures other than the conflict above leave _selectionPending set, so the next poll
        // tries the post again.
        throw;
    }
    if (!self || !alive() || _selectionGeneration != generation)
        co_return false;
    if (const auto revision = HistoryPage::integer(member(answer, "selection_revision")))
        _selectionRevision = *revision;
    _selectionPending = false;
    co_return true;
}

// Keeps _project pointing at a listed folder where there is one. With folders a and b listed and c
// chosen, a selected_id of b gives b, and a selected_id of d, which is not listed, falls back to
// the first, a.
void PhoneControls::settleProject()
{
    const Json projects = member(_hostState, "projects");
    const auto has = [&](const Json &id) {
        return projects.is_array() && std::any_of(projects.begin(), projects.end(), [&](const Json &record) {
                   return member(record, "id") == id;
               });
    };
    if (_project && has(Json(toStd(*_project))))
        return;
    const Json selected = member(_hostState, "selected_id");
    if (selected.is_string() && has(selected))
        _project = textOf(selected);
    else if (projects.is_array() && !projects.empty())
        _project = optionalText(member(projects[0], "id"));
    else
        _project.reset();
}

QCoro::Task<bool> PhoneControls::mergeCatalog(qint64 generation)
{
    QPointer<PhoneControls> self(this);
    if (!_link || !_link->signedIn() || !_link->trusted() || !_host)
        co_return true;
    const QString key = historyIdentity() + QLatin1Char('|') + *_host;
    // The catalogue belongs to one history identity on one host. When either changes it is
    // emptied, so that chats of the former pair are not merged into the new view.
    if (key != _catalogKey) {
        _catalog = Json::array();
        _catalogFetchedAt = 0;
        _catalogKey = key;
    }
    const qint64 now = nowMs();
    if (_services.vscodeCatalog && (_catalogFetchedAt == 0 || now - _catalogFetchedAt >= 10000)) {
        // Set before the call, so a failing fetch is held back as well: after a try at 50000 ms
        // the next comes at 60000 ms at the earliest.
        _catalogFetchedAt = now;
        // The copy lives in this coroutine's frame, so the callable survives even if the object is
        // destroyed during the wait.
        auto catalog = _services.vscodeCatalog;
        try {
            const Json answer = co_await catalog(*_host);
            if (!self || !alive() || _selectionGeneration != generation || _catalogKey != key)
                co_return false;
            if (answer.is_array())
                _catalog = answer;
        } catch (const std::exception &) {
            // The last catalogue stays in use.
        }
        // The test inside the try block is skipped when the call throws, so the pointer is tested
        // again here.
        if (!self)
            co_return false;
    }
    // Needed on every poll, not just after a fetch, because a fresh host view arrives without the
    // catalogue's additions.
    layCatalog();
    co_return true;
}

// Chats keep the place where their id first appeared. A host list of a with title x and count 1,
// and a catalogue of a with title y and then b, give a with title y and count 1, followed by b.
void PhoneControls::layCatalog()
{
    std::vector<std::string> order;
    std::map<std::string, Json> chats;
    const auto lay = [&](const Json &chat, bool over) {
        if (!chat.is_object())
            return;
        const std::string id = chatId(chat);
        const auto found = chats.find(id);
        if (found == chats.end()) {
            order.push_back(id);
            chats.emplace(id, chat);
        } else if (over) {
            // The catalogue overrides member by member, so what only the host's record holds
            // survives. A repeated id within the host's own list replaces the whole record
            // instead.
            for (const auto &[key, value] : chat.items())
                found->second[key] = value;
        } else {
            found->second = chat;
        }
    };
    const Json own = member(_hostState, "vscode_chats");
    if (own.is_array()) {
        for (const Json &chat : own)
            lay(chat, false);
    }
    for (const Json &chat : _catalog)
        lay(chat, true);
    Json merged = Json::array();
    for (const std::string &id : order)
        merged.push_back(chats[id]);
    _hostState["vscode_chats"] = merged;
}

void PhoneControls::observeHistory()
{
    // The scope key is read on both sides of observe; only a change of scope scrolls, so ordinary
    // polls leave the reader's position alone.
    const std::optional<QString> before = _scrollback->scopeKey();
    _scrollback->observe(historyScope(), _hostState);
    const std::optional<QString> after = _scrollback->scopeKey();
    if (after == before)
        return;
    // After the next frame, unless the screen or the conversation went away meanwhile.
    QPointer<PhoneControls> self(this);
    QTimer::singleShot(0, this, [self, after] {
        if (self && self->alive() && self->_scrollback->scopeKey() == after)
            Q_EMIT self->scrollToNewest();
    });
}

QCoro::Task<> PhoneControls::loadJobs()
{
    QPointer<PhoneControls> self(this);
    QPointer<NetworkLink> link = _link;
    const Json answer = co_await link->call(QStringLiteral("/api/jobs"));
    if (!self)
        co_return;
    const Json items = member(answer, "items");
    // Anything but an array is treated as an empty list, and a pending command then counts as not
    // listed.
    _jobs = items.is_array() ? items : Json::array();
    judgeCommands();
    judgeSentTask();
}

// A task the host refused, or whose end it could not confirm, says so in the host's own
// words; a stopped one says that it was stopped. A completed one has its answer to show.
void PhoneControls::judgeSentTask()
{
    if (!_sentJob)
        return;
    std::optional<Json> job;
    for (const Json &each : _jobs) {
        if (member(each, "id") == Json(toStd(*_sentJob)))
            job = each;
    }
    const Json state = job ? member(*job, "state") : Json(nullptr);
    // Noted before the check for an end, because a later poll sees only the final state and needs
    // to know whether the task was ever seen running.
    if (_sentTask && (state == Json("running") || state == Json("waiting_approval")))
        _sentTask->ran = true;
    if (!job || !isFinal(state))
        return;
    // Both records are cleared before the outcome is handled, so the same job is not judged again
    // by the next poll.
    _sentJob.reset();
    const std::optional<SentTask> sent = std::exchange(_sentTask, std::nullopt);
    const QString detail = textOf(member(*job, "detail"));
    // A task that failed without having been seen to run gives its words back for another try; one
    // that had started does not.
    if (state == Json("failed") && sent && !sent->ran)
        giveBack(*sent);
    if (state == Json("failed"))
        _error = detail.isEmpty() ? taskFailed : detail;
    else if (state == Json("unknown"))
        _error = detail.isEmpty() ? taskUnknown : detail;
    else if (state == Json("interrupted"))
        _taskNote = detail.isEmpty() ? taskStopped : detail;
}

// The words go back where the person left them: into the field while the same folder is
// shown, else into that conversation's draft; whatever was typed since stays after them.
void PhoneControls::giveBack(const SentTask &task)
{
    // Returning "fix it" over a typed "and test" gives both, with a blank line between. An empty
    // field, or one that still holds the same words, gets the task's text alone, so it is not
    // doubled.
    const auto joined = [&task](const QString &kept) {
        if (kept.trimmed().isEmpty() || kept == task.text)
            return task.text;
        return task.text + QStringLiteral("\n\n") + kept;
    };
    if (_host == task.host && _project == task.project)
        setComposer(joined(_composer));
    else
        _drafts[task.key] = joined(draft(task.key));
}

void PhoneControls::judgeCommands()
{
    // A command is pending until its job ends or the wait runs out; then it becomes unchecked, no
    // longer blocks the screen, and is still looked up on each poll.
    if (_pendingCommand) {
        const QString id = *_pendingCommand;
        const std::optional<Json> job = jobOfCommand(_jobs, id);
        if (job && isFinal(member(*job, "state"))) {
            _switching = false;
            _pendingCommand.reset();
            _error = verdict(*job, id);
        } else if (_pendingSince > 0 && nowMs() - _pendingSince >= _timing.commandWaitMs) {
            // The relay took the command, but its job was never listed, or it still waits
            // (a host gone off line leaves it queued for ever): the screen stops waiting,
            // resends nothing and leaves the check to the person ("Проверить").
            _switching = false;
            _pendingCommand.reset();
            _uncheckedCommand = id;
            const bool model = id.startsWith(QLatin1String("model-"));
            // A listed job beyond "queued" shows that the host took the command up, which decides
            // between the two kinds of message.
            const bool taken = job && member(*job, "state") != Json("queued");
            _error = taken ? (model ? modelUnfinished : folderUnfinished) : (model ? modelUnconfirmed : folderUnconfirmed);
        }
    }
    if (_uncheckedCommand) {
        const std::optional<Json> job = jobOfCommand(_jobs, *_uncheckedCommand);
        if (job && isFinal(member(*job, "state"))) {
            // A late end replaces the "not confirmed" text: a completed job clears the line,
            // another end puts its own reason there.
            _error = verdict(*job, *_uncheckedCommand);
            _uncheckedCommand.reset();
        }
    }
}

void PhoneControls::rememberSelection()
{
    const QString joined = orNull(_host) + QLatin1Char('/') + orNull(_project) + QLatin1Char('/') + orNull(_conversation);
    if (joined == _savedSelection)
        return;
    const PhoneSelectionStore store(profileDirectory());
    // Tested before _savedSelection is set, so a selection that finds no profile is tried again on
    // the next poll rather than taken for written.
    if (!store.profileExists())
        return;
    _savedSelection = joined;
    store.writeSelection(PhoneSelection{_host, _project, _conversation});
}

void PhoneControls::changeHost(const QString &hostId)
{
    stopSpeechLater();
    if (_disposed || _sending || _switching || _uploading)
        return;
    // Has to come before the resets below, while host, folder and conversation still describe the
    // place the text was typed in.
    saveDraft();
    ++_selectionGeneration;
    _hostCleared = false;
    _restoreDraft = true;
    // An empty id means no host, and as _hostCleared is now false, checkHosts will then take the
    // first listed one.
    _host = hostId.isEmpty() ? std::nullopt : std::optional<QString>(hostId);
    _conversation.reset();
    _selectionPending = true;
    _expectedRevision = _selectionRevision;
    _selectionRequest = newSelectionRequest();
    _project.reset();
    _hostState = Json::object();
    forgetUnheard();
    _error.reset();
    _pendingCommand.reset();
    _uncheckedCommand.reset();
    _sentJob.reset();
    _sentTask.reset();
    _taskNote.reset();
    // A task held for a retry belongs to the host left behind: it is let go, not resent.
    forgetCommand();
    // The field must be empty for poll to put back the draft of the new place.
    setComposer(QString());
    redraw();
    // Does nothing while a poll is under way; _selectionPending then carries the choice over to
    // the next one.
    refreshNow();
}

void PhoneControls::checkCommand()
{
    // Nothing is sent again: the poll fetches the job list, where judgeCommands looks for the
    // unchecked command.
    refreshNow();
}

} // namespace tessary
