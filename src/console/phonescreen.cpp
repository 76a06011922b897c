/*
 * Derives everything the conversation screen shows from PhoneControls and the host state it holds.
 * Each `changed` from the controls runs `redraw`, which first feeds the chat list, the model
 * choosers and the message list, then emits its own `changed` so that QML reads the properties
 * again. The getters keep no results of their own; they compute from the current state on each
 * call. Actions go the other way, from the sidebar, the choosers and the invokable methods into
 * the controls. The controls are held weakly, so code that runs later checks for them first.
 */
#include "console/phonescreen.h"

#include "agent/modelcontrols.h"
#include "agent/visiblehistory.h"
#include "common/failurekinds.h"
#include "common/jsonvariant.h"
#include "console/conversationscrollback.h"
#include "console/phonecontrols.h"
#include "console/phonemessagelist.h"
#include "console/relayvalues.h"
#include "console/vscodehistoryreader.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "studio/conversationsidebarstate.h"
#include "studio/sidebarconversations.h"
#include "studio/workspacelayout.h"

#include <QQmlEngine>

namespace tessary {

using namespace relayvalues;

namespace {

constexpr int kJobLines = 8;
constexpr int kApprovers = 3;

// Gives a copy of the first record with this id, or a null Json when there is no id, no array or
// no match. Callers can pass that null on to `member` or test it with `is_null`.
Json firstWithId(const Json &records, const std::optional<QString> &id)
{
    if (!id || !records.is_array())
        return nullptr;
    for (const Json &record : records) {
        if (member(record, "id") == Json(toStd(*id)))
            return record;
    }
    return nullptr;
}

// An empty name is treated like a missing one, so a label never ends up blank while the fallback
// has text.
QString nameOr(const Json &record, const QString &fallback)
{
    const QString name = textOf(member(record, "name"));
    return name.isEmpty() ? fallback : name;
}

// An absent value becomes a QVariant holding nullptr, which QML sees as null; an invalid QVariant
// would arrive there as undefined.
QVariant textOrNull(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant::fromValue(nullptr);
}

QVariant textOrNull(const Json &value)
{
    return value.is_string() ? QVariant(textOf(value)) : QVariant::fromValue(nullptr);
}

// A request's command as one line: the text itself, or the words of a list.
QString commandText(const Json &command)
{
    if (command.is_string())
        return textOf(command);
    if (!command.is_array())
        return QString();
    QStringList words;
    // Words that are not strings are written as compact JSON instead of being dropped: ["sleep",
    // 5] becomes "sleep 5".
    for (const Json &word : command)
        words << (word.is_string() ? textOf(word) : fromStd(compactJson(word)));
    return words.join(QLatin1Char(' '));
}

// The arguments are taken by value so that they live in the coroutine's frame; the caller's entry
// may be gone before the await finishes. The weak pointer covers controls destroyed before the
// call.
QCoro::Task<bool> openEntry(QPointer<PhoneControls> controls, QVariantMap entry)
{
    if (!controls)
        co_return false;
    co_return co_await controls->openSidebarChat(fromVariant(entry));
}

QCoro::Task<> refreshList(QPointer<PhoneControls> controls)
{
    if (controls)
        co_await controls->refresh();
}

// The continue button of a history page opened for `host` under `identity`: it switches to
// the chat only while the console still shows that host to that account.
QCoro::Task<bool> continueNoted(QPointer<PhoneControls> controls, QString host, QString identity, Json entry)
{
    // `host` and `identity` were noted when the page opened, and the person may have switched
    // since. Without this comparison the entry would be opened on whichever computer is shown now.
    // Controls that are gone end in the same failure, since `link` is then null.
    const NetworkLink *link = controls ? controls->link() : nullptr;
    if (!link || controls->hostValue() != host || link->historyIdentity() != identity)
        throw FormatFailure(QStringLiteral("Выбран другой компьютер или аккаунт"));
    QCoro::Task<bool> opening = controls->openSidebarChat(std::move(entry));
    const bool opened = co_await opening;
    co_return opened;
}

// The chat list's "Вся переписка": the chat's whole history on the host the console shows
// now, read through the relay; true once the page closed after the chat was continued.
QCoro::Task<bool> readHistory(QPointer<PhoneScreen> screen, QPointer<PhoneControls> controls, QVariantMap entry)
{
    if (!screen || !controls || !controls->link())
        co_return false;
    // Both values are copied before the page opens, and the continue action is bound to these
    // copies, so it compares against the moment of opening and not against the present.
    const QString host = controls->hostValue();
    const QString identity = controls->link()->historyIdentity();
    auto *reader = VscodeHistoryReader::forLink(
        fromVariant(entry), controls->link(), host.isEmpty() ? std::nullopt : std::optional<QString>(host),
        std::bind(continueNoted, controls, host, identity, std::placeholders::_1), screen.data());
    // Ownership is fixed before the signal hands the reader to QML, so the engine's garbage
    // collector will not delete it while the coroutine still waits on it. The `closed` connection
    // is also made before the signal, so a page that closes at once is still cleaned up.
    QQmlEngine::setObjectOwnership(reader, QQmlEngine::CppOwnership);
    QObject::connect(reader, &VscodeHistoryReader::closed, reader, &QObject::deleteLater);
    Q_EMIT screen->historyOpened(reader);
    QCoro::Task<bool> closing = VscodeHistoryReader::result(reader);
    const bool continued = co_await closing;
    co_return continued;
}

} // namespace

// `controls` must not be null here, since its signal is connected and its messages are read
// straight away. The three helper objects are children of the screen and are deleted with it.
PhoneScreen::PhoneScreen(PhoneControls *controls, QObject *parent)
    : QObject(parent)
    , _controls(controls)
    , _sidebar(new ConversationSidebarState(this))
    , _models(new ModelControls(this))
    , _messages(new PhoneMessageList(this))
{
    // The callbacks capture a weak pointer and not the raw one, because the sidebar and the
    // choosers can outlive the controls.
    QPointer<PhoneControls> held(controls);
    _sidebar->setOnOpen([held](QVariantMap entry) { return openEntry(held, std::move(entry)); });
    _sidebar->setOnRefresh([held]() { return refreshList(held); });
    _sidebar->setOnReadHistory([this, held](QVariantMap entry) {
        return readHistory(QPointer<PhoneScreen>(this), held, std::move(entry));
    });
    // An effort that is invalid or null reaches `chooseModel` as an empty string.
    connect(_models, &ModelControls::changed, this, [held](const QString &model, const QVariant &effort) {
        if (held)
            held->chooseModel(model, effort.isValid() && !effort.isNull() ? effort.toString() : QString());
    });
    connect(controls, &PhoneControls::changed, this, &PhoneScreen::redraw);
    // The first fill happens here because no `changed` has arrived yet; otherwise the lists would
    // stay empty until the controls next changed.
    feedSidebar();
    feedModels();
    _messages->update(controls->shownMessages());
}

// The helper objects are fed before `changed` goes out, so a QML binding that runs on the signal
// finds them in step with the other properties. If the controls are gone, the message list is
// emptied.
void PhoneScreen::redraw()
{
    feedSidebar();
    feedModels();
    _messages->update(_controls ? _controls->shownMessages() : QVariantList());
    Q_EMIT changed();
}

void PhoneScreen::feedModels()
{
    const Json models = member(hostState(), "models");
    // Anything but an array, such as the value of a host that sent no models, becomes an empty
    // array, so the choosers do not keep an earlier host's models.
    _models->setModelsJson(models.is_array() ? models : Json::array());
    _models->setModel(model());
    _models->setEffort(effort());
    _models->setEnabled(modelEnabled());
}

QObject *PhoneScreen::modelControls() const
{
    return _models;
}

const Json &PhoneScreen::hostState() const
{
    static const Json empty = Json::object();
    return _controls ? _controls->state() : empty;
}

Json PhoneScreen::selectedProject() const
{
    return _controls ? firstWithId(member(hostState(), "projects"), _controls->project()) : Json(nullptr);
}

Json PhoneScreen::selectedHost() const
{
    return _controls ? firstWithId(_controls->hostDevices(), _controls->host()) : Json(nullptr);
}

QString PhoneScreen::hostName(const QString &fallback) const
{
    return nameOr(selectedHost(), fallback);
}

QString PhoneScreen::projectName(const QString &fallback) const
{
    return nameOr(selectedProject(), fallback);
}

// Looks only for a job on the host and folder shown now; a job running elsewhere does not change
// this screen's buttons.
bool PhoneScreen::hasStoppableJob() const
{
    return _controls && PhoneControls::stoppablePhoneJob(_controls->jobsJson(), _controls->host(), _controls->project());
}

// Full access is offered where both the host and the relay allow it.
bool PhoneScreen::accessOffered() const
{
    return isTrue(hostState(), "full_access") && isTrue(hostState(), "relay_full_access");
}

void PhoneScreen::feedSidebar()
{
    // With the controls gone, the sidebar keeps its last entries instead of being cleared.
    if (!_controls)
        return;
    const Json &state = hostState();
    const QVariantList projects = jsonToVariant(member(state, "projects")).toList();
    const QVariantList chats = jsonToVariant(member(state, "vscode_chats")).toList();
    _sidebar->setEntries(sidebarConversations(projects, chats));
    _sidebar->setCurrentId(textOrNull(_controls->project()));
    // Another chat may be opened only when this console is not sending, switching or uploading,
    // and the host is online, idle and reports `project_selection`.
    _sidebar->setSwitchingEnabled(!_controls->sending() && !_controls->switching() && !_controls->uploading()
                                  && !isTrue(state, "busy") && isTrue(state, "online")
                                  && isTrue(state, "project_selection"));
}

// Keeps the order of `hostDevices()` and skips no device. `hostIndex` and `chooseHost` count
// positions in that same order, so filtering or sorting here alone would make the picker select
// the wrong computer.
QVariantList PhoneScreen::hosts() const
{
    QVariantList list;
    if (!_controls)
        return list;
    for (const Json &device : _controls->hostDevices()) {
        const QString id = textOf(member(device, "id"));
        list.append(QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("name"), nameOr(device, id)}});
    }
    return list;
}

