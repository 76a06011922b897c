// The executing side of the device resource commands: one relayed "resource_command" at a
// time, admitted by the broker, run at most once, journaled, signed and answered.
#include "common/json.h"
#include "common/exactpattern.h"
#include "relay/deviceresources.h"

#include "common/crypto.h"
#include "common/failurekinds.h"
#include "common/safeid.h"
#include "common/statefile.h"
#include "relay/networklink.h"
#include "relay/resourcejournal.h"
#include "relay/voicerecording.h"
#include "security/canonicaljson.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>

namespace tessary {

struct DeviceResources::Execution
{
    Json frame;
    Sender send;
    QString commandId;
    QString sender;
    Json intent;
    QString security;
    QString digest;
    QString journal;
    bool playing = false;
    QString state;
    Json result = Json::object();
    QString error;
};

namespace {

const QString contextDenied = QStringLiteral("resource_context_denied");
const QString admissionFailed = QStringLiteral("resource_admission_failed");



Json parsedObject(const Json &value)
{
    if (!value.is_string())
        return Json(nullptr);
    Json parsed = parseBoundedJson(value.get<std::string>());
    return parsed.is_object() ? parsed : Json(nullptr);
}

// Whether a refusal's text is one of the codes another device is told: a code word, a
// broker's code, or one of the executor's fixed sentences. Anything else may describe
// this computer (a file's path, a system error) and stays here.
bool isPeerCode(const QString &text)
{
    static const QRegularExpression code
        = exactPattern(QStringLiteral("(?:Защищённая привязка: )?[a-z0-9_]{1,64}"));
    static const QSet<QString> sentences = {
        QStringLiteral("Ресурсный исполнитель занят"),
        QStringLiteral("Каталог слишком большой; выберите более узкую папку"),
        QStringLiteral("Запись недоступна"),
        QStringLiteral("HTTPS required"),
    };
    return code.match(text).hasMatch() || sentences.contains(text);
}

// The code a failure is reported with to the requesting device: a refusal's own code,
// else `otherwise`.
QString codeOf(const std::exception_ptr &failure, const QString &otherwise)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DamagedResourceSettings &) {
        return DamagedResourceSettings::code();
    } catch (const FormatFailure &refusal) {
        return isPeerCode(refusal.message()) ? refusal.message() : otherwise;
    } catch (...) {
        return otherwise;
    }
}

void answer(const DeviceResources::Sender &send, const Json &frame, const QString &state, const QString &detail)
{
    Json out = Json::object();
    out["type"] = "job_state";
    out["job_id"] = jsonMember(frame, "job_id");
    out["state"] = toStd(state);
    out["detail"] = toStd(detail);
    out["response_kind"] = "resource-result-v1";
    if (send)
        send(out);
}

QString signedDetail(const Json &signedResult)
{
    Json detail = Json::object();
    detail["signed_resource_result"] = signedResult;
    return fromStd(compactJson(detail));
}

bool validVoiceArguments(const Json &arguments)
{
    static const QRegularExpression audio = exactPattern(QStringLiteral("[a-f0-9]{40}"));
    static const QRegularExpression sha = exactPattern(QStringLiteral("[a-f0-9]{64}"));
    static const QSet<QString> keys = {QStringLiteral("audio_id"), QStringLiteral("size"), QStringLiteral("sha256")};
    if (!arguments.is_object() || arguments.size() != 3)
        return false;
    for (const auto &[key, value] : arguments.items()) {
        if (!keys.contains(fromStd(key)))
            return false;
    }
    const Json size = arguments["size"];
    return arguments["audio_id"].is_string() && audio.match(jsonString(arguments, "audio_id")).hasMatch()
        && arguments["sha256"].is_string() && sha.match(jsonString(arguments, "sha256")).hasMatch()
        && size.is_number_integer() && size.get<qint64>() > 0 && size.get<qint64>() <= voicerecording::maxSize;
}

bool isRepeatRefusal(const QString &refusal)
{
    return refusal == QStringLiteral("Защищённая привязка: desktop_replayed")
        || refusal == QStringLiteral("Защищённая привязка: desktop_expired");
}

bool voiceGranted(const LocalResourceStore &store)
{
    return jsonMember(store.settings(), "voice_messages") == Json(true);
}

} // namespace

void DeviceResources::receive(Json frame, Sender send)
{
    execute(std::move(frame), std::move(send));
}

