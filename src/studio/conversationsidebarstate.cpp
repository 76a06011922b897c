/*
 * Keeps the conversation list, its filter and the current chat for a sidebar, and runs the chat
 * actions. The setters for entries, current id and query ignore an equal value, otherwise store
 * it, rebuild the rows through syncRows and then announce the change. Opening, refreshing and
 * reading history all end in perform, a coroutine that marks the state busy, awaits the action and
 * records how it ended.
 */
#include "studio/conversationsidebarstate.h"

#include "agent/rpcfailure.h"
#include "common/failure.h"
#include "studio/sidebarconversations.h"

#include <QPointer>
#include <exception>

namespace tessary {

namespace {

// A refresh answers nothing, so it never counts as done.
QCoro::Task<bool> refreshed(ConversationSidebarState::RefreshAction refresh)
{
    // The callable is a by-value parameter, so the coroutine frame keeps it alive across this
    // wait.
    co_await refresh();
    co_return false;
}

// An exception_ptr can be examined only by rethrowing it, and it must not be null; perform calls
// this only once it holds a failure.
bool isWriterConflict(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ThreadWriterConflict &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

ConversationSidebarState::ConversationSidebarState(QObject *parent)
    : QObject(parent)
{
}

void ConversationSidebarState::setEntries(const QVariantList &entries)
{
    if (entries == _entries)
        return;
    _entries = entries;
    syncRows();
    Q_EMIT changed();
}

void ConversationSidebarState::setCurrentId(const QVariant &currentId)
{
    // Variants of different numeric types can compare equal, such as an int 7 and a double 7.0, so
    // the type is compared too and such a switch still counts as a change.
    if (currentId == _currentId && currentId.typeId() == _currentId.typeId())
        return;
    _currentId = currentId;
    syncRows();
    Q_EMIT changed();
}

void ConversationSidebarState::setSwitchingEnabled(bool enabled)
{
    if (enabled == _switchingEnabled)
        return;
    _switchingEnabled = enabled;
    Q_EMIT changed();
}

void ConversationSidebarState::setQuery(const QString &query)
{
    if (query == _query)
        return;
    _query = query;
    syncRows();
    Q_EMIT changed();
}

void ConversationSidebarState::syncRows()
{
    QVariantList rows;
    // Without this check an entry that has no id would match an unset current id, as two invalid
    // variants are equal.
    const bool hasCurrent = _currentId.isValid() && !_currentId.isNull();
    for (const QVariant &item : std::as_const(_entries)) {
        const QVariantMap entry = item.toMap();
        if (!sidebarEntryShown(entry, _query))
            continue;
        const QVariant id = entry.value(QStringLiteral("id"));
        const bool current = hasCurrent && id == _currentId;
        rows.append(QVariantMap{{QStringLiteral("key"), id.toString()}, {QStringLiteral("entry"), entry},
                                {QStringLiteral("current"), current}});
    }
    const QString emptyBefore = emptyText();
    _rows.sync(rows);
    if (emptyText() != emptyBefore)
        Q_EMIT emptyTextChanged();
}

QString ConversationSidebarState::emptyText() const
{
    // Tested first because an empty list also has no rows; the second message is for entries that
    // exist but were all filtered out.
    if (_entries.isEmpty())
        return QStringLiteral("Чатов пока нет. Подключите помощника и обновите список.");
    return _rows.count() == 0 ? QStringLiteral("Чаты не найдены") : QString();
}

void ConversationSidebarState::setOnRefresh(RefreshAction action)
{
    _onRefresh = std::move(action);
    Q_EMIT changed();
}

void ConversationSidebarState::setOnReadHistory(EntryAction action)
{
    _onReadHistory = std::move(action);
    Q_EMIT changed();
}

void ConversationSidebarState::open(const QVariantMap &entry)
{
    if (!_onOpen || !accepts(false))
        return;
    // The lambda holds copies, and perform keeps the lambda in its own frame, so the entry
    // outlives the wait and a newly set handler does not disturb a running action.
    perform([action = _onOpen, entry]() { return action(entry); }, entry);
}

void ConversationSidebarState::refresh()
{
    if (!_onRefresh || !accepts(false))
        return;
    // The empty chat has no vscode_id, so a failed refresh never fills the conflict chat.
    perform([action = _onRefresh]() { return refreshed(action); }, {});
}

void ConversationSidebarState::readHistory(const QVariantMap &entry)
{
    if (!_onReadHistory || !accepts(true))
        return;
    perform([action = _onReadHistory, entry]() { return action(entry); }, entry, true);
}

QCoro::Task<> ConversationSidebarState::perform(Action action, QVariantMap chat, bool reading)
{
    if (!accepts(reading))
        co_return;
    // Turns null when this object is destroyed, and lives in the coroutine frame, so it can still
    // be read after the wait when members cannot.
    QPointer<ConversationSidebarState> self(this);
    _busy = true;
    _failure.clear();
    _conflictChat.clear();
    Q_EMIT changed();

    bool answer = false;
    std::exception_ptr failure;
    try {
        answer = co_await action();
    } catch (...) {
        // Only stored here, because writing to members has to wait until the object is known to
        // exist.
        failure = std::current_exception();
    }
    // The control may have gone while the action ran; then nothing is left to show.
    if (!self)
        co_return;
    if (failure) {
        _failure = failureText(failure);
        const QVariant vscodeId = chat.value(QStringLiteral("vscode_id"));
        // The chat is remembered only for a writer conflict and only when it has a vscode_id;
        // other failures leave just the text.
        if (isWriterConflict(failure) && vscodeId.isValid() && !vscodeId.isNull())
            _conflictChat = chat;
    } else if (answer) {
        // Sent while the state is still busy. A slot may delete this object, hence the second
        // check before members are touched again.
        Q_EMIT done();
        if (!self)
            co_return;
    }
    _busy = false;
    Q_EMIT changed();
}

} // namespace tessary