// Gives -1 when no host is chosen or the chosen one has left the device list. With devices a, b, c
// and host b it gives 1.
int PhoneScreen::hostIndex() const
{
    if (!_controls || !_controls->host())
        return -1;
    const Json devices = _controls->hostDevices();
    for (size_t index = 0; index < devices.size(); ++index) {
        if (member(devices[index], "id") == Json(toStd(*_controls->host())))
            return int(index);
    }
    return -1;
}

bool PhoneScreen::pickerEnabled() const
{
    return _controls && !_controls->sending() && !_controls->switching() && !_controls->uploading();
}

QString PhoneScreen::chatTitle() const
{
    return remoteChatTitle(hostState(), _controls && _controls->confirmed());
}

QString PhoneScreen::folderTooltip() const
{
    return QStringLiteral("Папка: ") + projectName(QStringLiteral("не выбрана"));
}

// Three readiness codes have a tone of their own; the remaining six share "other".
QString PhoneScreen::readinessTone() const
{
    if (!_controls)
        return QStringLiteral("other");
    const QString code = _controls->readiness().code;
    if (code == QLatin1String("ready") || code == QLatin1String("working") || code == QLatin1String("waiting"))
        return code;
    return QStringLiteral("other");
}

// The key changes with the host or the folder but not with the thread, for example ["phone",
// "pc1", "p7"]. Missing ids stay in place as null, so the positions do not shift.
QVariantList PhoneScreen::workKey() const
{
    if (!_controls)
        return {};
    return {QStringLiteral("phone"), textOrNull(_controls->host()), textOrNull(_controls->project())};
}

