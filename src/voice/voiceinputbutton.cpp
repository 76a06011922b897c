/*
 * Runs the dictation control as a state machine of four flags, starting, recording, ready and
 * recognising, from which the labels and button states follow. press() leads to begin() or
 * finish(), coroutines that wait on the service and apply the outcome only while their token is
 * the latest. During a recording a timer calls poll(), and apply() turns the answer into the time,
 * the level and the recording's end. A wait can outlive the control, so the coroutines hold it
 * through a guarded pointer and test that before touching members.
 */
#include "voice/voiceinputbutton.h"

#include "common/errorline.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/sharedflight.h"
#include "voice/recognisedtext.h"
#include "voice/voiceinputservice.h"

#include <QVariant>
#include <algorithm>
#include <memory>

namespace tessary {
namespace {

const QString kFailed = QStringLiteral("Не удалось обработать запись. Черновик сохранён. Проверьте связь с ПК и повторите.");
const QString kBlank = QStringLiteral("Речь не распознана. Проверьте микрофон и повторите запись.");
const QString kKept = QStringLiteral("Запись сохранена на компьютере. Можно повторить распознавание.");
const QString kUnchecked = QStringLiteral("Не удалось проверить микрофон. Остановите запись или нажмите «Отмена».");
const QString kCancelled = QStringLiteral("Запись отменена. Черновик сохранён.");
const QString kCancelUnconfirmed = QStringLiteral("Остановка микрофона не подтверждена. Повторите отмену записи.");
const QString kNoSettings = QStringLiteral("Не удалось открыть настройки. Проверьте разрешение микрофона в настройках системы.");
const QString kStillRecording = QStringLiteral("Микрофон не выключился. Нажмите «Отмена», чтобы остановить запись.");

// Stores a failure in the flight instead of throwing it, so doCancel() can limit its wait while
// the cancel itself goes on. Shared ownership keeps the flight alive for whichever ends last. A
// service that is already gone counts as cancelled.
QCoro::Task<> runCancel(QPointer<VoiceInputService> service, std::shared_ptr<SharedFlight> flight)
{
    try {
        if (service)
            co_await service->cancel();
    } catch (...) {
        flight->error = std::current_exception();
    }
    flight->complete();
}

// Takes only the service and no pointer to the control, because it may still be running after the
// control is destroyed.
QCoro::Task<> cancelQuietly(QPointer<VoiceInputService> service)
{
    try {
        if (service)
            co_await service->cancel();
    } catch (...) {
        // The control has left the screen; the microphone that may still run is said here.
        ErrorLine::say(QStringLiteral("Запись не остановлена"), std::current_exception());
    }
}

} // namespace

VoiceInputButton::VoiceInputButton(QObject *parent)
    : QObject(parent)
{
    // Passes the token of the action that started the timer, not the current one, so poll() can
    // tell that another action has begun since.
    connect(&_ticker, &QTimer::timeout, this, [this] { poll(_tickerToken); });
}

VoiceInputButton::~VoiceInputButton()
{
    dispose();
}

void VoiceInputButton::changedState()
{
    // Silent after disposal, so a coroutine that ends late does not notify a screen that is gone.
    if (!_disposed)
        Q_EMIT changed();
}

void VoiceInputButton::setService(VoiceInputService *service)
{
    // An unchanged value emits nothing, here and in the setters below, which keeps bindings from
    // being evaluated again for no reason.
    if (_service == service)
        return;
    _service = service;
    changedState();
}

void VoiceInputButton::setField(QObject *field)
{
    if (_field == field)
        return;
    _field = field;
    changedState();
}

void VoiceInputButton::setEnabled(bool enabled)
{
    if (_enabled == enabled)
        return;
    _enabled = enabled;
    changedState();
}

void VoiceInputButton::setCompact(bool compact)
{
    if (_compact == compact)
        return;
    _compact = compact;
    changedState();
}

void VoiceInputButton::setUnavailableText(const QString &text)
{
    if (_unavailableText == text)
        return;
    _unavailableText = text;
    changedState();
}

bool VoiceInputButton::mainEnabled() const
{
    if (_starting || _recognising || !_service)
        return false;
    return _recording || _ready || _enabled;
}

QString VoiceInputButton::mainIcon() const
{
    if (_recording)
        return QStringLiteral("stop");
    if (_recognising)
        return QStringLiteral("hourglass_empty");
    return QStringLiteral("mic");
}

QString VoiceInputButton::mainText() const
{
    if (_recording)
        return QStringLiteral("Остановить и распознать");
    if (_ready)
        return QStringLiteral("Распознать запись");
    // The compact form falls through while starting and keeps its ordinary tooltip.
    if (_starting && !_compact)
        return QStringLiteral("Включаем микрофон…");
    if (_recognising)
        return QStringLiteral("Распознаём на ПК…");
    return QStringLiteral("Записать голосом");
}

bool VoiceInputButton::cancelOffered() const
{
    return _recording || _ready || _recognising || _starting;
}

QString VoiceInputButton::cancelText() const
{
    return _compact ? QStringLiteral("Отмена") : QStringLiteral("Отменить запись");
}

QString VoiceInputButton::recordingLine() const
{
    if (!_recording)
        return {};
    // 125 seconds give 2:05, the seconds padded to two digits.
    QString line = QStringLiteral("Запись %1:%2").arg(_seconds / 60).arg(_seconds % 60, 2, 10, QLatin1Char('0'));
    if (!_compact)
        line += QStringLiteral(" · до 5 минут · паузы не завершают запись");
    return line;
}

QString VoiceInputButton::appended(const QString &text, const QString &recognised)
{
    QString kept = text;
    while (!kept.isEmpty() && kept.back().isSpace())
        kept.chop(1);
    if (!kept.isEmpty())
        kept += QLatin1Char(' ');
    return kept + cleanRecognisedText(recognised).trimmed();
}

// Rethrowing is the way to learn the type behind an exception pointer. The pointer must not be
// null, which both callers check first.
QString VoiceInputButton::message(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FormatFailure &format) {
        return format.message();
    } catch (...) {
        // The screen says what to do; the cause behind it is kept for whoever looks into it.
        ErrorLine::say(QStringLiteral("Запись не обработана"), failure);
        return kFailed;
    }
}

