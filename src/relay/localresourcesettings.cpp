/*
 * Holds the state behind the settings card and carries user actions through to the stored grants.
 * open() and refresh() load the settings through DeviceResources. The setters hand an action to
 * change(), which runs one at a time, waits for it and, if it succeeded, reads the settings again.
 * A coroutine that has waited checks a QPointer before it touches the object again, since the card
 * may be destroyed meanwhile.
 */
#include "relay/localresourcesettings.h"

#include "common/childprocess.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/plainfailure.h"
#include "relay/resourcemessage.h"
#include "relay/deviceresources.h"
#include "relay/localresourcestore.h"
#include "relay/networklink.h"

#include <QVariantMap>

namespace tessary {

LocalResourceSettings::LocalResourceSettings(QObject *parent)
    : QObject(parent)
    , _settings(LocalResourceStore::defaults())
{
}

LocalResourceSettings::LocalResourceSettings(DeviceResources *resources, QObject *parent)
    : QObject(parent)
    , _resources(resources)
    , _settings(LocalResourceStore::defaults())
{
}

NetworkLink *LocalResourceSettings::link() const
{
    return _resources ? _resources->link() : nullptr;
}

// The screen's form: each card makes its own DeviceResources over the link it is given.
void LocalResourceSettings::setLink(NetworkLink *link)
{
    // Setting the same link again keeps the DeviceResources in use and raises no signal.
    if (this->link() == link && _resources)
        return;
    // Only an object made here is deleted; one passed to the constructor stays with its owner.
    // deleteLater() waits for the event loop, so a call still running inside it can return first.
    if (_ownsResources && _resources)
        _resources->deleteLater();
    _resources = link ? new DeviceResources(link, this) : nullptr;
    _ownsResources = true;
    Q_EMIT changed();
    // A card is often shown a moment before its link is handed to it: read the grants of
    // the link it has now, so the first failed read does not stay on screen.
    if (_shown && _resources)
        refresh();
}

DeviceResources *LocalResourceSettings::resources()
{
    // The QPointer also turns null when the object is destroyed elsewhere. Callers run inside the
    // try blocks of refresh() and change(), which turn this failure into text.
    if (!_resources)
        throw Failure(QStringLiteral("Связь закрыта"));
    return _resources;
}

bool LocalResourceSettings::voiceMessages() const
{
    // Only a stored JSON true counts: a missing key, null or a string reads as off.
    return _settings.value("voice_messages", Json()) == Json(true);
}

QVariantList LocalResourceSettings::roots() const
{
    QVariantList rows;
    const Json list = _settings.value("roots", Json::array());
    if (!list.is_array())
        return rows;
    for (const Json &root : list) {
        QVariantMap row;
        // An entry that is not an object still gives a row, with empty texts, so a row's position
        // stays equal to its index in the stored list, which closeRoot() relies on.
        row[QStringLiteral("name")] = fromStd(root.is_object() ? root.value("name", std::string()) : std::string());
        row[QStringLiteral("path")] = fromStd(root.is_object() ? root.value("path", std::string()) : std::string());
        rows.append(row);
    }
    return rows;
}

void LocalResourceSettings::open()
{
    if (_shown)
        return;
    _shown = true;
    refresh();
}

void LocalResourceSettings::close()
{
    _shown = false;
}

QCoro::Task<> LocalResourceSettings::refresh()
{
    QPointer<LocalResourceSettings> self(this);
    try {
        const Json read = resources()->local().settings();
        // A card closed while change() was waiting keeps its old state; the next open() reads
        // again.
        if (!self || !_shown)
            co_return;
        _settings = read;
        _ready = true;
        _errorText.clear();
    } catch (...) {
        if (!self || !_shown)
            co_return;
        // What is shown may no longer be what is stored: no change until a read succeeds.
        _ready = false;
        _errorText = resourceMessage(std::current_exception());
    }
    Q_EMIT changed();
}

// `action` is taken by value, so the arguments bound into it live in the coroutine until the wait
// is over.
QCoro::Task<> LocalResourceSettings::change(Action action)
{
    if (_busy || !_ready)
        co_return;
    QPointer<LocalResourceSettings> self(this);
    _busy = true;
    _errorText.clear();
    Q_EMIT changed();
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // After a failure _settings keeps the values last read and _ready stays set, so the person can
    // try again.
    if (failure) {
        if (_shown)
            _errorText = resourceMessage(failure);
    } else {
        co_await refresh();
        if (!self)
            co_return;
    }
    // Cleared only after the following read, so a second change cannot start from settings older
    // than those just saved.
    _busy = false;
    Q_EMIT changed();
    Q_EMIT changeEnded();
}

QCoro::Task<> LocalResourceSettings::save(Json settings)
{
    // The store works synchronously; as a coroutine, this passes its exception to change() through
    // co_await.
    resources()->local().save(settings);
    co_return;
}

void LocalResourceSettings::setVoiceMessages(bool on)
{
    if (!canChange())
        return;
    Json settings = _settings;
    settings["voice_messages"] = on;
    change(std::bind(&LocalResourceSettings::save, this, settings));
}

void LocalResourceSettings::closeRoot(int index)
{
    const Json list = _settings.value("roots", Json());
    if (!canChange() || !list.is_array() || index < 0 || index >= int(list.size()))
        return;
    // The entry is erased from a copy: the card shows the folder until the save has succeeded and
    // been read back.
    Json settings = _settings;
    settings["roots"].erase(size_t(index));
    change(std::bind(&LocalResourceSettings::save, this, settings));
}

void LocalResourceSettings::grantFolder()
{
    if (!canChange())
        return;
    change(std::bind(&LocalResourceSettings::chooseAndGrant, this));
}

QCoro::Task<> LocalResourceSettings::chooseAndGrant()
{
    QPointer<LocalResourceSettings> self(this);
    QStringList arguments;
    arguments << QStringLiteral("--file-selection") << QStringLiteral("--directory")
              << QStringLiteral("--title=Разрешить просмотр папки в VELMIRAN");
    // A local copy, because the message below may need it after this object is gone.
    const QString program = _dialogProgram;
    // The person takes their time choosing; the dialog is not cut short.
    const ProcessResult result = co_await ChildProcess::run(program, arguments, 24 * 3600 * 1000);
    if (!result.started)
        throw PlatformFailure(plainfailure::missingProgram(program));
    // A cancelled dialog ends with a non-zero code. Returning normally makes that no error.
    if (!self || result.timedOut || result.crashed || result.exitCode != 0)
        co_return;
    const QString chosen = QString::fromUtf8(result.standardOutput).trimmed();
    if (chosen.isEmpty())
        co_return;
    resources()->local().addRoot(chosen);
}

} // namespace tessary