// Adds the thread to `workKey`, so a new thread in the same folder changes this key while
// `workKey` stays the same.
QVariantList PhoneScreen::cardKey() const
{
    QVariantList key = workKey();
    key.append(textOrNull(member(hostState(), "thread_id")));
    return key;
}

bool PhoneScreen::hasWork() const
{
    return _controls && WorkspaceLayout::hasPublicWork(_controls->shownMessages());
}

// With messages 41 to 80 held out of 200 it reads "Фрагмент истории: 41–80 из 200" and then the
// hint about the arrow button. It is empty unless the controls report a fragment.
QString PhoneScreen::fragmentText() const
{
    if (!_controls || !_controls->fragment())
        return QString();
    const ConversationScrollback *pager = _controls->scrollback();
    return QStringLiteral("Фрагмент истории: ") + QString::number(pager->firstSequence().value_or(0))
           + QStringLiteral("–") + QString::number(pager->lastSequence().value_or(0)) + QStringLiteral(" из ")
           + QString::number(pager->knownTotal())
           + QStringLiteral(". Кнопка со стрелкой вернёт к последним сообщениям.");
}

QString PhoneScreen::emptyText() const
{
    // Nothing is said while a page is loading, so the hint does not flash up before the messages
    // arrive.
    if (!_controls || !_controls->shownMessages().isEmpty() || _controls->scrollback()->loading())
        return QString();
    const Json project = selectedProject();
    if (project.is_null())
        return QStringLiteral("Выберите компьютер и рабочую папку");
    return QStringLiteral("Разговор: ") + textOf(member(project, "name")) + QStringLiteral("\nПоручение будет выполнено на ")
           + hostName(QStringLiteral("выбранном ПК"));
}

