/*
 * Walks a device's folders as a small state machine: an empty _root means the list of granted
 * folders, otherwise _root and _path name the folder shown. The public moves change that position
 * or pick a page cursor, and they all end in load, which asks the device and replaces the listing.
 * _busy lets one load run at a time, and the moves test it before touching any state. Pages are
 * followed by opaque cursors: _cursor is the page shown, _next the one after it, and _earlier a
 * stack of those before it.
 */
#include "console/resourcebrowser.h"

#include "common/json.h"
#include "common/failure.h"
#include "relay/resourcemessage.h"
#include "relay/deviceresources.h"
#include "relay/networklink.h"

#include <QVariantMap>

namespace tessary {
namespace {


// Only the boolean true counts; a missing key, a 1 or the text "true" makes the entry a file.
bool isFolder(const Json &item)
{
    return item.is_object() && item.value("directory", Json()) == Json(true);
}

} // namespace

ResourceBrowser::ResourceBrowser(QObject *parent)
    : QObject(parent)
{
}

ResourceBrowser::ResourceBrowser(NetworkLink *link, QString deviceId, QString deviceName, QObject *parent)
    : QObject(parent)
    , _link(link)
    , _deviceId(std::move(deviceId))
    , _deviceName(std::move(deviceName))
{
}

void ResourceBrowser::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    _link = link;
    Q_EMIT changed();
}

void ResourceBrowser::setDeviceId(const QString &id)
{
    if (_deviceId == id)
        return;
    _deviceId = id;
    Q_EMIT changed();
}

void ResourceBrowser::setDeviceName(const QString &name)
{
    if (_deviceName == name)
        return;
    _deviceName = name;
    Q_EMIT changed();
}

QString ResourceBrowser::deviceName() const
{
    return _deviceName.isEmpty() ? QStringLiteral("Устройство") : _deviceName;
}

QString ResourceBrowser::title() const
{
    return insideRoot() ? _rootName + QLatin1Char('/') + _path : QStringLiteral("Разрешённые папки");
}

QVariantList ResourceBrowser::items() const
{
    QVariantList shown;
    for (const Json &item : _items) {
        QVariantMap card;
        // Entries of the top list are granted folders and need no "directory" mark, so each of
        // them can be opened.
        const bool folder = !insideRoot() || isFolder(item);
        card[QStringLiteral("name")] = jsonString(item, "name");
        card[QStringLiteral("folder")] = folder;
        card[QStringLiteral("openable")] = folder;
        QString subtitle;
        if (insideRoot()) {
            // A size that is absent or not an integer is shown as 0 bytes.
            const Json size = item.is_object() ? item.value("size", Json(0)) : Json(0);
            subtitle = folder ? QStringLiteral("Папка")
                              : QString::number(size.is_number_integer() ? size.get<qint64>() : 0) + QStringLiteral(" байт");
        }
        card[QStringLiteral("subtitle")] = subtitle;
        shown.append(card);
    }
    return shown;
}

QString ResourceBrowser::folderKey() const
{
    return _root + QLatin1Char('/') + _path;
}

void ResourceBrowser::open()
{
    if (_shown)
        return;
    _shown = true;
    // The load starts at once and reads the link and the device id, so both have to be set before
    // opening.
    load(QString(), Turn::None);
}

void ResourceBrowser::close()
{
    _shown = false;
}

void ResourceBrowser::refresh()
{
    if (_busy)
        return;
    load(QString(), Turn::Refresh);
}

void ResourceBrowser::openItem(int index)
{
    if (_busy || index < 0 || index >= int(_items.size()))
        return;
    // A copy, because navigate empties _items. The id addresses the folder in requests, while the
    // name serves only the title.
    const Json item = _items[size_t(index)];
    if (!insideRoot()) {
        _root = jsonString(item, "id");
        _rootName = jsonString(item, "name");
        _path.clear();
    } else if (isFolder(item)) {
        const QString name = jsonString(item, "name");
        _path = _path.isEmpty() ? name : _path + QLatin1Char('/') + name;
    } else {
        return;
    }
    navigate();
}

