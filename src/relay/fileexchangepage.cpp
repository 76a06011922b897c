/*
 * Keeps the relay's list of transfers for one host, turns it into cards with ready texts and
 * flags, and asks for it again every five seconds while the page is open. Sending, saving and
 * deleting all pass through runAction, which lets one run at a time, shows its result as the
 * message and then refreshes the list. Changing the link or the host empties the list first. The
 * coroutines hold a QPointer to the page, because it can be destroyed while they wait.
 */
#include "relay/fileexchangepage.h"

#include "agent/desktopplatform.h"
#include "common/failure.h"
#include "relay/fileexchange.h"
#include "relay/networklink.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace tessary {
namespace {

// A missing or unknown state also reads as an unfinished upload.
QString stateText(const Json &state)
{
    if (state == Json("ready"))
        return QStringLiteral("Готов к получению");
    if (state == Json("delivered"))
        return QStringLiteral("Получатель подтвердил сохранение");
    return QStringLiteral("Загрузка не завершена");
}

} // namespace

// The timer is only configured here; open starts it and close stops it. The default chooser is the
// desktop file dialog.
FileExchangePage::FileExchangePage(QObject *parent)
    : QObject(parent)
{
    _timer.setInterval(5000);
    connect(&_timer, &QTimer::timeout, this, &FileExchangePage::refresh);
    _chooser = &FileExchange::choose;
}

FileExchangePage::FileExchangePage(NetworkLink *link, QString hostId, bool sendEnabled, QObject *parent)
    : FileExchangePage(parent)
{
    _hostId = std::move(hostId);
    _sendEnabled = sendEnabled;
    // Comes after the host is set. The page is not shown yet, so no request is sent until open.
    setLink(link);
}

QString FileExchangePage::note()
{
    return QStringLiteral("До 25 МиБ на файл · доступ только вашим доверенным устройствам · передача хранится на "
                          "сервере до суток. Полученные файлы не открываются автоматически.");
}

QString FileExchangePage::emptyNote()
{
    return QStringLiteral("Передач пока нет. Выберите файл, чтобы отправить его на другое устройство.");
}

bool FileExchangePage::hiddenName(const QString &name)
{
    // Ends with \z rather than $, because $ would also accept a name with a line break after
    // ".json".
    static const QRegularExpression pattern(QStringLiteral("^(?:Фото|Файл)-задание-[a-f0-9]{32}\\.json\\z"));
    return pattern.match(name).hasMatch();
}

void FileExchangePage::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    // Drops only the former link's connections to this page; other listeners of that link keep
    // theirs.
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
    _link = link;
    // The send button follows the link's trust, the labels its kind.
    if (_link)
        connect(_link, &NetworkLink::changed, this, &FileExchangePage::changed);
    // The old entries belong to the former link. Once they are gone, item finds nothing for their
    // ids, so a late click cannot save or delete through the new link.
    setItems(Json::array());
    Q_EMIT changed();
    if (_shown)
        refresh();
}

void FileExchangePage::setHostId(const QString &hostId)
{
    if (_hostId == hostId)
        return;
    _hostId = hostId;
    setItems(Json::array());
    Q_EMIT changed();
    if (_shown)
        refresh();
}

void FileExchangePage::setSendEnabled(bool enabled)
{
    if (_sendEnabled == enabled)
        return;
    _sendEnabled = enabled;
    Q_EMIT changed();
}

void FileExchangePage::setItems(Json items)
{
    // A poll often brings the same list. Stopping here spares the view from rebuilding its cards
    // every five seconds.
    if (_items == items)
        return;
    _items = std::move(items);
    Q_EMIT cardsChanged();
}