// Host, folder, conversation and thread all take part, so a change in one of them gives the list a
// new key.
QString PhoneScreen::listKey() const
{
    if (!_controls)
        return QString();
    return QStringLiteral("history-") + orNull(_controls->host()) + QLatin1Char('-') + orNull(_controls->project())
           + QLatin1Char('-') + orNull(_controls->conversation()) + QLatin1Char('-')
           + orNull(optionalText(member(hostState(), "thread_id")));
}

// The controls' own error goes before the connection's; the connection error shows once the first
// is cleared.
QString PhoneScreen::errorLine() const
{
    if (!_controls)
        return QString();
    return _controls->error().isEmpty() ? _controls->connectionError() : _controls->error();
}

// An open request is not enough: there must also be a job here that can be stopped.
bool PhoneScreen::waitingButton() const
{
    const Json requests = member(hostState(), "requests");
    return hasStoppableJob() && requests.is_array() && !requests.empty();
}

QString PhoneScreen::composerHint() const
{
    return QStringLiteral("Для ") + hostName(QStringLiteral("выбранного ПК")) + QStringLiteral(" / ")
           + projectName(QStringLiteral("папки"));
}

QString PhoneScreen::accessLine() const
{
    if (!accessOffered())
        return QStringLiteral("Полный доступ недоступен на этом хосте");
    return _controls && _controls->fullAccess() ? QStringLiteral("Полный доступ включён")
                                                : QStringLiteral("С подтверждением действий");
}

QString PhoneScreen::uploadLine() const
{
    const QString status = _controls ? _controls->uploadStatus() : QString();
    return status.isEmpty() ? QStringLiteral("Загрузка файла") : status;
}

// Unlike `filesEnabled`, this asks for `chat_attachments` and not for `relay_file_transfer`.
// "busy" is left out, so files can be attached while Codex works. `project()` is tested for being
// set, since an attachment needs a chosen folder.
bool PhoneScreen::attachEnabled() const
{
    const Json &state = hostState();
    return _controls && _controls->connectionError().isEmpty() && !_controls->sending() && !_controls->switching()
           && !_controls->uploading() && _controls->project() && isTrue(state, "online")
           && isTrue(state, "file_transfer") && isTrue(state, "chat_attachments");
}

// The host's state plays no part; what counts is that the console is in the foreground and not
// sending, switching or uploading.
bool PhoneScreen::voiceEnabled() const
{
    return _controls && _controls->foreground() && !_controls->sending() && !_controls->switching()
           && !_controls->uploading();
}