void ResourceBrowser::up()
{
    if (!canGoUp())
        return;
    // From "a/b" the slash is at 1 and the path becomes "a"; from "a" there is no slash and it
    // becomes empty, the root folder itself. One more step clears the root and returns to the
    // granted folders.
    if (!_path.isEmpty()) {
        const qsizetype slash = _path.lastIndexOf(QLatin1Char('/'));
        _path = slash < 0 ? QString() : _path.left(slash);
    } else {
        _root.clear();
        _rootName.clear();
    }
    navigate();
}

// Another folder: nothing of the one left stays listed or paged.
void ResourceBrowser::navigate()
{
    _items = Json::array();
    _cursor.clear();
    _next.clear();
    _earlier.clear();
    load(QString(), Turn::None);
}

void ResourceBrowser::next()
{
    if (!canGoNext())
        return;
    // Starting on the first page with _next "c1", this makes _earlier [""] and loads "c1". Another
    // turn to "c2" makes it ["", "c1"], and back then takes "c1" off and loads it.
    _earlier.append(_cursor);
    load(_next, Turn::Next);
}

void ResourceBrowser::back()
{
    if (!canGoBack())
        return;
    load(_earlier.takeLast(), Turn::Back);
}

QCoro::Task<Json> ResourceBrowser::ask(QString action, Json arguments)
{
    if (_request) {
        // Copied into the coroutine frame, so replacing _request or deleting the browser during
        // the wait doesn't destroy the callable in use.
        Request request = _request;
        co_return co_await request(_deviceId, action, arguments);
    }
    // The exception reaches load through its co_await and is shown there as the error text.
    if (!_link)
        throw Failure(QStringLiteral("Связь закрыта"));
    DeviceResources resources(_link);
    co_return co_await resources.request(_deviceId, action, arguments);
}

QCoro::Task<> ResourceBrowser::load(QString cursor, Turn turn)
{
    if (_busy)
        co_return;
    QPointer<ResourceBrowser> self(this);
    _busy = true;
    Q_EMIT changed();
    // The folder is remembered before the wait, so the answer can be matched with the position
    // held when it arrives.
    const QString key = folderKey();
    QString action = QStringLiteral("file.resources");
    Json arguments = Json::object();
    if (insideRoot()) {
        action = QStringLiteral("file.list");
        arguments["resource"] = toStd(_root);
        arguments["path"] = toStd(_path);
        arguments["limit"] = 20;
        arguments["after"] = toStd(cursor);
    }
    Json answer;
    std::exception_ptr failure;
    try {
        answer = co_await ask(action, arguments);
    } catch (...) {
        // Kept for later, since the checks on self, _shown and the folder must come before any
        // member is written.
        failure = std::current_exception();
    }
    if (!self || !_shown)
        co_return;
    _busy = false;
    if (key != folderKey()) {
        Q_EMIT changed();
        co_return;
    }
    if (failure) {
        _errorText = resourceMessage(failure);
        // A page turn that did not happen leaves the stack of earlier pages as it was.
        if (turn == Turn::Next && !_earlier.isEmpty())
            _earlier.removeLast();
        else if (turn == Turn::Back)
            _earlier.append(cursor);
    } else {
        // The cursors move only on success. A failed refresh therefore keeps the old listing and
        // its page stack, while a successful one shows the first page and has no earlier pages to
        // return to.
        _cursor = cursor;
        const Json list = answer.is_object() ? answer.value(insideRoot() ? "entries" : "roots", Json()) : Json();
        _items = list.is_array() ? list : Json::array();
        _next = jsonString(answer, "next");
        _errorText.clear();
        if (turn == Turn::Refresh)
            _earlier.clear();
    }
    Q_EMIT changed();
}

NetworkLink *ResourceBrowser::link() const
{
    return _link.data();
}

} // namespace tessary
