/*
 * Gives an installation a stable alias per relay base and keeps its state map, and off the broker
 * its key seed, in the store under names built from that alias. computeAlias() derives the alias
 * from the profile file, creating profile and seed on first use; alias() caches it and shares one
 * computation per process through AliasJob. publicKey() and sign() use the stored seed, or ask the
 * broker when the store is brokered. state() and save() take no lock themselves, so a
 * read-change-write belongs inside exclusive(), as in endLogin().
 */
#include "security/devicevault.h"

#include "common/crypto.h"
#include "common/exactpattern.h"
#include "common/failure.h"
#include "common/statefile.h"
#include "security/canonicaljson.h"
#include "security/signing.h"

#include <QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QRegularExpression>
#include <memory>

namespace tessary {

// One alias computation shared by every caller that asks for the same profile and base
// at the same time.
class AliasJob : public QObject
{
    Q_OBJECT
public:
    bool done = false;
    QString alias;
    std::exception_ptr error;
    void complete() { done = true; Q_EMIT finished(); }
Q_SIGNALS:
    void finished();
};

namespace {

// Keyed by "directory|base". A finished job stays, so later vaults for the same pair take its
// alias without reading the profile; a failed one is removed by runAliasJob() so that the next
// call tries again.
QHash<QString, std::shared_ptr<AliasJob>> &initializers()
{
    static QHash<QString, std::shared_ptr<AliasJob>> map;
    return map;
}

QString profilePath(const QString &directory)
{
    return QDir(directory).filePath(QStringLiteral("installation-profile.json"));
}

Failure keyUnavailable()
{
    return Failure(QStringLiteral("Ключ устройства недоступен"));
}

// Decodes a seed and insists on exactly 32 bytes, the Ed25519 seed size: 43 base64url characters
// without padding decode to 32, while 42 hold only 31 and are refused.
std::string seedBytes(const QString &seed)
{
    const auto bytes = signing::base64UrlDecode(toStd(seed));
    if (!bytes || bytes->size() != 32)
        throw Failure(QStringLiteral("Защищённый ключ повреждён"));
    return *bytes;
}

} // namespace

DeviceVault::DeviceVault(QString directory, QString base, bool brokered)
    : _directory(QDir(directory).absolutePath())
    , _base(std::move(base))
    , _store(LinuxSecurityIngress::directoryFor(_directory), brokered)
{
}

QCoro::Task<QString> DeviceVault::alias()
{
    if (_alias) {
        // Copied first: GCC 12 moves from the operand of this co_return otherwise.
        const QString cached = *_alias;
        co_return cached;
    }
    const QString key = _directory + QLatin1Char('|') + _base;
    std::shared_ptr<AliasJob> job = initializers().value(key);
    if (!job) {
        job = std::make_shared<AliasJob>();
        // Entered before the first suspension, so a call arriving meanwhile finds this job and
        // waits instead of creating a second profile id or seed.
        initializers().insert(key, job);
        co_await runAliasJob(job, key);
    }
    // The one-second limit rechecks the flag even if the signal was missed; the local shared_ptr
    // keeps the job alive after a failure took it out of the map.
    while (!job->done)
        co_await qCoro(job.get(), &AliasJob::finished, std::chrono::seconds(1));
    if (job->error)
        std::rethrow_exception(job->error);
    const QString computed = job->alias;
    _alias = computed;
    co_return computed;
}

// Catches every exception and stores it, because waiters depend on complete() being reached. A
// failed job leaves the map before they wake, so a retry starts afresh.
QCoro::Task<> DeviceVault::runAliasJob(std::shared_ptr<AliasJob> job, QString key)
{
    try {
        QString computed = co_await computeAlias();
        job->alias = computed;
    } catch (...) {
        job->error = std::current_exception();
        initializers().remove(key);
    }
    job->complete();
}

Json DeviceVault::readProfile()
{
    const QString path = profilePath(_directory);
    const QString message = QStringLiteral("Профиль устройства требует проверки");
    if (StateFile::isSymlink(path) || QFileInfo(path).isDir())
        throw Failure(message);
    const auto bytes = StateFile::read(path, message, 64 * StateFile::KiB);
    if (!bytes) {
        Json profile = Json::object();
        // 24 bytes make 32 base64url characters, the length computeAlias() requires.
        profile["id"] = toStd(deviceRandom(24));
        profile["phase"] = "creating";
        writeProfile(profile);
        return profile;
    }
    return parseJsonObject(*bytes);
}

void DeviceVault::writeProfile(const Json &profile)
{
    // Written whole through a temporary file: a torn profile would lock the vault away.
    // It names the device: owner-only.
    QDir().mkpath(_directory);
    StateFile::replaceOwnerOnly(profilePath(_directory), compactJsonBytes(profile),
                       QStringLiteral("Профиль устройства требует проверки"));
}

QCoro::Task<QString> DeviceVault::computeAlias()
{
    Json profile = readProfile();
    static const QRegularExpression idPattern = exactPattern(QStringLiteral("[A-Za-z0-9_-]{32}"));
    const QString id = jsonString(profile, "id");
    if (!profile.contains("id") || !profile["id"].is_string() || !idPattern.match(id).hasMatch())
        throw Failure(QStringLiteral("Некорректный профиль установки"));
    // Hashing base and id together gives the same installation a different alias for each relay
    // base.
    const QString alias = QStringLiteral("velmiran-device-v1-") + resourceHash((_base + QLatin1Char('|') + id).toUtf8());
    if (!_store.brokered()) {
        const QString seedSlot = alias + QStringLiteral(".seed");
        std::optional<QString> seed = co_await _store.read(seedSlot);
        if (!seed) {
            // Only a profile still in "creating" may get a new seed. In any other phase a missing
            // seed means a lost key, and a new one would silently change the device's identity.
            if (jsonString(profile, "phase") != QStringLiteral("creating"))
                throw Failure(QStringLiteral("Защищённый ключ устройства недоступен. Требуется восстановление владельцем"));
            seed = deviceRandom(32);
            co_await _store.write(seedSlot, *seed);
        }
        seedBytes(*seed);
        // Marked after the seed is stored: a stop in between leaves "creating" with a seed
        // present, and the next run keeps that seed and only finishes this step.
        if (jsonString(profile, "phase") != QStringLiteral("ready")) {
            profile["phase"] = "ready";
            writeProfile(profile);
        }
    }
    co_return alias;
}

QCoro::Task<Json> DeviceVault::state()
{
    const QString current = co_await alias();
    const QString name = current + QStringLiteral(".state");
    const std::optional<QString> text = co_await _store.read(name);
    if (!text)
        co_return Json::object();
    co_return parseJsonObject(text->toUtf8());
}

// Stores the map whole, with no merge, so callers start from what state() returned.
QCoro::Task<> DeviceVault::save(Json map)
{
    const QString current = co_await alias();
    const QString name = current + QStringLiteral(".state");
    co_await _store.write(name, fromStd(compactJson(map)));
}

QCoro::Task<QString> DeviceVault::consoleSeed()
{
    const QString current = co_await alias();
    const QString name = current + QStringLiteral(".seed");
    const std::optional<QString> seed = co_await _store.read(name);
    if (!seed)
        throw keyUnavailable();
    co_return *seed;
}

QCoro::Task<QString> DeviceVault::publicKey()
{
    if (!_store.brokered()) {
        const QString seed = co_await consoleSeed();
        co_return fromStd(signing::base64Encode(signing::publicKeyFromSeed(seedBytes(seed))));
    }
    Json request = Json::object();
    request["op"] = "status";
    const Json status = co_await _store.ingress().sessionCall(request);
    // A missing protocol field reads as null, which is unequal to 1, so an incomplete reply is
    // refused here too.
    if (status.value("remembered_protocol", Json()) != 1 || !status.contains("device_key")
        || !status["device_key"].is_string())
        throw Failure(QStringLiteral("Обновите службу безопасности Linux"));
    co_return fromStd(status["device_key"].get<std::string>());
}

QCoro::Task<Json> DeviceVault::sign(Json map)
{
    if (!_store.brokered()) {
        const QString seed = co_await consoleSeed();
        co_return signing::signObject(seedBytes(seed), map);
    }
    Json request = Json::object();
    request["op"] = "remembered.proof";
    request["remembered"] = map;
    const Json reply = co_await _store.ingress().sessionCall(request);
    if (reply.value("allowed", Json()) != true || !reply.contains("proof") || !reply["proof"].is_object())
        throw Failure(QStringLiteral("Подпись установки не подтверждена"));
    co_return reply["proof"];
}

bool DeviceVault::verifyNow(const Json &signedObject, const QString &publicKey)
{
    return signing::verifyObject(signedObject, toStd(publicKey));
}

QCoro::Task<bool> DeviceVault::verify(Json signedObject, QString publicKey)
{
    co_return verifyNow(signedObject, publicKey);
}

// Runs inside endLogin()'s exclusive turn. A non-null "pending" blocks it; otherwise only
// "session" goes and the rest of the map is saved back.
QCoro::Task<> DeviceVault::forgetSession()
{
    Json current = co_await state();
    if (current.contains("pending") && !current["pending"].is_null())
        throw Failure(QStringLiteral("Сначала проверьте результат обновления входа"));
    current.erase("session");
    co_await save(current);
}

QCoro::Task<> DeviceVault::endLogin()
{
    std::function<QCoro::Task<>()> action = std::bind(&DeviceVault::forgetSession, this);
    co_await exclusive<void>(action);
}

} // namespace tessary

#include "devicevault.moc"