void VoiceInputButton::press()
{
    // A press during a start or a recognition is ignored, so two of these actions never overlap
    // through the button.
    if (_disposed || _starting || _recognising)
        return;
    if (_recording || _ready)
        finish();
    else if (_enabled && _service)
        begin();
}

void VoiceInputButton::cancel()
{
    if (!_disposed)
        doCancel();
}

void VoiceInputButton::openSettings()
{
    if (!_disposed)
        doOpenSettings();
}

QCoro::Task<> VoiceInputButton::begin()
{
    QPointer<VoiceInputButton> self(this);
    QPointer<VoiceInputService> service = _service;
    // Set before the first wait, so a second press() is already refused while the service starts.
    _starting = true;
    _error.clear();
    _status.clear();
    _seconds = 0;
    const quint64 token = ++_token;
    changedState();
    std::exception_ptr failure;
    try {
        if (!service)
            throw Failure(kFailed);
        co_await service->start();
    } catch (...) {
        failure = std::current_exception();
    }
    // With an older token the flags are left alone, since the action that raised it now decides
    // them. A start that a cancel overtook therefore cannot switch the display to recording.
    if (!self || !current(token))
        co_return;
    if (failure) {
        _error = message(failure);
    } else {
        _recording = true;
        _ready = false;
        _tickerToken = token;
        _ticker.start(_timing.poll);
    }
    _starting = false;
    changedState();
}

QCoro::Task<> VoiceInputButton::poll(quint64 token)
{
    // One state request runs at a time: when an answer takes longer than the interval, the ticks
    // in between return here instead of piling up.
    if (_polling || !_service)
        co_return;
    QPointer<VoiceInputButton> self(this);
    QPointer<VoiceInputService> service = _service;
    _polling = true;
    std::optional<Json> state;
    try {
        state = co_await service->state();
    } catch (...) {
    }
    if (!self)
        co_return;
    // Cleared before the token test, because an outdated answer that returned with it still set
    // would block all later polling.
    _polling = false;
    if (_disposed || _token != token)
        co_return;
    // An empty state means the request failed. The recording flag and the timer stay as they are,
    // so the next tick asks again.
    if (state)
        apply(*state);
    else
        _error = kUnchecked;
    changedState();
}

void VoiceInputButton::apply(const Json &state)
{
    const Json seconds = jsonMember(state, "seconds");
    // The fraction is cut off, so 12.9 shows as 12; a missing or non-numeric value gives 0.
    _seconds = seconds.is_number() ? int(seconds.get<double>()) : 0;
    const Json level = jsonMember(state, "level");
    // A level of 16383.5 gives 0.5; larger and negative levels are held to the range 0 to 1, and a
    // missing one gives 0.
    _meter = std::clamp(level.is_number() ? level.get<double>() / 32767.0 : 0.0, 0.0, 1.0);
    const bool recording = jsonIsTrue(state, "recording");
    if (recording && jsonIsString(state, "input_label"))
        _status = QStringLiteral("Микрофон: ") + jsonString(state, "input_label");
    // The recorder may end without a press. Its ready flag then decides whether the button offers
    // recognition or a new recording, and polling stops because nothing is left to follow.
    if (!recording) {
        _recording = false;
        _ready = jsonIsTrue(state, "ready");
        const Json reason = jsonMember(state, "reason");
        _status = reason.is_null() ? QString() : jsonValueText(reason);
        _ticker.stop();
    }
}

// The recognised text joins the field as one more sentence, the cursor after it.
void VoiceInputButton::write(const QString &recognised)
{
    if (!_field)
        return;
    const QString text = appended(_field->property("text").toString(), recognised);
    _field->setProperty("text", text);
    // The field is reached through property names, so it can be of any type; the cursor is moved
    // only where that property exists.
    if (_field->property("cursorPosition").isValid())
        _field->setProperty("cursorPosition", int(text.size()));
}

