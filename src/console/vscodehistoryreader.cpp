/*
 * Opens a chat's history source, pages it and polls its summary, and turns the result into display
 * values for the page. Opening, polling and continuing are coroutines, so the object may be
 * closed, reopened or destroyed while one is suspended. After resuming they check a QPointer
 * before reading members, then the disposed flag and, where it matters, the generation or the
 * current source. State changes end in redraw, which syncs the rows and emits changed. dispose
 * ends the work for good; close also reports an answer to whoever awaits result.
 */
#include "console/vscodehistoryreader.h"

#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/jsonvariant.h"
#include "console/conversationscrollback.h"
#include "relay/networklink.h"
#include "relay/vscodehistorysource.h"

#include <QClipboard>
#include <QCoroFuture>
#include <QPromise>
#include <QGuiApplication>

namespace tessary {

namespace {

const QString kAccountChanged = QStringLiteral("Изменился аккаунт. Откройте историю заново.");
const QString kOpenFailed = QStringLiteral("Не удалось открыть полную историю: ");
const QString kPollFailed = QStringLiteral("Не удалось обновить историю. Полученные сообщения остаются на экране.");
const QString kSourceChanged = QStringLiteral("Изменился аккаунт или источник истории");
const QString kDefaultTitle = QStringLiteral("История чата");

// Any value that is not a string reads as empty, so callers handle a wrong type and an empty
// string alike.
QString text(const Json &value)
{
    return value.is_string() ? fromStd(value.get<std::string>()) : QString();
}

// The number is printed as JSON writes it, so no integer type has to be chosen: 1250 gives "1250",
// while a total that is not a number gives "0".
QString totalText(const Json &summary)
{
    const Json total = jsonMember(summary, "archive_total");
    return total.is_number() ? fromStd(total.dump()) : QStringLiteral("0");
}

// What the page shows of a failure: a format failure's own words, else its text after `prefix`.
QString shownFailure(const std::exception &failure, const QString &prefix)
{
    if (dynamic_cast<const FormatFailure *>(&failure))
        return failureText(failure);
    return prefix + failureText(failure);
}

// The pager's page request. It holds the source weakly, so a pager waiting to be deleted does not
// keep a replaced source alive; the strong pointer taken here keeps it alive only until this one
// request ends. The parameters are values because the coroutine frame must own them across the
// suspension.
QCoro::Task<Json> pageFrom(std::weak_ptr<VscodeHistorySource> weak, QString path)
{
    const std::shared_ptr<VscodeHistorySource> source = weak.lock();
    if (!source)
        throw Failure(QStringLiteral("История закрыта"));
    QCoro::Task<Json> asking = source->page(path);
    co_return co_await asking;
}

} // namespace

VscodeHistoryReader::VscodeHistoryReader(Json entry, OpenSource openSource, OnContinue onContinue, QObject *parent)
    : QObject(parent)
    , _entry(std::move(entry))
    , _openSource(std::move(openSource))
    , _onContinue(std::move(onContinue))
{
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle, and poll itself ignores a tick that overlaps a running request.
    connect(&_timer, &QTimer::timeout, this, [this] { poll(); });
    _noticeTimer.setSingleShot(true);
    connect(&_noticeTimer, &QTimer::timeout, this, [this] {
        _notice.clear();
        redraw();
    });
}

VscodeHistoryReader::~VscodeHistoryReader()
{
    // Runs first so that slots reached by the signal below already see a disposed page. After
    // close the flag is set and nothing is emitted a second time.
    dispose();
    // Whoever awaits the page hears that it is gone.
    if (!_closed) {
        _closed = true;
        Q_EMIT closed(false);
    }
}

namespace {

// Runs anew for each opening, so a refresh asks the link again. The QPointer turns a link deleted
// in the meantime into the account-changed failure instead of a dangling call.
QCoro::Task<std::shared_ptr<VscodeHistorySource>> linkHistory(QPointer<NetworkLink> link, std::optional<QString> host,
                                                             Json entry)
{
    if (!link)
        throw FormatFailure(kAccountChanged);
    QCoro::Task<std::shared_ptr<VscodeHistorySource>> opening = link->vscodeHistory(std::move(entry), std::move(host));
    co_return co_await opening;
}

} // namespace

VscodeHistoryReader *VscodeHistoryReader::forLink(Json entry, NetworkLink *link, std::optional<QString> host,
                                                  OnContinue onContinue, QObject *parent)
{
    // The bound arguments stay in the function object and are copied into each call, which lets
    // the same opener serve every refresh.
    return new VscodeHistoryReader(std::move(entry),
                                   std::bind(linkHistory, QPointer<NetworkLink>(link), std::move(host),
                                             std::placeholders::_1),
                                   std::move(onContinue), parent);
}

QCoro::Task<bool> VscodeHistoryReader::result(QPointer<VscodeHistoryReader> reader)
{
    if (!reader || reader->_closed)
        co_return false;
    // Answered the moment the page closes or goes, never through an event the page's own
    // end would drop. A person reads for as long as they like: nothing to time out.
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    const auto settle = [promise](bool answer) {
        // Closing and destruction can both arrive for one page; the first answer stands. After
        // close(true) the later destroyed signal would otherwise add a false.
        if (promise->future().isFinished())
            return;
        promise->addResult(answer);
        promise->finish();
    };
    connect(reader.data(), &VscodeHistoryReader::closed, reader.data(), settle);
    connect(reader.data(), &QObject::destroyed, [settle] { settle(false); });
    const bool answer = co_await promise->future();
    co_return answer;
}

void VscodeHistoryReader::redraw()
{
    if (_disposed)
        return;
    // The rows are updated before the signal, so bindings that react to it already find the new
    // list in place.
    _rows.sync(messages());
    Q_EMIT changed();
}

bool VscodeHistoryReader::sourceValid() const
{
    return _source && _source->valid && _source->valid();
}

void VscodeHistoryReader::start()
{
    if (_started || _disposed)
        return;
    _started = true;
    open(false);
}

void VscodeHistoryReader::refresh()
{
    if (!_disposed)
        open(true);
}

// One opening, from asking for the source to the first summary and the start of the timer. A newer
// call does not wait for an older one but outdates it through the generation. A failure that still
// concerns the current run becomes the error text and leaves any earlier source and pager as they
// are.
QCoro::Task<> VscodeHistoryReader::open(bool force)
{
    // If start takes generation 1 and refresh takes 2 before it finishes, the first run resumes,
    // finds 1 != 2 and returns without touching the newer run's state. dispose raises the number
    // as well.
    const qint64 generation = ++_generation;
    _opening = true;
    redraw();
    QPointer<VscodeHistoryReader> self(this);
    const auto current = [&] { return self && !_disposed && _generation == generation; };
    try {
        // The copy lives in the coroutine frame, so the callable survives even if the page is
        // destroyed during the wait. A coroutine lambda reads its captures from that object.
        OpenSource openSource = _openSource;
        QCoro::Task<std::shared_ptr<VscodeHistorySource>> making = openSource(_entry);
        const std::shared_ptr<VscodeHistorySource> source = co_await making;
        if (!current())
            co_return;
        if (!source || !source->valid || !source->valid())
            throw FormatFailure(kAccountChanged);
        // The old link must be unhooked before the source is replaced, or its signals would keep
        // reaching sourceChanged.
        disconnect(_linkWatch);
        _source = source;
        _invalidated = false;
        if (source->link)
            _linkWatch = connect(source->link, &NetworkLink::changed, this, &VscodeHistoryReader::sourceChanged);
        // Deletion is deferred because calls into the old pager may still be on the stack;
        // disposing it first ends its work now.
        if (_scrollback) {
            _scrollback->dispose();
            _scrollback->deleteLater();
        }
        const std::weak_ptr<VscodeHistorySource> weak = source;
        // The pager asks this for the key of the history it belongs to. No value means the page is
        // disposed, or that the source is gone, replaced or invalid, so an old pager cannot pass
        // for the new source.
        _scrollback = new ConversationScrollback(
            [this, weak]() -> std::optional<QString> {
                const auto held = weak.lock();
                if (_disposed || !held || held != _source || !held->valid())
                    return std::nullopt;
                return held->key;
            },
            std::bind(pageFrom, weak, std::placeholders::_1), this);
        connect(_scrollback, &ConversationScrollback::changed, this, &VscodeHistoryReader::redraw);
        if (source->load) {
            QCoro::Task<> loading = source->load(force);
            co_await loading;
        }
        // Loading may have taken long enough for a refresh or a close; the error and the timer
        // then belong to another run.
        if (!current())
            co_return;
        _error.reset();
        // The first summary is fetched here rather than after a whole timer interval. If a poll is
        // already running, this call returns at once and a later tick brings the summary.
        QCoro::Task<> polling = poll();
        co_await polling;
        if (!current())
            co_return;
        _timer.start(_pollMs);
    } catch (const std::exception &failure) {
        if (current())
            _error = shownFailure(failure, kOpenFailed);
    }
    // An outdated run must not clear the opening flag, since the newer run is still using it.
    if (!current())
        co_return;
    _opening = false;
    redraw();
}

// Asks for one summary and passes it to the pager. At most one request runs at a time, and an
// answer counts only if its source is still the current, valid one. On failure the last summary
// and messages stay and only the error text changes.
QCoro::Task<> VscodeHistoryReader::poll()
{
    if (!_source || _polling || _disposed)
        co_return;
    _polling = true;
    const std::shared_ptr<VscodeHistorySource> source = _source;
    QPointer<VscodeHistoryReader> self(this);
    // Catches a source that became invalid without a signal from the link, or that has no link to
    // watch.
    if (!source->valid()) {
        invalidate();
    } else {
        try {
            QCoro::Task<Json> asking = source->summary();
            const Json summary = co_await asking;
            if (self && !_disposed && _source == source && source->valid()) {
                _summary = summary;
                // The pager needs no null check: open sets the source and builds the pager without
                // suspending in between, and the pager pointer is never cleared afterwards.
                _scrollback->observe(source->key, _summary);
                _error.reset();
            }
        } catch (const std::exception &failure) {
            if (self && !_disposed)
                _error = dynamic_cast<const FormatFailure *>(&failure) ? failureText(failure) : kPollFailed;
        }
    }
    if (!self)
        co_return;
    _polling = false;
    redraw();
}

// The source no longer belongs to this account, device or link: nothing of it stays on
// screen. Done once, when it is noticed, never while the page draws.
void VscodeHistoryReader::invalidate()
{
    // The flag keeps later ticks from resetting the pager again; open clears it when it installs a
    // new source.
    if (_invalidated)
        return;
    _invalidated = true;
    if (_scrollback)
        _scrollback->reset();
    _summary = Json::object();
    _error = kAccountChanged;
}

void VscodeHistoryReader::sourceChanged()
{
    // The link's signal covers other changes too, so a source that is still valid is left alone.
    if (_disposed || !_source || sourceValid())
        return;
    _timer.stop();
    invalidate();
    redraw();
}

void VscodeHistoryReader::scrolled(qreal distanceToOldest)
{
    // With a limit of 120, a distance of 119 asks for an older page and 120 does not.
    if (_disposed || !_scrollback || distanceToOldest >= olderDistance)
        return;
    // Scrolling calls this again and again, so a failed load is not repeated from here; otherwise
    // each movement would send another request.
    if (!_scrollback->loading() && !_scrollback->failed() && _scrollback->hasOlder())
        _scrollback->loadOlder();
}

void VscodeHistoryReader::toLatest()
{
    runLatest();
}

QCoro::Task<> VscodeHistoryReader::runLatest()
{
    if (_disposed || !_scrollback)
        co_return;
    QPointer<VscodeHistoryReader> self(this);
    // A pager that already follows the newest messages needs no load, so the list is only asked to
    // scroll.
    if (!_scrollback->following()) {
        QPointer<ConversationScrollback> pager(_scrollback);
        QCoro::Task<> loading = pager->latest();
        co_await loading;
        if (!self || _disposed)
            co_return;
    }
    Q_EMIT scrollToNewest();
}

void VscodeHistoryReader::loadNewer()
{
    if (!_disposed && _scrollback && !_scrollback->loading())
        _scrollback->loadNewer();
}

void VscodeHistoryReader::copyMessage(const QString &message)
{
    if (_disposed)
        return;
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        application->clipboard()->setText(message);
    _notice = QStringLiteral("Сообщение скопировано");
    // Starting a running timer restarts it: a second copy after 3 seconds keeps the notice until
    // second 7.
    _noticeTimer.start(4000);
    redraw();
}

void VscodeHistoryReader::continueChat()
{
    runContinue();
}

QCoro::Task<> VscodeHistoryReader::runContinue()
{
    if (_continuing || !_onContinue || _disposed)
        co_return;
    _continuing = true;
    redraw();
    QPointer<VscodeHistoryReader> self(this);
    try {
        // No source at all is allowed, so the chat can be continued before its history has opened;
        // only a source that turned invalid stops it.
        if (_source && !sourceValid())
            throw FormatFailure(kSourceChanged);
        OnContinue onContinue = _onContinue;
        QCoro::Task<bool> continuing = onContinue(_entry);
        const bool continued = co_await continuing;
        // Validity is checked again because the account may have changed during the wait. If it
        // did, or the answer was false, the page stays open and the button is enabled again.
        if (self && !_disposed && continued && (!_source || sourceValid())) {
            _continuing = false;
            close(true);
            co_return;
        }
    } catch (const std::exception &failure) {
        if (self && !_disposed)
            _error = failureText(failure);
    }
    if (!self || _disposed)
        co_return;
    _continuing = false;
    redraw();
}

void VscodeHistoryReader::close(bool result)
{
    if (_disposed)
        return;
    // Listeners of closed find the page disposed already, and a second close from within them
    // returns at the guard above.
    dispose();
    _closed = true;
    Q_EMIT closed(result);
}

void VscodeHistoryReader::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    // Outdates any opening still suspended, so it returns when it resumes.
    ++_generation;
    _timer.stop();
    _noticeTimer.stop();
    disconnect(_linkWatch);
    if (_scrollback)
        _scrollback->dispose();
}

