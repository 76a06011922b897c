// The messaging console's permission section: the agent's rights for the next 7 days,
// the recipients, and for Telegram the search of a listed chat and its files.
#include "tools/messagingsettings.h"

#include "common/failurekinds.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QPointer>

namespace tessary {

namespace {

// Must stay in step with the keys the constructor fills and loadPermissions() reads: a flag left
// out here could be switched on screen but would not be sent with the rest.
const char *const kSavedFlagKeys[] = {"history_read", "download_files", "allow_any_recipient", "contacts_read",
                                      "send_text", "send_file", "require_confirmation"};

// Ids are compared as JSON values, not as text, and a record that is not an object matches
// nothing.
bool sameId(const Json &record, const Json &id)
{
    return record.is_object() && jsonMember(record, "id") == id;
}

// Leaves the running action by exception, which drive() catches, so the code after a check can
// rely on what was checked.
[[noreturn]] void badAnswer()
{
    throw PlatformFailure(MessagingLocalApi::rules().badAnswerText);
}

} // namespace

QVariantMap MessagingSettings::flags() const
{
    QVariantMap flags;
    for (auto it = _flags.begin(); it != _flags.end(); ++it)
        flags.insert(fromStd(it.key()), it.value() == Json(true));
    return flags;
}

QString MessagingSettings::recipientLabel() const
{
    return _provider == QLatin1String("telegram") ? QStringLiteral("Точный @username или me для «Избранного»")
                                                   : QStringLiteral("Номер получателя, например +79161234567");
}

// The selection is held as an id, not a position, so it survives a reordered list. The result is
// -1 both with nothing selected and when the selected id has left the list.
int MessagingSettings::selectedIndex() const
{
    if (!_selected)
        return -1;
    for (size_t index = 0; index < _recipients.size(); ++index) {
        if (sameId(_recipients[index], *_selected))
            return int(index);
    }
    return -1;
}

// Replaces the flags and recipients on screen with those of the saved account, so it must not run
// over unsaved edits: reload() checks _unsaved first and selectProvider() clears it.
void MessagingSettings::loadPermissions()
{
    const Json saved = account();
    for (const char *key : {"contacts_read", "send_text", "send_file", "allow_any_recipient", "history_read",
                            "download_files"})
        _flags[key] = jsonIsTrue(saved, key);
    // Only an explicit false turns confirmation off. With no saved account, or without this
    // member, it stays on, while the flags above need an explicit true.
    _flags["require_confirmation"] = jsonMember(saved, "require_confirmation") != Json(false);
    _recipients = Json::array();
    for (const Json &record : jsonList(saved, "recipients")) {
        if (record.is_object())
            _recipients.push_back(record);
    }
    // This needs the new recipient list in place. A selection that is no longer listed is dropped
    // first, then the first recipient takes over: with C selected and only A and B loaded, A ends
    // up selected.
    if (_selected && selectedIndex() < 0)
        _selected.reset();
    if (!_selected && !_recipients.empty())
        _selected = jsonMember(_recipients.front(), "id");
    rebuildRecipients();
    Q_EMIT changed();
}

void MessagingSettings::rebuildRecipients()
{
    QVariantList rows;
    for (const Json &record : _recipients) {
        const QString id = jsonValueText(jsonMember(record, "id"));
        const QString title = jsonValueText(jsonMember(record, "title"));
        rows.append(QVariantMap{{QStringLiteral("id"), id},
                                {QStringLiteral("title"), title},
                                {QStringLiteral("choice"), title + QStringLiteral(" · ") + id}});
    }
    // Unchanged rows are not handed out again, so the list on screen is not rebuilt under
    // a person's pointer.
    if (rows == _recipientRows)
        return;
    _recipientRows = rows;
    Q_EMIT recipientsChanged();
}

// While the mark is set, reload() leaves the edits alone and doPrepareSend() refuses to make a
// draft.
void MessagingSettings::markUnsaved()
{
    _unsaved = true;
    rebuildRecipients();
    Q_EMIT changed();
}

// An id already listed is not added twice and keeps its old title, but it still becomes the
// selected one. The service learns of a new recipient only when the permissions are saved.
void MessagingSettings::addRecipient(const Json &id, const Json &title)
{
    const bool listed = std::any_of(_recipients.begin(), _recipients.end(),
                                    [&](const Json &record) { return sameId(record, id); });
    if (!listed) {
        Json record = Json::object();
        record["id"] = id;
        record["title"] = title;
        _recipients.push_back(record);
    }
    _selected = id;
    markUnsaved();
}

void MessagingSettings::setFlag(const QString &key, bool on)
{
    // Only keys already in _flags are accepted, so a mistyped key changes nothing.
    if (_busy || !_flags.contains(toStd(key)))
        return;
    _flags[toStd(key)] = on;
    markUnsaved();
}

void MessagingSettings::removeRecipient(int index)
{
    if (_busy || index < 0 || index >= int(_recipients.size()))
        return;
    // The id is taken before the erase, because afterwards this position holds the next recipient
    // or none at all. Removing the selected recipient leaves nothing selected until another is
    // chosen or the permissions are loaded again.
    const Json id = jsonMember(_recipients[size_t(index)], "id");
    _recipients.erase(size_t(index));
    if (_selected && *_selected == id)
        _selected.reset();
    markUnsaved();
}

void MessagingSettings::selectRecipient(int index)
{
    if (_busy || index < 0 || index >= int(_recipients.size()))
        return;
    // Selecting is not an edit: the saved body carries no selection, so _unsaved stays as it was.
    _selected = jsonMember(_recipients[size_t(index)], "id");
    Q_EMIT changed();
}

void MessagingSettings::resolveRecipient()
{
    run([this] { return doResolve(); });
}

QCoro::Task<> MessagingSettings::doResolve()
{
    QPointer<MessagingSettings> self(this);
    Json body = Json::object();
    body["query"] = toStd(_recipientQuery.trimmed());
    const Json answer = co_await api().request(
        MessagingLocalApi::providerPath(QStringLiteral("/api/resolve/"), _provider), "POST", body);
    // The object may be destroyed or the screen closed during the wait, so self is tested before
    // any member is touched. The short-circuit keeps _shown from being read through a dead object.
    if (!self || !_shown)
        co_return;
    // Only the id is required to be a string; the title is taken as it comes.
    if (!jsonIsString(answer, "id"))
        badAnswer();
    addRecipient(jsonMember(answer, "id"), jsonMember(answer, "title"));
}

void MessagingSettings::findContacts()
{
    run([this] { return doFindContacts(); });
}

QCoro::Task<> MessagingSettings::doFindContacts()
{
    QPointer<MessagingSettings> self(this);
    const QString path = MessagingLocalApi::providerPath(QStringLiteral("/api/contacts/"), _provider)
                         + QStringLiteral("?query=") + MessagingLocalApi::queryValue(_recipientQuery.trimmed());
    const Json answer = co_await api().request(path);
    if (!self || !_shown)
        co_return;
    Json contacts = Json::array();
    _contactOptions.clear();
    // Both lists grow together and skip the same items, so the index picked in _contactOptions is
    // also the index in contacts.
    for (const Json &item : jsonList(answer, "items")) {
        if (!item.is_object())
            continue;
        contacts.push_back(item);
        _contactOptions.append(QVariantMap{
            {QStringLiteral("label"), jsonValueText(jsonMember(item, "title")) + QLatin1Char('\n')
                                          + jsonValueText(jsonMember(item, "id"))},
            {QStringLiteral("choosable"), true}});
    }
    // This line has no partner in contacts. Should index 0 be answered for it, the range check
    // below rejects it, since 0 is not less than a size of 0.
    if (contacts.empty())
        _contactOptions.append(QVariantMap{{QStringLiteral("label"), QStringLiteral("Совпадений нет")},
                                           {QStringLiteral("choosable"), false}});
    _choosingContact = true;
    Q_EMIT contactsChanged();
    // The screen stays busy while the person chooses.
    const std::optional<int> chosen = co_await qCoro(this, &MessagingSettings::contactAnswered, kDialogLimit);
    if (!self)
        co_return;
    // The dialog state is put away before the outcome is looked at, so a timeout or a closed
    // screen cleans up just as a choice does.
    _choosingContact = false;
    _contactOptions.clear();
    Q_EMIT contactsChanged();
    // An empty value means the wait ran out, and -1 is what close() answers.
    if (!_shown || !chosen || *chosen < 0 || *chosen >= int(contacts.size()))
        co_return;
    const Json &contact = contacts[size_t(*chosen)];
    addRecipient(jsonMember(contact, "id"), jsonMember(contact, "title"));
}

void MessagingSettings::answerContact(int index)
{
    // Answers that arrive with no dialog open are dropped.
    if (_choosingContact)
        Q_EMIT contactAnswered(index);
}

void MessagingSettings::savePermissions()
{
    if (hasAccount())
        run([this] { return doSavePermissions(); });
}

QCoro::Task<> MessagingSettings::doSavePermissions()
{
    QPointer<MessagingSettings> self(this);
    Json body = Json::object();
    for (const char *key : kSavedFlagKeys)
        body[key] = _flags[key];
    // Seconds since the epoch as a number with a fraction, 7 days from now.
    const qint64 expires = QDateTime::currentMSecsSinceEpoch() + qint64(kGrantLength.count()) * 1000;
    // The sum is kept in whole milliseconds and divided last, so the fraction survives: from
    // 1700000000500 ms, 7 days add 604800000 ms, giving 1700604800.5.
    body["expires"] = double(expires) / 1000.0;
    body["recipients"] = _recipients;
    co_await api().request(MessagingLocalApi::providerPath(QStringLiteral("/api/permissions/"), _provider), "PUT",
                           body);
    if (!self)
        co_return;
    // Must be cleared before the refresh, because reload() takes over the saved permissions only
    // with no edits pending. If the request throws, this is not reached and the edits remain.
    _unsaved = false;
    co_await refresh();
}

void MessagingSettings::revoke()
{
    if (hasAccount())
        run([this] { return doAccountCall(QStringLiteral("/api/revoke/")); });
}

void MessagingSettings::signOut()
{
    run([this] { return doAccountCall(QStringLiteral("/api/disconnect/")); });
}

// Serves both revoking and signing out. The prefix is taken by value because the coroutine
// outlives the temporary string its caller passes. Once the call succeeds, pending edits are given
// up and the refresh shows the service's state.
QCoro::Task<> MessagingSettings::doAccountCall(QString prefix)
{
    QPointer<MessagingSettings> self(this);
    co_await api().request(MessagingLocalApi::providerPath(prefix, _provider), "POST");
    if (!self)
        co_return;
    _unsaved = false;
    co_await refresh();
}

// ---- the Telegram history ----

bool MessagingSettings::canSearchHistory() const
{
    // The right is read from the saved account, not from _flags, so ticking the box does not
    // enable the search until it has been saved and read back.
    return !_busy && _selected && jsonIsTrue(account(), "history_read");
}

bool MessagingSettings::canDownload() const
{
    return !_busy && jsonIsTrue(account(), "download_files");
}

// Besides selecting, this empties the found messages and the download notice, which belong to the
// chat chosen before.
void MessagingSettings::chooseHistoryRecipient(int index)
{
    if (_busy || index < 0 || index >= int(_recipients.size()))
        return;
    _selected = jsonMember(_recipients[size_t(index)], "id");
    _history = Json::array();
    _downloadNotice.clear();
    rebuildHistory();
    Q_EMIT changed();
}

void MessagingSettings::searchHistory()
{
    if (canSearchHistory())
        run([this] { return doSearchHistory(); });
}

QCoro::Task<> MessagingSettings::doSearchHistory()
{
    QPointer<MessagingSettings> self(this);
    // canSearchHistory() has checked that a recipient is selected. The id is held through the wait
    // and becomes _historyRecipient only together with its own results.
    const Json recipient = *_selected;
    Json body = Json::object();
    body["account"] = "telegram";
    body["recipient_id"] = recipient;
    body["query"] = toStd(_historyQuery.trimmed());
    body["limit"] = 10;
    const Json answer = co_await api().request(QStringLiteral("/api/history/telegram"), "POST", body);
    if (!self || !_shown)
        co_return;
    const Json items = jsonMember(answer, "items");
    // Checked before _history is touched, so a malformed answer leaves the earlier results
    // standing.
    if (!items.is_array())
        badAnswer();
    _historyRecipient = recipient;
    _history = Json::array();
    for (const Json &item : items) {
        if (item.is_object())
            _history.push_back(item);
    }
    rebuildHistory();
}

// Makes one row for each item of _history in the same order, because download() uses the row
// number as an index into _history.
void MessagingSettings::rebuildHistory()
{
    QVariantList rows;
    for (const Json &item : _history) {
        const Json attachment = jsonMember(item, "attachment");
        // A message with an attachment object is titled by the file's name, any other by its text.
        const bool file = attachment.is_object();
        rows.append(QVariantMap{
            {QStringLiteral("title"), jsonValueText(file ? jsonMember(attachment, "name") : jsonMember(item, "text"))},
            {QStringLiteral("detail"), jsonValueText(jsonMember(item, "date")) + QStringLiteral(" · сообщение ")
                                           + jsonValueText(jsonMember(item, "message_id"))},
            {QStringLiteral("file"), file}});
    }
    if (rows == _historyRows)
        return;
    _historyRows = rows;
    Q_EMIT historyChanged();
}

void MessagingSettings::download(int index)
{
    // Messages without an attachment object are listed as well, so the row must be checked before
    // it is treated as a file.
    if (!canDownload() || index < 0 || index >= int(_history.size())
        || !jsonIsObject(_history[size_t(index)], "attachment"))
        return;
    run([this, item = _history[size_t(index)]] { return doDownload(item); });
}

QCoro::Task<> MessagingSettings::doDownload(Json item)
{
    QPointer<MessagingSettings> self(this);
    Json body = Json::object();
    body["account"] = "telegram";
    // The message id belongs to the chat that was searched. _selected may have moved on since,
    // because selectRecipient() keeps the old results on screen.
    body["recipient_id"] = _historyRecipient;
    body["message_id"] = jsonMember(item, "message_id");
    body["media_id"] = jsonMember(jsonMember(item, "attachment"), "media_id");
    const Json answer = co_await api().request(QStringLiteral("/api/download/telegram"), "POST", body);
    if (!self || !_shown)
        co_return;
    _downloadNotice = QStringLiteral("Скачано в тессари: ") + jsonValueText(jsonMember(jsonMember(answer, "attachment"), "name"));
    Q_EMIT changed();
}

} // namespace tessary
