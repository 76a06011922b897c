/*
 * Passes recording calls to the recorder and turns a stopped recording into text. A stop yields a
 * WAV path, which goes to one of two recognisers: the speech service on this computer or a host
 * reached through the network link. Both clean the answer, throw on blank text and ask the
 * recorder to delete the audio only once usable text is there. The generation read at the start of
 * a stop travels with the recognition and is compared again after its waits.
 */
#include "voice/desktopvoiceservice.h"

#include "common/failure.h"
#include "common/failurekinds.h"
#include "relay/localasr.h"
#include "relay/networklink.h"
#include "voice/desktoprecorder.h"
#include "voice/dictationtarget.h"
#include "voice/recognisedtext.h"

namespace tessary {
namespace {

const QString kClosed = QStringLiteral("Запись отменена");

// Trims only for the test, so the text handed back keeps its own spacing.
bool blank(const QString &text)
{
    return text.trimmed().isEmpty();
}

} // namespace

DesktopVoiceService::DesktopVoiceService(DesktopRecorder *recorder, NetworkLink *link, QObject *parent)
    : VoiceInputService(parent)
    , _recorder(recorder)
    , _link(link)
{
    // As a Qt child the recorder is deleted with this service, so a plain pointer is enough for
    // it, while the link, owned elsewhere, is held in a QPointer.
    _recorder->setParent(this);
}

NetworkLink *DesktopVoiceService::link() const
{
    return _link.data();
}

QCoro::Task<> DesktopVoiceService::start()
{
    // Raised before the wait, so a recognition under way is already stale while the recorder is
    // still starting.
    ++_generation;
    co_await _recorder->start();
}

QCoro::Task<> DesktopVoiceService::cancel()
{
    ++_generation;
    co_await _recorder->cancel();
}

QCoro::Task<Json> DesktopVoiceService::state()
{
    co_return _recorder->state();
}

QCoro::Task<> DesktopVoiceService::openMicrophoneSettings()
{
    co_await _recorder->openMicrophoneSettings();
}

QCoro::Task<std::optional<QString>> DesktopVoiceService::stopAndTranscribe()
{
    QPointer<DesktopVoiceService> self(this);
    // Read before the recorder is asked to stop: a cancel arriving during that wait moves the
    // member but not this copy, and the recogniser sees the difference.
    const qint64 generation = _generation;
    const QString file = co_await _recorder->stop();
    if (!self)
        co_return std::nullopt;
    if (LocalAsr::tokenConfigured())
        co_return co_await recogniseLocally(file, generation);
    co_return co_await recogniseOnHost(file, generation);
}

QCoro::Task<std::optional<QString>> DesktopVoiceService::recogniseLocally(QString file, qint64 generation)
{
    QPointer<DesktopVoiceService> self(this);
    // Checked before the token is read or any audio is sent, so a service address that is not
    // local gets neither.
    if (!LocalAsr::isLocal(LocalAsr::base()))
        throw FormatFailure(QStringLiteral("Нужен локальный ASR"));
    const QString token = LocalAsr::token();
    progress(QStringLiteral("Распознаём на этом компьютере"));
    const HttpAnswer answer = co_await LocalAsr::transcribe(file, QByteArrayLiteral("audio/wav"), token,
                                                            std::chrono::milliseconds(300000));
    // The answer is read as JSON before its status counts: a body that is not JSON fails
    // as such whatever the status.
    const Json body = parseJson(answer.body, QStringLiteral("Локальное распознавание прислало непонятный ответ"));
    if (answer.status != 200)
        throw FormatFailure(QStringLiteral("Локальное распознавание недоступно. Запись сохранена для повтора."));
    if (!self || _generation != generation)
        co_return std::nullopt;
    const Json answered = jsonMember(body, "text");
    // A "text" that is missing or not a string becomes an empty string and ends in the failure
    // below.
    const QString text = answered.is_string() ? cleanRecognisedText(fromStd(answered.get<std::string>())) : QString();
    if (blank(text))
        throw FormatFailure(
            QStringLiteral("Речь не распознана. Запись сохранена: проверьте микрофон и попробуйте ещё раз."));
    // Asks the recorder directly rather than calling this class's cancel(), so the generation does
    // not move on success.
    co_await _recorder->cancel();
    co_return text;
}

QCoro::Task<std::optional<QString>> DesktopVoiceService::recogniseOnHost(QString file, qint64 generation)
{
    QPointer<DesktopVoiceService> self(this);
    const Json target = co_await resolveDictationTarget(_link, _viewLimit);
    if (!self || _generation != generation)
        co_return std::nullopt;
    // The link may have gone while hosts were being asked; one that was null from the beginning
    // has already failed in resolveDictationTarget().
    if (!_link)
        throw Failure(NetworkLink::closedText());
    progress(QStringLiteral("Распознаём на «") + jsonString(target, "name") + QStringLiteral("»"));
    // Named before the wait: a temporary argument of an awaited call does not survive it.
    const std::function<bool()> waiting = [self, generation] { return self && self->_generation == generation; };
    const QString host = jsonString(target, "id");
    const std::optional<QString> answered = co_await _link->transcribeDesktopAudio(file, host, waiting);
    if (!self || _generation != generation)
        co_return std::nullopt;
    const QString text = answered ? cleanRecognisedText(*answered) : QString();
    if (blank(text))
        throw FormatFailure(QStringLiteral("Речь не распознана. Запись сохранена для повтора."));
    co_await _recorder->cancel();
    co_return text;
}

} // namespace tessary