// ---- What the page shows ---------------------------------------------------------------

QString VscodeHistoryReader::historyState() const
{
    return text(jsonMember(_summary, "history_state"));
}

bool VscodeHistoryReader::stateLoading() const
{
    const QString state = historyState();
    return state == QLatin1String("queued") || state == QLatin1String("loading") || state == QLatin1String("not_loaded");
}

QString VscodeHistoryReader::title() const
{
    if (!sourceValid())
        return kDefaultTitle;
    // The name wins over the label, and an empty one is passed over: an empty name with the label
    // "Build" gives "Build".
    for (const char *key : {"name", "label"}) {
        const QString value = text(jsonMember(_entry, key));
        if (!value.isEmpty())
            return value;
    }
    return kDefaultTitle;
}

QString VscodeHistoryReader::statusText() const
{
    if (!_scrollback)
        return QStringLiteral("Загружаем полную историю…");
    if (stateLoading())
        return QStringLiteral("Загружаем всю переписку с компьютера… Уже получено: ") + totalText(_summary)
               + QLatin1Char('.');
    return QStringLiteral("Полная сохранённая переписка · ") + totalText(_summary) + QStringLiteral(" сообщений");
}

bool VscodeHistoryReader::progressVisible() const
{
    return _opening || stateLoading();
}