// Host pc1 and folder p7 give "voice-pc1-p7". A missing id leaves its place empty, and without
// controls the whole key is empty.
QString PhoneScreen::voiceKey() const
{
    if (!_controls)
        return {};
    return QStringLiteral("voice-") + _controls->host().value_or(QString()) + QLatin1Char('-')
           + _controls->project().value_or(QString());
}

QString PhoneScreen::voiceUnavailableText()
{
    return QStringLiteral("Распознавание сейчас недоступно. Проверьте подключение к устройству с распознаванием речи.");
}

bool PhoneScreen::attachmentsRemovable() const
{
    return _controls && !_controls->sending() && !_controls->uploading();
}

// The person's wish is kept by the controls even where it cannot apply, so it is combined with
// `accessOffered`. A wish that is on while `relay_full_access` is not true gives false.
bool PhoneScreen::fullAccessSelected() const
{
    return _controls && _controls->fullAccess() && accessOffered();
}

// Unlike the picker and the sidebar, this is not blocked by an upload.
bool PhoneScreen::fullAccessEnabled() const
{
    return _controls && !_controls->sending() && !_controls->switching() && !isTrue(hostState(), "busy")
           && accessOffered();
}

// A host that does not allow full access makes the wish moot: the lock says so, neither
// open nor offered to be switched.
QString PhoneScreen::fullAccessTooltip() const
{
    if (!accessOffered())
        return QStringLiteral("Полный доступ недоступен на этом хосте");
    return _controls && _controls->fullAccess() ? QStringLiteral("Полный доступ включён — выключить")
                                                : QStringLiteral("Полный доступ выключен — включить");
}

QString PhoneScreen::fullAccessIcon() const
{
    if (!accessOffered())
        return QStringLiteral("no_encryption");
    return _controls && _controls->fullAccess() ? QStringLiteral("lock_open") : QStringLiteral("lock");
}

// Decides only whether the button is visible; whether it can be pressed comes from `sendEnabled`,
// so a visible button may well be disabled.
bool PhoneScreen::showSend() const
{
    return !hasStoppableJob() && !isTrue(hostState(), "busy");
}

QString PhoneScreen::sendLabel() const
{
    return _controls && _controls->sending() ? QStringLiteral("Отправляем…") : QStringLiteral("Отправить");
}

// Leaves the decision to the readiness rules, where "ready" is the one value that allows sending.
// A new condition for sending belongs there, so that the badge and the button agree.
bool PhoneScreen::sendEnabled() const
{
    return _controls && _controls->readiness().canSend;
}

QString PhoneScreen::computerLine() const
{
    Json device = nullptr;
    // Searches the link's own devices and not `hostDevices()`, which the picker uses, so the name
    // here does not depend on the picker's list.
    if (_controls && _controls->link())
        device = firstWithId(LinkDevices::of(_controls->link())->devices(), _controls->host());
    const QString name = textOf(member(device, "name"));
    return QStringLiteral("Компьютер: ") + (name.isEmpty() ? QStringLiteral("не выбран") : name);
}

QString PhoneScreen::folderLine() const
{
    const QString directory = textOf(member(selectedProject(), "directory"));
    return QStringLiteral("Рабочая папка: ") + (directory.isEmpty() ? QStringLiteral("не выбрана") : directory);
}

QString PhoneScreen::chatLine() const
{
    return QStringLiteral("Чат: ") + chatTitle();
}

QString PhoneScreen::phaseLine() const
{
    const QString phase = textOf(member(hostState(), "phase"));
    return phase.isEmpty() ? QStringLiteral("Нет связи") : phase;
}

QVariantList PhoneScreen::models() const
{
    return jsonToVariant(member(hostState(), "models")).toList();
}

QVariant PhoneScreen::model() const
{
    return textOrNull(member(hostState(), "model"));
}

QVariant PhoneScreen::effort() const
{
    return textOrNull(member(hostState(), "effort"));
}

// The relay must report `relay_model_selection` as well as the host being online and idle.
// `feedModels` passes this same value to the choosers, so both follow one rule.
bool PhoneScreen::modelEnabled() const
{
    const Json &state = hostState();
    return _controls && !_controls->switching() && !_controls->sending() && !isTrue(state, "busy")
           && isTrue(state, "online") && isTrue(state, "relay_model_selection");
}