QCoro::Task<> VoiceInputButton::finish()
{
    QPointer<VoiceInputButton> self(this);
    QPointer<VoiceInputService> service = _service;
    // Stopping the timer does not stop a poll already waiting; the new token below makes that one
    // drop its answer.
    _ticker.stop();
    const quint64 token = ++_token;
    _recording = false;
    _ready = false;
    _recognising = true;
    _error.clear();
    changedState();
    quint64 serial = 0;
    if (service) {
        // The callback may be called after the control is gone or has moved on, so it carries a
        // guarded pointer and its token. The serial names this registration for the clean-up at
        // the end.
        serial = service->setOnProgress([self, token](const QString &text) {
            if (self && self->current(token)) {
                self->_status = text;
                self->changedState();
            }
        });
    }
    std::exception_ptr failure;
    try {
        if (!service)
            throw Failure(kFailed);
        const std::optional<QString> text = co_await service->stopAndTranscribe();
        // A result without text writes nothing and is not treated as a failure, unlike a text that
        // is blank after cleaning.
        if (self && current(token) && text) {
            // Thrown as a format failure, so message() shows this sentence and not the general
            // one, and the check for a kept recording below still runs.
            if (cleanRecognisedText(*text).trimmed().isEmpty())
                throw FormatFailure(kBlank);
            write(*text);
            _status.clear();
        }
    } catch (...) {
        // Only stored here, because a catch block may not contain co_await and the service has yet
        // to be asked for its state.
        failure = std::current_exception();
    }
    if (failure) {
        bool keep = false;
        bool stillRecording = false;
        try {
            if (service) {
                // Asks what the failed stop left behind: ready means that the recording can be
                // recognised again, recording that the microphone is still on. If this request
                // fails too, both stay false.
                const Json state = co_await service->state();
                keep = jsonIsTrue(state, "ready");
                stillRecording = jsonIsTrue(state, "recording");
            }
        } catch (...) {
            ErrorLine::say(QStringLiteral("Не удалось проверить, сохранена ли запись"), std::current_exception());
        }
        if (self && current(token)) {
            _error = message(failure);
            _ready = keep;
            if (keep)
                _status = kKept;
            if (stillRecording) {
                // The microphone would not stop: the control goes on showing the recording,
                // with its time and the way to cancel it, until it has ended.
                _error = kStillRecording;
                _recording = true;
                // This finish's own token is still the current one, so the restarted polls pass
                // their test and can notice when the recording ends.
                _tickerToken = token;
                _ticker.start(_timing.poll);
            }
        }
    }
    // The serial keeps this from removing a callback that a later finish has registered meanwhile.
    if (service && service->hasOnProgress(serial))
        service->clearOnProgress(serial);
    // After a cancel the token is older, and doCancel() then sets the flags.
    if (self && current(token)) {
        _recognising = false;
        changedState();
    }
}

QCoro::Task<> VoiceInputButton::doCancel()
{
    QPointer<VoiceInputButton> self(this);
    // Raised before the wait, so a begin, finish or poll still waiting on the service drops its
    // outcome from this moment.
    ++_token;
    _ticker.stop();
    auto flight = std::make_shared<SharedFlight>();
    // The task is not kept: it runs on by itself and reports through the flight, also after the
    // wait below has given up.
    runCancel(_service, flight);
    bool confirmed = false;
    try {
        confirmed = co_await flight->wait(_timing.cancelWait);
    } catch (...) {
        // The screen asks to cancel again; why the first cancel failed is kept here.
        ErrorLine::say(QStringLiteral("Остановка микрофона не подтверждена"), std::current_exception());
    }
    if (!self || _disposed)
        co_return;
    // Only a confirmed cancel clears the flags. Otherwise they stay as they were, so an active
    // recording goes on offering the cancel button for another try.
    if (confirmed) {
        _recording = false;
        _starting = false;
        _ready = false;
        _recognising = false;
        _status = kCancelled;
    } else {
        _error = kCancelUnconfirmed;
    }
    changedState();
}

QCoro::Task<> VoiceInputButton::doOpenSettings()
{
    QPointer<VoiceInputButton> self(this);
    QPointer<VoiceInputService> service = _service;
    try {
        // A missing service takes the same path as a failed call, and both show the same sentence.
        if (!service)
            throw Failure(kNoSettings);
        co_await service->openMicrophoneSettings();
    } catch (...) {
        if (self && !_disposed) {
            _error = kNoSettings;
            changedState();
        }
    }
}

void VoiceInputButton::dispose()
{
    // The destructor calls this as well, so after an explicit call the second one must not send
    // another cancel.
    if (_disposed)
        return;
    // Set first, since it makes current() false for every token and so silences the coroutines
    // that are still waiting.
    _disposed = true;
    _ticker.stop();
    // Whatever this control began goes with it, also a recording that a failed stop or a
    // late start left running while the control showed none.
    if (_token != 0)
        cancelQuietly(_service);
}

} // namespace tessary