bool VscodeHistoryReader::pendingNoteVisible() const
{
    // Only the JSON value true counts; the number 1 or the string "true" does not.
    return jsonMember(_summary, "history_has_pending") == Json(true);
}

bool VscodeHistoryReader::staleVisible() const
{
    return historyState() == QLatin1String("stale");
}

QString VscodeHistoryReader::errorText() const
{
    // The page's own error hides the one reported in the summary.
    if (_error)
        return *_error;
    return text(jsonMember(_summary, "history_error"));
}

bool VscodeHistoryReader::newerVisible() const
{
    return _scrollback && _scrollback->hasNewer() && !_scrollback->following();
}

bool VscodeHistoryReader::newerEnabled() const
{
    return _scrollback && !_scrollback->loading();
}

QString VscodeHistoryReader::continueText() const
{
    return _continuing ? QStringLiteral("Открываем исходный чат…") : QStringLiteral("Продолжить в Тессари");
}

// Newest first, as the list lays them out from the bottom; each with the card's fields.
QVariantList VscodeHistoryReader::messages() const
{
    QVariantList list;
    if (!_scrollback || !sourceValid())
        return list;
    const Json &merged = _scrollback->messages();
    // The pager keeps the oldest message first, so walking back from the end puts the newest on
    // top: three messages come out as 2, 1, 0. The index is signed because an empty list starts at
    // -1 and must end the loop at once.
    for (qsizetype index = qsizetype(merged.size()) - 1; index >= 0; --index) {
        const Json &message = merged[std::size_t(index)];
        QString own = text(jsonMember(message, "history_key"));
        if (own.isEmpty())
            own = text(jsonMember(message, "archive_item_id"));
        QVariantMap card;
        card.insert(QStringLiteral("text"), text(jsonMember(message, "text")));
        card.insert(QStringLiteral("isUser"), jsonMember(message, "role") == Json("user"));
        card.insert(QStringLiteral("phase"), jsonToVariant(jsonMember(message, "phase").is_string() ? jsonMember(message, "phase") : Json()));
        // The source key in front keeps cards of different histories apart. A message with neither
        // identifier falls back to its position, so index 2 gives the row key "preview-2".
        card.insert(QStringLiteral("cardKey"),
                    _source->key + QLatin1Char(':') + (own.isEmpty() ? QString::number(index) : own));
        card.insert(QStringLiteral("rowKey"), own.isEmpty() ? QStringLiteral("preview-%1").arg(index) : own);
        list.append(card);
    }
    return list;
}

} // namespace tessary
