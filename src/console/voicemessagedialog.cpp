/*
 * Records one voice message and delivers it to a device, in three coroutines: doStart turns the
 * microphone on, doStop turns the capture into a file, doSend uploads that file. Flags for each
 * stage keep the steps from overlapping, and a one-second ticker counts the length and stops the
 * recording at the limit. Each coroutine may outlast the dialog, so after a wait it tests a weak
 * pointer before it reads a member, and _shown before it publishes a result.
 */
#include "console/voicemessagedialog.h"

#include "relay/deviceresources.h"
#include "relay/networklink.h"
#include "relay/resourcemessage.h"
#include "voice/desktoprecorder.h"

namespace tessary {

// The recorder is a child of the dialog and is deleted with it by QObject.
VoiceMessageDialog::VoiceMessageDialog(QObject *parent)
    : QObject(parent)
    , _recorder(new DesktopRecorder(this))
{
    _ticker.setInterval(1000);
    connect(&_ticker, &QTimer::timeout, this, &VoiceMessageDialog::tick);
}

VoiceMessageDialog::~VoiceMessageDialog()
{
    // Cleared before the members go, so that code still running against the dialog finds it
    // closed.
    _shown = false;
    _ticker.stop();
}

void VoiceMessageDialog::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    _link = link;
    Q_EMIT changed();
}

void VoiceMessageDialog::setDeviceId(const QString &id)
{
    if (_deviceId == id)
        return;
    _deviceId = id;
    Q_EMIT changed();
}

void VoiceMessageDialog::setDeviceName(const QString &name)
{
    if (_deviceName == name)
        return;
    _deviceName = name;
    Q_EMIT changed();
}

QString VoiceMessageDialog::title() const
{
    return QStringLiteral("Сказать на «") + (_deviceName.isEmpty() ? QStringLiteral("Устройство") : _deviceName)
           + QStringLiteral("»");
}

QString VoiceMessageDialog::explanation()
{
    return QStringLiteral("Голосовое сообщение до60сек. Получатель должен разрешить воспроизведение.");
}

QString VoiceMessageDialog::counterText() const
{
    if (_recording)
        return QStringLiteral("Запись: ") + QString::number(_seconds) + QStringLiteral(" /60сек");
    if (hasRecording())
        return QStringLiteral("Запись готова к отправке");
    return {};
}

QString VoiceMessageDialog::recordLabel() const
{
    return _starting ? QStringLiteral("Включаем микрофон…") : QStringLiteral("Записать");
}

QString VoiceMessageDialog::sendLabel() const
{
    return _sending ? QStringLiteral("Доставляем…") : QStringLiteral("Отправить голос");
}

void VoiceMessageDialog::setStatus(std::optional<QString> text)
{
    _status = std::move(text);
    Q_EMIT changed();
}

void VoiceMessageDialog::start()
{
    doStart();
}

void VoiceMessageDialog::stop()
{
    doStop();
}

void VoiceMessageDialog::send()
{
    doSend();
}

void VoiceMessageDialog::close()
{
    // Refused during delivery, so the dialog stays to show how the upload ended.
    if (!_shown || _sending)
        return;
    _shown = false;
    _ticker.stop();
    // A start still waiting for the microphone is dealt with in doStart, which sees _shown false
    // and cancels again.
    _recorder->cancel();
    Q_EMIT changed();
}

void VoiceMessageDialog::tick()
{
    if (_shown) {
        ++_seconds;
        Q_EMIT changed();
    }
    // doStop halts the ticker before it waits, so the limit is acted on without further ticks
    // adding to the count.
    if (_seconds >= secondLimit)
        doStop();
}

QCoro::Task<> VoiceMessageDialog::doStart()
{
    // A finished recording also blocks a new start, so a file ready to send isn't replaced.
    if (_starting || _recording || _stopping || hasRecording() || !_shown)
        co_return;
    QPointer<VoiceMessageDialog> self(this);
    _starting = true;
    setStatus(std::nullopt);
    try {
        QCoro::Task<> starting = _recorder->start();
        co_await starting;
        if (!self)
            co_return;
        // Set before the test of _shown, because the microphone is on from here whether or not the
        // dialog is still open; doStop relies on this flag.
        _captured = true;
        if (!_shown) {
            // Closed while the microphone came on: the capture goes at once.
            QCoro::Task<> cancelling = _recorder->cancel();
            co_await cancelling;
            if (self)
                _starting = false;
            co_return;
        }
        _recording = true;
        _seconds = 0;
        _ticker.start();
    } catch (...) {
        // Assigned directly, not through setStatus, so that the message and the cleared _starting
        // are announced by the one signal below.
        if (self && _shown)
            _status = resourceMessage(std::current_exception());
    }
    if (!self)
        co_return;
    if (_shown)
        _starting = false;
    Q_EMIT changed();
}

QCoro::Task<> VoiceMessageDialog::doStop()
{
    // Both the ticker and the user can ask for a stop; _stopping lets only the first through while
    // it is under way.
    if (_stopping || !_captured)
        co_return;
    QPointer<VoiceMessageDialog> self(this);
    _stopping = true;
    _ticker.stop();
    Q_EMIT changed();
    try {
        QCoro::Task<QString> stopping = _recorder->stop();
        const QString file = co_await stopping;
        if (self && _shown) {
            _recording = false;
            _file = file;
        }
    } catch (...) {
        if (self && _shown) {
            // With no file kept after a failure, the person can record again.
            _recording = false;
            _status = resourceMessage(std::current_exception());
        }
    }
    if (!self)
        co_return;
    _stopping = false;
    Q_EMIT changed();
}

QCoro::Task<> VoiceMessageDialog::doSend()
{
    // hasRecording has to imply that _file is set, since it is dereferenced below without another
    // test.
    if (!hasRecording() || _sending || _attempted || !_link)
        co_return;
    QPointer<VoiceMessageDialog> self(this);
    _sending = true;
    // Set before the upload and left set after a failure, so a second call ends at the guard
    // above. A delivery whose answer was lost is thus not sent twice.
    _attempted = true;
    Q_EMIT changed();
    // The delivery's own object outlives the dialog should the window go meanwhile.
    auto *resources = new DeviceResources(_link);
    std::optional<QString> failure;
    try {
        QCoro::Task<> upload = resources->uploadVoice(_deviceId, *_file);
        co_await upload;
    } catch (...) {
        failure = resourceMessage(std::current_exception());
    }
    // Comes before the test of self, because the object has no parent and must be released even
    // when the dialog is gone.
    resources->deleteLater();
    if (!self)
        co_return;
    if (_shown && failure)
        _status = *failure + QStringLiteral("\nЗапрос не повторяется автоматически.");
    _sending = false;
    Q_EMIT changed();
    // _shown is read again after the signal, since a slot may have closed the dialog now that
    // _sending is false.
    if (_shown && !failure)
        Q_EMIT delivered();
}

} // namespace tessary