// Builds the cards anew from _items on each call. On a control-only link, a "to_phone" item that
// is "ready" can be saved but has no folder to open; once it is "delivered", both flags are true.
// On another link nothing can be saved, and the folder opens only for a delivered "to_host" item.
QVariantList FileExchangePage::cards() const
{
    QVariantList cards;
    const bool console = _link && _link->controlOnly();
    for (const Json &item : _items) {
        const QString name = jsonString(item, "name");
        if (!item.is_object() || hiddenName(name))
            continue;
        const QString direction = jsonString(item, "direction");
        const Json state = jsonMember(item, "state");
        const bool toThisSide = console ? direction == QLatin1String("to_phone") : direction == QLatin1String("to_host");
        const bool received = state == Json("ready") || state == Json("delivered");
        QVariantMap card;
        card[QStringLiteral("id")] = jsonString(item, "id");
        card[QStringLiteral("name")] = name;
        const Json size = jsonMember(item, "size");
        // A size that is missing or not an integer is shown as "0 Б".
        card[QStringLiteral("sizeLine")] = FileExchange::fileSize(size.is_number_integer() ? size.get<qint64>() : 0)
            + QStringLiteral(" · ")
            + (direction == QLatin1String("to_host") ? QStringLiteral("На компьютер") : QStringLiteral("На телефон"));
        card[QStringLiteral("stateText")] = stateText(state);
        card[QStringLiteral("canSave")] = console && direction == QLatin1String("to_phone") && received;
        card[QStringLiteral("canOpenFolder")] = toThisSide && state == Json("delivered");
        cards << card;
    }
    return cards;
}

// Gives a fraction from the last report, for example 5 MiB of 20 MiB as 0.25, or -1 while the
// total is still unknown, which also avoids dividing by zero.
qreal FileExchangePage::progress() const
{
    return _total > 0 ? qreal(_done) / qreal(_total) : -1;
}

QString FileExchangePage::progressText() const
{
    // runAction resets the total to 0, so this text stands until the first progress report
    // arrives.
    if (_total == 0)
        return QStringLiteral("Выберите файл или место сохранения…");
    return FileExchange::fileSize(_done) + QStringLiteral(" из ") + FileExchange::fileSize(_total);
}

QString FileExchangePage::sendLabel() const
{
    return _link && _link->controlOnly() ? QStringLiteral("Отправить на ПК") : QStringLiteral("Отправить на телефон");
}

bool FileExchangePage::canSend() const
{
    return !_busy && _sendEnabled && _link && _link->trusted();
}

void FileExchangePage::open()
{
    _shown = true;
    // Asked for at once, since the timer's first tick comes only after a full interval.
    refresh();
    _timer.start();
}

// A list request already under way is not cancelled; its answer is dropped because _shown is false
// by then.
void FileExchangePage::close()
{
    _shown = false;
    _timer.stop();
}

void FileExchangePage::refresh()
{
    // The task is not awaited. A QCoro task starts at once and runs on without its handle, so
    // doRefresh has to catch its request errors itself.
    doRefresh();
}

// Fetches the list for the host that was current at the start. _refreshing keeps requests from
// overlapping: a timer tick or a setter that calls refresh meanwhile returns at once.
QCoro::Task<> FileExchangePage::doRefresh()
{
    if (_refreshing || _hostId.isEmpty() || !_link || !_link->trusted())
        co_return;
    QPointer<FileExchangePage> self(this);
    const QString asked = _hostId;
    _refreshing = true;
    Q_EMIT changed();
    const QString path = QStringLiteral("/api/transfers?host_id=") + QString::fromLatin1(QUrl::toPercentEncoding(asked));
    try {
        const Json answer = co_await _link->call(path);
        if (!self)
            co_return;
        // An answer for a former host, or one that arrives after close, must not replace the list.
        if (_shown && _hostId == asked) {
            const Json items = answer.value("items", Json::array());
            setItems(items.is_array() ? items : Json::array());
        }
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        // On a failure only the message changes; the cards from the last good answer stay.
        _message = failureText(error);
    }
    // Must be cleared before the refresh below, which would otherwise return at its first check.
    _refreshing = false;
    Q_EMIT changed();
    // The host changed while the former one's list was on its way: ask for the new one now
    // rather than at the next tick.
    if (_shown && _hostId != asked)
        refresh();
}

void FileExchangePage::sendFile()
{
    runAction(Action::Send, {});
}

void FileExchangePage::saveItem(const QString &id)
{
    runAction(Action::Save, id);
}

void FileExchangePage::deleteItem(const QString &id)
{
    runAction(Action::Delete, id);
}

void FileExchangePage::openFolder(const QString &id)
{
    doOpenFolder(id);
}

// Returns a copy, so an action can go on using the entry after a refresh has replaced _items.
std::optional<Json> FileExchangePage::item(const QString &id) const
{
    for (const Json &item : _items) {
        if (jsonString(item, "id") == id)
            return item;
    }
    return std::nullopt;
}

