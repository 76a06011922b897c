/*
 * Holds the state of a QML page with a grants card and a microphone test. A new link, or a change
 * inside it, is passed on as changed(), which makes QML read the getters again. soundSettings()
 * starts a coroutine whose failure lands in _settingsError, unless the page closed or was
 * destroyed during the wait.
 */
#include "console/localdeviceaccesspage.h"

#include "relay/networklink.h"
#include "relay/resourcemessage.h"
#include "voice/desktoprecorder.h"
#include "voice/desktopvoiceservice.h"

namespace tessary {

LocalDeviceAccessPage::LocalDeviceAccessPage(QObject *parent)
    : QObject(parent)
{
}

LocalDeviceAccessPage::~LocalDeviceAccessPage() = default;

NetworkLink *LocalDeviceAccessPage::link() const
{
    return _link.data();
}

void LocalDeviceAccessPage::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
    _link = link;
    // The choice of card follows the link's state whenever the page is drawn.
    if (_link)
        connect(_link, &NetworkLink::changed, this, &LocalDeviceAccessPage::changed);
    Q_EMIT changed();
}

VoiceInputService *LocalDeviceAccessPage::voice()
{
    // The page is the service's QObject parent, so the service is deleted with it; later calls
    // return the same object.
    if (!_voice)
        _voice = new DesktopVoiceService(new DesktopRecorder, _link, this);
    return _voice;
}

bool LocalDeviceAccessPage::grantsShown() const
{
    return _link && _link->trusted() && !_link->controlOnly();
}

QString LocalDeviceAccessPage::unavailableText()
{
    return QStringLiteral(
        "Запись на этой ОС пока не подключена. Используйте микрофон телефона или поддерживаемого компьютера.");
}

void LocalDeviceAccessPage::soundSettings()
{
    doSoundSettings();
}

QCoro::Task<> LocalDeviceAccessPage::doSoundSettings()
{
    QPointer<LocalDeviceAccessPage> self(this);
    VoiceInputService *service = voice();
    if (!_settingsError.isEmpty()) {
        _settingsError.clear();
        Q_EMIT changed();
    }
    try {
        co_await service->openMicrophoneSettings();
    } catch (...) {
        const QString text = resourceMessage(std::current_exception());
        // The order matters: after the wait the page may be gone, so self is tested before _closed
        // is read.
        if (self && !_closed) {
            _settingsError = text;
            Q_EMIT changed();
        }
    }
}

} // namespace tessary