QVariantMap PhoneScreen::quota() const
{
    const Json quota = member(hostState(), "quota");
    return quota.is_object() ? jsonToVariant(quota).toMap() : QVariantMap();
}

QStringList PhoneScreen::jobLines() const
{
    QStringList lines;
    if (!_controls || !_controls->host())
        return lines;
    for (const Json &job : _controls->jobsJson()) {
        // Counts lines already taken, not jobs looked at: of 20 jobs with 12 on this host, the
        // first 8 of those 12 are shown, in the order the controls give them.
        if (lines.size() == kJobLines)
            break;
        if (member(job, "host_id") == Json(toStd(*_controls->host())))
            lines << textOf(member(job, "state")) + QStringLiteral(" · ") + textOf(member(job, "detail"));
    }
    return lines;
}

QVariantList PhoneScreen::requests() const
{
    QVariantList list;
    const Json requests = member(hostState(), "requests");
    if (!requests.is_array())
        return list;
    for (const Json &request : requests) {
        QVariantMap row;
        // The id keeps its JSON type, number or text, so an answer can name the request exactly as
        // the host did.
        row.insert(QStringLiteral("id"), jsonToVariant(member(request, "id")));
        row.insert(QStringLiteral("title"), QStringLiteral("Codex просит разрешение: ") + textOf(member(request, "reason")));
        row.insert(QStringLiteral("command"), commandText(member(request, "command")));
        // A request for user input stays in the list but is marked as not answerable. A request
        // with another method, or with none, counts as answerable.
        row.insert(QStringLiteral("answerable"), member(request, "method") != Json("item/tool/requestUserInput"));
        list.append(row);
    }
    return list;
}

// Needs no check of the controls, because `hostState` gives an empty object when they are gone.
bool PhoneScreen::filesEnabled() const
{
    const Json &state = hostState();
    return isTrue(state, "online") && isTrue(state, "file_transfer") && isTrue(state, "relay_file_transfer");
}

QString PhoneScreen::signedInLine() const
{
    const QString name = _controls && _controls->link() ? _controls->link()->username() : QString();
    return QStringLiteral("Вход в аккаунт ") + name
           + QStringLiteral(" выполнен. Но вход и разрешение управлять устройствами — разные этапы.");
}

QVariantList PhoneScreen::approvers() const
{
    QVariantList list;
    if (!_controls || !_controls->link())
        return list;
    NetworkLink *link = _controls->link();
    for (const Json &device : LinkDevices::of(link)->devices()) {
        if (list.size() == kApprovers)
            break;
        // This device cannot confirm itself, and a revoked device is left out even if it is still
        // marked trusted. Skipped devices do not use up the limit, so with five suitable ones the
        // first three are listed.
        if (!isTrue(device, "trusted") || isTrue(device, "revoked") || textOf(member(device, "id")) == link->deviceId())
            continue;
        QVariantMap row;
        row.insert(QStringLiteral("name"), nameOr(device, QStringLiteral("Устройство")));
        row.insert(QStringLiteral("phone"), member(device, "kind") == Json("phone"));
        row.insert(QStringLiteral("presence"), isTrue(device, "online") ? QStringLiteral("Недавно на связи")
                                                                        : QStringLiteral("Сейчас не в сети"));
        list.append(row);
    }
    return list;
}

// The index comes from QML and is checked against a freshly built list, so -1 from a picker with
// nothing chosen, or a position past the end, does nothing.
void PhoneScreen::chooseHost(int index)
{
    const QVariantList list = hosts();
    if (!_controls || index < 0 || index >= list.size())
        return;
    _controls->changeHost(list.at(index).toMap().value(QStringLiteral("id")).toString());
}

void PhoneScreen::toggleFullAccess()
{
    // QML can call this whatever state the switch is drawn in, so the rule is checked again here
    // and a call during sending or on a busy host changes nothing.
    if (_controls && fullAccessEnabled())
        _controls->setFullAccess(!_controls->fullAccess());
}

} // namespace tessary