QCoro::Task<> DeviceResources::execute(Json frame, Sender send)
{
    const QString commandId = jsonString(frame, "command_id");
    if (_busy) {
        answer(send, frame, QStringLiteral("failed"), QStringLiteral("Ресурсный исполнитель занят"));
        Q_EMIT executed(commandId);
        co_return;
    }
    QPointer<DeviceResources> self(this);
    _busy = true;
    Execution run;
    run.frame = frame;
    run.send = send;
    bool admitted = false;
    std::exception_ptr failure;
    try {
        admitted = co_await admit(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        answer(send, frame, QStringLiteral("failed"), codeOf(failure, admissionFailed));
    if (admitted && self) {
        co_await effect(run);
        if (self)
            co_await finish(run);
    }
    if (self) {
        _busy = false;
        Q_EMIT executed(commandId);
    }
}

// Steps before the effect: the frame's own form, the broker's opening of the envelope, the
// admitted intent against the frame, then the journal that keeps a command to one run.
// False when the frame was answered here already.
QCoro::Task<bool> DeviceResources::admit(Execution &run)
{
    const Json &frame = run.frame;
    run.commandId = jsonString(frame, "command_id");
    run.sender = jsonString(frame, "sender_id");
    run.security = jsonString(frame, "security");
    const Json envelope = parsedObject(jsonMember(frame, "security"));
    const Json frameIntent = parsedObject(jsonMember(frame, "text"));
    // The id names journal files: only the exact id form passes, before any path is built.
    if (!isIntentId(run.commandId) || !isSafeId(run.sender) || jsonMember(frame, "project_id") != Json(toStd(projectId()))
        || jsonMember(frame, "full_access") != Json(false) || envelope.is_null() || frameIntent.is_null())
        throw FormatFailure(contextDenied);
    const QString network = networkId();
    const QString self = deviceId();
    if (network.isEmpty() || self.isEmpty())
        throw Failure(admissionFailed);

    Json open = Json::object();
    open["op"] = "desktop.open";
    open["network"] = toStd(network);
    open["peer"] = toStd(run.sender);
    open["signed"] = envelope;
    // The broker admits a command once and only while it is fresh, and says so only after
    // the sender's signature holds. The same command comes again when the relay delivers
    // it twice or the requester lost the answer: the journal of its run answers it then,
    // and the broker's refusal still keeps it from running a second time.
    Json opened;
    QString refusal;
    try {
        opened = co_await broker(open);
    } catch (const FormatFailure &failure) {
        if (!isRepeatRefusal(failure.message()))
            throw;
        refusal = failure.message();
    }
    if (!refusal.isEmpty()) {
        if (answerFromJournal(run, frameIntent))
            co_return false;
        throw FormatFailure(refusal);
    }
    const Json admitted = jsonMember(opened, "desktop");
    const bool fits = admitted.is_object() && goJson(admitted) == goJson(frameIntent)
        && jsonString(admitted, "target") == self && jsonString(admitted, "id") == run.commandId
        && jsonString(admitted, "sender") == run.sender && jsonString(admitted, "network") == network
        && isAction(jsonString(admitted, "action"));
    if (!fits)
        throw FormatFailure(contextDenied);
    run.intent = admitted;
    run.digest = requestHash(frameIntent, run.security);
    answer(run.send, frame, QStringLiteral("accepted"), QString());

    run.journal = journalOf(run.commandId);
    if (const std::optional<Json> earlier = ResourceJournal::read(run.journal)) {
        if (jsonMember(*earlier, "digest") != Json(toStd(run.digest)))
            throw FormatFailure(QStringLiteral("action_id_changed"));
        answerEarlierRun(run, *earlier);
        co_return false;
    }
    Json journal = Json::object();
    journal["digest"] = toStd(run.digest);
    journal["state"] = "attempted";
    ResourceJournal::write(run.journal, journal);
    co_return true;
}

QString DeviceResources::journalOf(const QString &commandId) const
{
    return ResourceJournal::folder(local().root(), QStringLiteral("actions")) + QLatin1Char('/') + commandId
        + QStringLiteral(".json");
}

// An earlier run of this very command: its signed result again, or "unknown" when it
// never finished.
void DeviceResources::answerEarlierRun(const Execution &run, const Json &earlier)
{
    const Json signedResult = jsonMember(earlier, "signed");
    if (signedResult.is_null()) {
        answer(run.send, run.frame, QStringLiteral("unknown"),
               QStringLiteral("Предыдущий запуск не подтверждён; повторного воспроизведения нет"));
    } else {
        answer(run.send, run.frame, jsonString(earlier, "state"), signedDetail(signedResult));
    }
}

// A command the broker refused as already admitted or no longer fresh is answered from
// the journal of its run when the journal holds exactly this request (the same intent
// under the same signed envelope); false when there is no such run.
bool DeviceResources::answerFromJournal(Execution &run, const Json &frameIntent)
{
    const std::optional<Json> earlier = ResourceJournal::read(journalOf(run.commandId));
    if (!earlier || jsonMember(*earlier, "digest") != Json(toStd(requestHash(frameIntent, run.security))))
        return false;
    answerEarlierRun(run, *earlier);
    return true;
}

QCoro::Task<> DeviceResources::effect(Execution &run)
{
    const QString action = jsonString(run.intent, "action");
    const Json arguments = parsedObject(jsonMember(run.intent, "value"));
    try {
        if (action == QLatin1String("voice.play"))
            run.result = co_await playVoice(run, arguments);
        else
            run.result = local().browse(action, arguments);
    } catch (...) {
        run.error = codeOf(std::current_exception(), QStringLiteral("native_resource_failed"));
        run.result = Json::object();
    }
    // A failure while or after playing may have been heard: its outcome is unknown.
    run.state = run.error.isEmpty() ? QStringLiteral("completed")
        : run.playing               ? QStringLiteral("unknown")
                                    : QStringLiteral("failed");
}

QCoro::Task<Json> DeviceResources::playVoice(Execution &run, Json arguments)
{
    const LocalResourceStore store = local();
    if (!voiceGranted(store))
        throw FormatFailure(QStringLiteral("voice_messages_not_granted"));
    if (!validVoiceArguments(arguments))
        throw FormatFailure(QStringLiteral("invalid_voice_metadata"));
    const QString path = QStringLiteral("/api/resource-audio/") + jsonString(arguments, "audio_id");
    const QByteArray method = QByteArrayLiteral("GET");
    const QByteArray audio = co_await binary(method, path);
    validateVoiceWav(audio);
    if (audio.size() != arguments["size"].get<qint64>() || resourceHash(audio) != jsonString(arguments, "sha256"))
        throw FormatFailure(QStringLiteral("voice_hash_mismatch"));
    const QString wav = run.journal.chopped(5) + QStringLiteral(".wav");
    StateFile::replaceOwnerOnly(wav, audio, QStringLiteral("Небезопасный журнал ресурсов"));
    // The switch may have been turned off while the audio came in.
    if (!voiceGranted(store)) {
        ResourceJournal::remove(wav);
        throw FormatFailure(QStringLiteral("voice_grant_revoked"));
    }
    run.playing = true;
    std::exception_ptr failure;
    try {
        co_await play(wav);
    } catch (...) {
        failure = std::current_exception();
    }
    ResourceJournal::remove(wav);
    if (failure)
        std::rethrow_exception(failure);
    Json result = Json::object();
    result["playback_completed"] = true;
    result["heard_by_person"] = false;
    co_return result;
}

QCoro::Task<> DeviceResources::finish(Execution &run)
{
    try {
        Json body = Json::object();
        body["version"] = 1;
        body["kind"] = "resource-result";
        body["network"] = toStd(networkId());
        body["sender"] = toStd(deviceId());
        body["target"] = jsonMember(run.intent, "sender");
        body["id"] = toStd(run.commandId);
        body["request_sha256"] = toStd(run.digest);
        body["state"] = toStd(run.state);
        body["result"] = run.result;
        body["error"] = toStd(run.error);
        body["issued"] = QDateTime::currentSecsSinceEpoch();
        Json request = Json::object();
        request["op"] = "desktop.result";
        request["resource_result"] = body;
        const Json signedResult = jsonMember(co_await broker(request), "signed");
        Json journal = Json::object();
        journal["digest"] = toStd(run.digest);
        journal["state"] = toStd(run.state);
        journal["signed"] = signedResult;
        ResourceJournal::write(run.journal, journal);
        answer(run.send, run.frame, run.state, signedDetail(signedResult));
    } catch (...) {
        answer(run.send, run.frame, run.playing ? QStringLiteral("unknown") : QStringLiteral("failed"),
               codeOf(std::current_exception(), admissionFailed));
    }
}

} // namespace tessary
