/*
 * Polls the relay for two kinds of work meant for this computer, transfers and dictations, and
 * carries them out here. Two repeating timers start two independent passes; each pass is a
 * coroutine behind its own running flag, so a tick that comes during a pass is dropped. Both go
 * through the same gates: ready() for the session and fromTrustedSender() for the item. A failed
 * transfer gets a growing pause and a message line, while a failed dictation is answered to the
 * relay with a fixed sentence. The object may be destroyed while a pass is suspended, so the
 * coroutines hold a QPointer to it and check that before touching members again.
 */
#include "relay/hostintake.h"

#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "relay/fileexchange.h"
#include "relay/hostsession.h"
#include "relay/linkdevices.h"
#include "relay/localasr.h"
#include "relay/networklink.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <set>

namespace tessary {
namespace {

QString hostQuery(const QString &path, const QString &deviceId)
{
    // Percent-encoding keeps an id inside its parameter: "a&b" becomes "?host_id=a%26b" instead of
    // starting a second one.
    return path + QStringLiteral("?host_id=") + QString::fromLatin1(QUrl::toPercentEncoding(deviceId));
}

} // namespace

const QString &HostIntake::dictationFailedText()
{
    static const QString text =
        QStringLiteral("Не удалось распознать запись на ПК. Повторите или проверьте локальное распознавание.");
    return text;
}

// The session becomes the QObject parent and so deletes the intake. The link is read from it once,
// here, so the session must already hold its link when it builds the intake.
HostIntake::HostIntake(HostSession *session)
    : QObject(session)
    , _session(session)
    , _link(session->link())
{
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    connect(&_filesTimer, &QTimer::timeout, this, [this] { receiveFiles(); });
    connect(&_dictationsTimer, &QTimer::timeout, this, [this] { receiveDictations(); });
}

void HostIntake::setTiming(Timing timing)
{
    // The timer intervals take effect at the next start(); the other limits are read at each use.
    _timing = timing;
}

void HostIntake::start()
{
    _filesTimer.start(_timing.files);
    _dictationsTimer.start(_timing.dictations);
    // A repeating timer first fires after a whole interval, so the first passes are started by
    // hand. If a pass is still under way from before, its running flag turns this call away.
    receiveDictations();
    receiveFiles();
}

// Stops only the ticks. A pass already under way goes on until it ends or its next ready() check
// fails.
void HostIntake::stop()
{
    _filesTimer.stop();
    _dictationsTimer.stop();
}

qint64 HostIntake::steadyNow()
{
    // The steady clock is not moved by changes of the wall clock, which would otherwise shorten or
    // stretch the pauses. Its values mean something only within this run of the program.
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool HostIntake::ready() const
{
    // The two pointers come first because the rest of the condition dereferences them. The passes
    // ask again between items, since the connection or the trust can be lost during any wait.
    return _session && _link && !_session->disposed() && !_link->controlOnly() && _session->connected()
           && _link->trusted() && !_link->deviceId().isEmpty();
}

void HostIntake::setFileError(const QString &text)
{
    // A pass that fails again with the same text emits nothing, so listeners are not woken at
    // every tick.
    if (_fileError == text)
        return;
    _fileError = text;
    Q_EMIT changed();
}

void HostIntake::setTranscribing(bool value)
{
    _transcribing = value;
    // The snapshot carries this flag, so the relay is told at once and not at the next ping.
    if (_session)
        _session->publish();
    Q_EMIT changed();
}

// A transfer is taken only when it is listed for this computer and comes from a device
// the network trusts, as this computer last read the network's device list (a device
// the owner has not approved, blocked or forgot sends it nothing). Before any list was
// read there is nothing to judge by.
bool HostIntake::fromTrustedSender(const Json &item) const
{
    const Json host = jsonMember(item, "host_id");
    if (!host.is_null() && host != Json(toStd(_link->deviceId())))
        return false;
    const LinkDevices *devices = LinkDevices::of(_link);
    const Json listed = devices ? devices->devices() : Json();
    if (!listed.is_array() || listed.empty())
        return true;
    const QString sender = jsonString(item, "sender");
    for (const Json &device : listed) {
        if (jsonString(device, "id") != sender)
            continue;
        const QString access = jsonString(device, "access_state");
        return jsonIsTrue(device, "trusted") && !jsonIsTrue(device, "revoked") && access != QLatin1String("blocked")
            && access != QLatin1String("forgotten");
    }
    // Once there is a list, a sender missing from it is refused just as an untrusted one is.
    return false;
}

bool HostIntake::deferred(const QString &id) const
{
    // A transfer without an entry has not failed and is due at once; one whose pause has just run
    // out is due too.
    const auto found = _retries.find(id);
    return found != _retries.end() && steadyNow() < found->second.notBefore;
}

// Each failure of the same transfer doubles its pause, up to the longest one.
void HostIntake::failed(const QString &id)
{
    Retry &retry = _retries[id];
    ++retry.failures;
    // With the default timing the pauses are 5, 10, 20, 40, 80 and 160 seconds; the seventh would
    // be 320 and is cut to 300. The shift stops at 16 places, so a long run of failures cannot
    // overflow the number before the cut.
    const qint64 pause = std::min<qint64>(_timing.files.count() << std::min(retry.failures - 1, 16),
                                          _timing.longestRetry.count());
    retry.notBefore = steadyNow() + pause;
}

QCoro::Task<> HostIntake::receiveFiles()
{
    if (!ready() || _filesRunning)
        co_return;
    QPointer<HostIntake> self(this);
    // Set before the first wait, so that a tick during the relay call finds it. The exits taken
    // when the object is gone leave it alone, because it went with the object.
    _filesRunning = true;
    std::optional<QString> failure;
    bool anyPending = false;
    try {
        const Json answer = co_await _link->call(hostQuery(QStringLiteral("/api/transfers"), _link->deviceId()));
        if (!self)
            co_return;
        std::set<QString> listed;
        for (const Json &item : jsonList(answer, "items")) {
            if (jsonString(item, "direction") != QLatin1String("to_host") || jsonString(item, "state") != QLatin1String("ready"))
                continue;
            // A recording sent for recognition is the dictation intake's, never a received file.
            if (jsonString(item, "kind") == QLatin1String("dictation") || !fromTrustedSender(item))
                continue;
            const QString id = jsonString(item, "id");
            // Noted even when the transfer is deferred, or the clean-up below would forget its
            // failures.
            listed.insert(id);
            if (deferred(id)) {
                anyPending = true;
                continue;
            }
            // The inner try keeps a failure with its own transfer, so the ones after it still get
            // their turn. Only a failure to get or read the list ends the pass.
            try {
                co_await receiveFile(item);
                if (!self)
                    co_return;
                _retries.erase(id);
            } catch (const std::exception &error) {
                if (!self)
                    co_return;
                // The first failure of the pass is the one shown; later ones only lengthen their
                // own pauses.
                if (!failure)
                    failure = failureText(error);
                failed(id);
            }
            if (!ready())
                break;
        }
        // Entries this pass did not come across are dropped, so the map does not fill up with
        // transfers that are gone from the relay's list.
        std::erase_if(_retries, [&listed](const auto &entry) { return !listed.count(entry.first); });
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        failure = failureText(error);
    }
    // There are three outcomes: a new failure replaces the message, a pass that only skipped
    // deferred transfers leaves the old one standing, and a pass with neither clears it.
    if (failure)
        setFileError(QStringLiteral("Не удалось принять файл: ") + *failure);
    else if (!anyPending)
        setFileError(QString());
    _filesRunning = false;
}

// "received_files" or "voice_audio" in the profile and a folder of the transfer inside it:
// real folders of the profile, never links, mode 700.
QCoro::Task<QString> HostIntake::privateFolder(QString name, QString linkMessage, QString outsideMessage)
{
    // The canonical path has its links resolved and is empty when the folder does not exist, so a
    // missing profile is refused here too.
    const QString profile = QFileInfo(_link->profileDirectory()).canonicalFilePath();
    if (profile.isEmpty())
        throw Failure(outsideMessage);
    const QString folder = profile + QLatin1Char('/') + name;
    // Checked before mkpath(), which is content with a link that leads to an existing folder.
    if (StateFile::isSymlink(folder))
        throw Failure(linkMessage);
    QDir().mkpath(folder);
    // The profile part is already canonical, so a real folder resolves to exactly the path built
    // above; any difference means that it leads elsewhere or was not created.
    if (QFileInfo(folder).canonicalFilePath() != folder)
        throw Failure(outsideMessage);
    if (co_await StateFile::chmod(QStringLiteral("700"), folder) != 0)
        throw Failure(QStringLiteral("Не удалось защитить папку"));
    co_return folder;
}

QCoro::Task<> HostIntake::receiveFile(Json item)
{
    QPointer<HostIntake> self(this);
    if (!FileExchange::isTransferId(jsonMember(item, "id")))
        throw Failure(QStringLiteral("Недопустимая передача"));
    const QString received = co_await privateFolder(QStringLiteral("received_files"),
                                                    QStringLiteral("Папка получения не должна быть ссылкой"),
                                                    QStringLiteral("Папка получения вне профиля"));
    // The wait above may have outlived the intake or the link. The caller's catch looks at its own
    // pointer first, so throwing is fine in both cases.
    if (!self || !_link)
        throw Failure(NetworkLink::closedText());
    FileExchange exchange(_link);
    co_await exchange.receive(item, received);
}

QCoro::Task<> HostIntake::checkHealth()
{
    QPointer<HostIntake> self(this);
    const qint64 now = steadyNow();
    if (_healthCheckedAt && now - *_healthCheckedAt < _timing.health.count())
        co_return;
    // Stamped before the question is asked, so a slow or failing check also counts against the
    // interval. Passes in between go by the last known answer.
    _healthCheckedAt = now;
    const bool available = co_await LocalAsr::healthy();
    if (!self || available == _dictationAvailable)
        co_return;
    _dictationAvailable = available;
    if (_session)
        _session->publish();
    Q_EMIT changed();
}

QCoro::Task<> HostIntake::receiveDictations()
{
    if (!ready() || _dictationsRunning)
        co_return;
    QPointer<HostIntake> self(this);
    _dictationsRunning = true;
    try {
        const QString tokenFile = qEnvironmentVariable("TESSARY_ASR_TOKEN_FILE");
        if (LocalAsr::tokenConfigured() && QFileInfo::exists(tokenFile) && LocalAsr::isLocal(LocalAsr::base())) {
            co_await checkHealth();
            if (!self)
                co_return;
            // Asked again because the health check may have waited long enough for the session to
            // drop.
            if (_dictationAvailable && ready()) {
                const Json answer = co_await _link->call(hostQuery(QStringLiteral("/api/dictations"), _link->deviceId()));
                if (!self)
                    co_return;
                for (const Json &item : jsonList(answer, "items")) {
                    // The id names relay paths and a folder: only a transfer id will do.
                    if (!FileExchange::isTransferId(jsonMember(item, "id")) || !fromTrustedSender(item))
                        continue;
                    const QString id = jsonString(item, "id");
                    // The claim comes before the download. If it fails, the exception ends this
                    // pass, and the remaining dictations wait for the next one.
                    co_await _link->call(QStringLiteral("/api/dictations/") + id + QStringLiteral("/claim"), Json::object());
                    if (!self)
                        co_return;
                    co_await transcribe(item, id);
                    if (!self)
                        co_return;
                    if (!ready())
                        break;
                }
            }
        }
    } catch (const std::exception &) {
        // Before a claim nothing is lost: the next pass asks again.
        if (!self)
            co_return;
    }
    _dictationsRunning = false;
}

QCoro::Task<Json> HostIntake::recognise(QString file)
{
    if (!LocalAsr::tokenConfigured())
        throw Failure(QStringLiteral("Локальное распознавание не настроено в хосте"));
    const QString token = LocalAsr::token();
    const HttpAnswer answer = co_await LocalAsr::transcribe(file, LocalAsr::audioType(file), token, _timing.recognition);
    // Parsed before the status is looked at, because a refusal carries its reason in the body as
    // well.
    const Json body = parseJson(answer.body, QStringLiteral("Ошибка локального распознавания"));
    if (answer.status != 200) {
        const Json detail = jsonMember(body, "detail");
        throw Failure(detail.is_null() ? QStringLiteral("Ошибка локального распознавания") : jsonValueText(detail));
    }
    Json result = Json::object();
    const Json text = jsonMember(body, "text");
    // A missing text becomes an empty string and is still sent as a result, not as a failure.
    result["text"] = toStd(text.is_null() ? QString() : jsonValueText(text));
    co_return result;
}

// One claimed dictation: downloaded into "voice_audio", recognised here, answered, and
// its recording deleted whatever happened.
QCoro::Task<> HostIntake::transcribe(Json item, QString id)
{
    QPointer<HostIntake> self(this);
    // Held apart from the intake, so that the relay can still be answered when the intake has gone
    // but the link has not.
    QPointer<NetworkLink> link = _link;
    setTranscribing(true);
    // Stays empty until this dictation has a folder of its own, so an earlier failure deletes
    // nothing at the end.
    QString folder;
    bool answered = false;
    try {
        const QString audio = co_await privateFolder(QStringLiteral("voice_audio"), QStringLiteral("Папка аудио не должна быть ссылкой"),
                                                     QStringLiteral("Папка аудио вне профиля"));
        if (!self || !link)
            throw Failure(NetworkLink::closedText());
        folder = audio + QLatin1Char('/') + id;
        if (StateFile::isSymlink(folder))
            throw Failure(QStringLiteral("Папка аудио не должна быть ссылкой"));
        StateFile::ensurePrivateDir(folder);
        FileExchange exchange(link);
        const QString file = co_await exchange.fetch(item, folder);
        if (!self || !link)
            throw Failure(NetworkLink::closedText());
        const Json result = co_await recognise(file);
        if (!link)
            throw Failure(NetworkLink::closedText());
        co_await link->call(QStringLiteral("/api/dictations/") + id + QStringLiteral("/result"), result);
        // Set only after the relay took the result; a result that could not be delivered is
        // therefore followed by the refusal below.
        answered = true;
    } catch (const std::exception &) {
    }
    if (!answered && link) {
        Json refusal = Json::object();
        refusal["error"] = toStd(dictationFailedText());
        // A refusal that cannot be sent is dropped, so that the clean-up after it still runs.
        try {
            co_await link->call(QStringLiteral("/api/dictations/") + id + QStringLiteral("/result"), refusal);
        } catch (const std::exception &) {
        }
    }
    // The recording goes whatever happened: it was only here to be recognised.
    if (!folder.isEmpty())
        QDir(folder).removeRecursively();
    if (self)
        setTranscribing(false);
}

} // namespace tessary
