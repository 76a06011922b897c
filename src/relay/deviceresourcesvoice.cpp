// A voice message for another device: the recording rebuilt into the voice format,
// announced and uploaded to the relay, then played on the target by a signed command.
#include "relay/deviceresources.h"

#include "common/crypto.h"
#include "common/exactpattern.h"
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "relay/networklink.h"
#include "relay/resourcejournal.h"
#include "relay/voicerecording.h"

#include <QDir>
#include <QRegularExpression>

namespace tessary {

// Goes one level below device-resources and clears each subfolder's actions folder of played
// recordings, both finished .wav files and their .tmp forms. Symlinked subfolders are left out of
// the walk, so the cleanup does not follow them out of the profile.
void DeviceResources::removePlaybackLeftovers(const QString &profileDirectory)
{
    static const QRegularExpression played = exactPattern(QStringLiteral("resource-[A-Za-z0-9_-]{24}\\.wav(?:\\.tmp)?"));
    const QDir resources(QDir(profileDirectory).filePath(QStringLiteral("device-resources")));
    for (const QString &key : resources.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        StateFile::removeLeftovers(resources.filePath(key + QStringLiteral("/actions")), played);
}

// The journal record moves through creating, uploading, uploaded and completed, and each phase is
// written before the next relay step starts. An exception after the first write leaves the record
// at the last phase reached.
QCoro::Task<> DeviceResources::uploadVoice(QString target, QString file)
{
    std::optional<QByteArray> recorded;
    try {
        recorded = StateFile::read(file, QStringLiteral("invalid_recording"), voicerecording::maxInput);
    } catch (const Failure &) {
        throw FormatFailure(QStringLiteral("invalid_recording"));
    }
    if (!recorded)
        throw FormatFailure(QStringLiteral("invalid_recording"));
    // The hash and size below come from the rebuilt audio, not from the recorded file, because the
    // rebuilt bytes are the ones uploaded.
    const QByteArray audio = canonicalVoiceRecording(*recorded);
    validateVoiceWav(audio);
    // The key itself is not used here. Awaiting it first means that a failure to get it ends the
    // upload before a journal file or an announcement exists.
    co_await peerKey(target);
    const QString sha256 = resourceHash(audio);

    const QString journal = ResourceJournal::folder(local().root(), QStringLiteral("voice-outbox")) + QLatin1Char('/')
        + deviceRandom(18) + QStringLiteral(".json");
    Json body = Json::object();
    body["target"] = toStd(target);
    body["request_id"] = toStd(QStringLiteral("voice-") + deviceRandom(18));
    body["sha256"] = toStd(sha256);
    body["size"] = audio.size();
    Json record = Json::object();
    record["phase"] = "creating";
    record["body"] = body;
    // Written before the call, so the request_id sent to the relay is on disk even if no answer
    // comes back.
    ResourceJournal::write(journal, record);

    const QString announcePath = QStringLiteral("/api/resource-audio");
    const Json announced = co_await requireLink()->call(announcePath, body);
    record["phase"] = "uploading";
    record["audio"] = announced;
    // The answer is saved before its id is checked, so an id refused below can still be read in
    // the journal.
    ResourceJournal::write(journal, record);

    // The audio id becomes a relay path here and on the target: the relay's form only.
    static const QRegularExpression audioId = exactPattern(QStringLiteral("[a-f0-9]{40}"));
    const QString id = jsonString(announced, "id");
    if (!audioId.match(id).hasMatch())
        throw FormatFailure(QStringLiteral("Запись недоступна"));
    const QByteArray method = QByteArrayLiteral("PUT");
    co_await binary(method, QStringLiteral("/api/resource-audio/") + id, audio);
    record["phase"] = "uploaded";
    ResourceJournal::write(journal, record);

    Json arguments = Json::object();
    arguments["audio_id"] = toStd(id);
    arguments["sha256"] = toStd(sha256);
    arguments["size"] = audio.size();
    const QString action = QStringLiteral("voice.play");
    co_await request(target, action, arguments);
    record["phase"] = "completed";
    ResourceJournal::write(journal, record);
}

} // namespace tessary