void FileExchangePage::setProgress(qint64 done, qint64 total)
{
    if (!_shown)
        return;
    _done = done;
    _total = total;
    Q_EMIT changed();
}

// Shared frame of the three actions. _busy is set before the first wait and cleared on success and
// failure alike, so a second click meanwhile does nothing. Success text and error text both end up
// in _message.
QCoro::Task<> FileExchangePage::runAction(Action action, QString id)
{
    if (_busy)
        co_return;
    QPointer<FileExchangePage> self(this);
    _busy = true;
    _done = 0;
    _total = 0;
    _message.clear();
    Q_EMIT changed();
    QString result;
    try {
        result = co_await perform(action, id);
    } catch (const std::exception &error) {
        result = failureText(error);
    }
    // Members may be touched only after this check, as the page can be gone once perform returns.
    if (!self)
        co_return;
    _message = result;
    _busy = false;
    Q_EMIT changed();
    refresh();
}

// Gives the text to show on success and throws on failure; runAction turns the exception into
// text.
QCoro::Task<QString> FileExchangePage::perform(Action action, QString id)
{
    QPointer<FileExchangePage> self(this);
    // Lives in this coroutine's frame, so it outlasts the send or save awaited on it.
    FileExchange exchange(_link);
    // Captures the guarded pointer rather than this, since reports can still arrive after the page
    // is destroyed.
    const FileExchange::Progress progress = [self](qint64 done, qint64 total) {
        if (self)
            self->setProgress(done, total);
    };
    if (action == Action::Send) {
        Chooser chooser = _chooser;
        const std::optional<QVariantMap> chosen = co_await chooser();
        if (!chosen)
            co_return QStringLiteral("Выбор отменён");
        // The dialog can stay open for long, so the page and its link are checked again before
        // their members are read.
        if (!self || !_link)
            throw Failure(QStringLiteral("Страница закрыта"));
        // Read before the transfer starts: the closing text depends on it, and the page may no
        // longer exist when the transfer ends.
        const bool console = _link->controlOnly();
        const QString file = chosen->value(QStringLiteral("path")).toString();
        const QString name = chosen->value(QStringLiteral("name")).toString();
        const QString host = _hostId;
        // Left empty so that announce picks the direction from the kind of link.
        const QString noDirection;
        const QString kind = QStringLiteral("file");
        co_await exchange.send(file, name, host, noDirection, kind, progress);
        co_return console ? QStringLiteral("Файл отправлен. Компьютер сохранит его в папку полученных файлов.")
                          : QStringLiteral("Файл отправлен. На телефоне откройте вкладку «Файлы» и нажмите «Сохранить».");
    }
    // The list may have been refreshed since the card was drawn, so the id can be missing by now.
    const std::optional<Json> found = item(id);
    if (!found)
        throw Failure(QStringLiteral("Передача не найдена"));
    if (action == Action::Save) {
        co_await exchange.saveOnPhone(*found, progress);
        co_return QStringLiteral("Файл сохранён");
    }
    const QString deletePath = QStringLiteral("/api/transfers/") + id;
    co_await _link->callDelete(deletePath);
    co_return QStringLiteral("Передача удалена с сервера. Сохранённые копии остаются на устройствах.");
}

// Opens the folder that receive made for this transfer. It runs outside _busy, so it also works
// during a transfer, and success leaves the message as it was.
QCoro::Task<> FileExchangePage::doOpenFolder(QString id)
{
    if (!_link)
        co_return;
    QPointer<FileExchangePage> self(this);
    const QString folder = _link->profileDirectory() + QStringLiteral("/received_files/") + id;
    QString result;
    // The id's form is tested before the disk is asked, so a string with slashes or dots never
    // reaches isDir.
    if (FileExchange::isTransferId(Json(toStd(id))) && QFileInfo(folder).isDir()) {
        try {
            co_await DesktopPlatform::openDirectory(folder);
        } catch (const std::exception &error) {
            result = failureText(error);
        }
    } else {
        result = QStringLiteral("Локальная папка не найдена");
    }
    if (!self || result.isEmpty())
        co_return;
    _message = result;
    Q_EMIT changed();
}

} // namespace tessary
