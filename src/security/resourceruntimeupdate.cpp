/*
 * Swaps the installed broker executable for the shipped one and undoes the swap when the new one
 * does not prove itself. run() first goes through checks that leave the installation alone, then
 * keeps a backup, stops the service and hands over to replaceAndVerify(); a false from there leads
 * to rollBack(). The shipped bytes, the policy and the credentials hash are captured in members
 * before the service stops, because later steps install or compare them. An unsuitable
 * installation ends the run quietly, while a wrong digest or an unreadable file throws.
 */
#include "security/resourceruntimeupdate.h"

#include "security/brokerunit.h"

#include "common/filepath.h"
#include "common/childprocess.h"
#include "common/crypto.h"
#include "common/failure.h"
#include "common/statefile.h"
#include "security/linuxsecurityingress.h"
#include "security/resourceruntimerollbackfailure.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessary {

namespace {

const QString service = QStringLiteral("velmiran-security.service");

QStringList serviceCommand(const QString &verb)
{
    QStringList arguments;
    arguments << QStringLiteral("--user") << verb << service;
    return arguments;
}

// Mode 700 lets the owner alone read, write and execute the file.
QStringList chmodArguments(const QString &path)
{
    QStringList arguments;
    arguments << QStringLiteral("700") << path;
    return arguments;
}

const QString linkDenied = QStringLiteral("resource_runtime_symlink_denied");
// The broker's program, as shipped, installed or kept as the backup.
constexpr qint64 programLimit = 64 * StateFile::MiB;
// Its policy and keys, the unit file, the journal and a process's command line.
constexpr qint64 stateLimit = 4 * StateFile::MiB;

// Every file read here is read as a state file: never through a link at its name, never
// from a FIFO or a device (which would stall the start), never past its limit.
QByteArray readAll(const QString &path, qint64 maxBytes = stateLimit)
{
    const std::optional<QByteArray> bytes = StateFile::read(path, linkDenied, maxBytes);
    // An absent file becomes a failure here, so callers cannot mistake it for an empty one.
    if (!bytes)
        throw Failure(QString::fromLocal8Bit(std::strerror(ENOENT)) + QStringLiteral(": ") + path);
    return *bytes;
}

QString hashOf(const QString &path, qint64 maxBytes = stateLimit)
{
    return resourceHash(readAll(path, maxBytes));
}

// The path with every link resolved; a path that does not resolve is a failure.
QString resolved(const QString &path)
{
    const std::optional<QString> real = filepath::real(path);
    if (!real)
        throw Failure(QString::fromLocal8Bit(std::strerror(errno)) + QStringLiteral(": ") + path);
    return *real;
}

// Writes the bytes whole and flushed through a sibling, then renames it over `path`.
void copyBytesOver(const QByteArray &bytes, const QString &path)
{
    // The sibling lies in the same directory, so the rename stays within one file system and swaps
    // the name in one step: whoever opens the path finds the old file or the new one, not a
    // half-written mix.
    const QString staging = path + QStringLiteral(".restore");
    StateFile::rewriteInPlace(staging, bytes, QStringLiteral("resource_runtime_symlink_denied"));
    if (std::rename(QFile::encodeName(staging).constData(), QFile::encodeName(path).constData()) != 0)
        throw Failure(QString::fromLocal8Bit(std::strerror(errno)) + QStringLiteral(": ") + path);
}

} // namespace

ResourceRuntimeUpdate::ResourceRuntimeUpdate(QString profileDirectory, ResourceRuntimeSettings settings)
    : _settings(std::move(settings))
    , _profile(QDir(profileDirectory).absolutePath())
{
    // Built from the absolute profile path, since this text is later searched for in the unit's
    // command and in the arguments of the running process.
    _security = LinuxSecurityIngress::directoryFor(_profile);
    _unit = _settings.home + QStringLiteral("/.config/systemd/user/") + service;
    _installed = _settings.home + QStringLiteral("/.local/lib/tessary-security/v1/security-broker");
    _updates = _profile + QStringLiteral("/runtime-updates/resource73");
}

QCoro::Task<> ResourceRuntimeUpdate::run()
{
    // With an empty home the unit path would start at the root, as in "/.config/systemd/user/", so
    // that case ends before a path is looked at.
    if (_settings.home.isEmpty() || !preconditionsHold())
        co_return;
    if (co_await brokerIsCurrent())
        co_return;
    checkShippedCopy();
    if (!(co_await installationIsOriginal()))
        co_return;
    // Taken before the service stops, so that replaceAndVerify() can tell whether the new broker
    // altered the policy or the credentials.
    _policy = readAll(_security + QStringLiteral("/policy.json"));
    _credentialsHash = hashOf(_security + QStringLiteral("/credentials.json"));
    if (!keepBackup())
        co_return;
    writePhase("validated_existing_idle_installation");
    const QStringList stopCommand = serviceCommand(QStringLiteral("stop"));
    // Nothing has been replaced yet at this point, so a failed stop ends the run without a
    // rollback.
    if (co_await program(QStringLiteral("systemctl"), stopCommand) != 0)
        co_return;
    if (co_await replaceAndVerify())
        co_return;
    co_await rollBack();
}

bool ResourceRuntimeUpdate::preconditionsHold()
{
    const QString journal = _profile + QStringLiteral("/node-turn.json");
    if (!StateFile::exists(_unit) || !StateFile::exists(_installed) || !StateFile::exists(_settings.assetPath)
        || !StateFile::exists(journal))
        return false;
    const Json turn = parseJson(readAll(journal));
    const auto pending = turn.is_object() ? turn.find("pending") : turn.end();
    // Only an explicit boolean false counts as idle: {"pending": false} passes, while a missing
    // key, null, 0 or true ends the update.
    return pending != turn.end() && pending->is_boolean() && !pending->get<bool>();
}

QCoro::Task<bool> ResourceRuntimeUpdate::brokerIsCurrent()
{
    // A broker that is down, a call that throws and a reply that is not an object all mean "not
    // current". Both callers, the early check and the health loop, need only a yes or no.
    try {
        Json request = Json::object();
        request["op"] = "status";
        LinuxSecurityIngress ingress(_security);
        const Json reply = co_await ingress.sessionCall(request);
        co_return reply.value("resource_protocol", Json()) == 1;
    } catch (...) {
        co_return false;
    }
}

// The shipped copy is read once: the bytes whose digest is checked here are the bytes
// that are installed later, whatever happens to the file meanwhile.
void ResourceRuntimeUpdate::checkShippedCopy()
{
    _shipped = readAll(_settings.assetPath, programLimit);
    if (resourceHash(_shipped) != _settings.expectedDigest)
        throw Failure(QStringLiteral("resource_runtime_hash_mismatch"));
    // Renaming over a link would replace the link and leave its target as it was, so linked paths
    // are refused before the service is touched.
    QStringList paths;
    paths << _unit << _installed << _settings.assetPath;
    for (const QString &path : paths) {
        if (StateFile::isSymlink(path))
            throw Failure(QStringLiteral("resource_runtime_symlink_denied"));
    }
}

QCoro::Task<bool> ResourceRuntimeUpdate::installationIsOriginal()
{
    if (!QFileInfo::exists(_security + QStringLiteral("/policy.json"))
        || !QFileInfo::exists(_security + QStringLiteral("/credentials.json")))
        co_return false;
    // The appended newline makes the expected text run to the end of its line, so a unit with an
    // extra argument behind it counts as changed.
    if (!QString::fromUtf8(readAll(_unit)).contains(brokerExecStart(_installed, _security) + QLatin1Char('\n')))
        co_return false;
    QStringList verify;
    verify << QStringLiteral("--user") << QStringLiteral("verify") << _unit;
    if (co_await program(QStringLiteral("systemd-analyze"), verify) != 0)
        co_return false;
    const QString loadState = co_await property(QStringLiteral("LoadState"));
    if (loadState != QStringLiteral("loaded"))
        co_return false;
    // This is the file the service manager really loaded. Comparing resolved paths accepts another
    // spelling through a linked folder but rejects a unit of the same name from elsewhere.
    const QString fragment = co_await property(QStringLiteral("FragmentPath"));
    if (fragment.isEmpty() || resolved(fragment) != resolved(_unit))
        co_return false;
    co_return co_await runningServiceMatches();
}

QCoro::Task<bool> ResourceRuntimeUpdate::runningServiceMatches()
{
    const QString execStart = co_await property(QStringLiteral("ExecStart"));
    if (!execStart.contains(_installed) || !execStart.contains(QStringLiteral("--directory ") + _security))
        co_return false;
    bool ok = false;
    const QString mainPid = co_await property(QStringLiteral("MainPID"));
    const qlonglong pid = mainPid.toLongLong(&ok);
    // systemd reports MainPID 0 while no main process runs. There is then no process to inspect,
    // and the matching ExecStart is enough.
    if (!ok || pid < 1)
        co_return true;
    const QString process = QStringLiteral("/proc/") + QString::number(pid);
    // The exe link names the program the process is actually running, which the unit's text alone
    // cannot show.
    if (resolved(process + QStringLiteral("/exe")) != resolved(_installed))
        co_return false;
    // The arguments in cmdline are separated by NUL bytes, so splitting gives a whole-argument
    // match: a longer path that merely begins with the directory does not pass.
    const QList<QByteArray> arguments = readAll(process + QStringLiteral("/cmdline")).split('\0');
    co_return arguments.contains(QFile::encodeName(_security));
}

bool ResourceRuntimeUpdate::keepBackup()
{
    QDir().mkpath(_updates);
    const QString backup = _updates + QStringLiteral("/security-broker.before");
    // An existing backup is never overwritten. After an interrupted run the installed file may
    // already be the new broker, and copying it would destroy the only copy of the old one. When
    // the two differ, the update stops here.
    if (StateFile::exists(backup))
        return hashOf(backup, programLimit) == hashOf(_installed, programLimit);
    StateFile::rewriteInPlace(backup, readAll(_installed, programLimit), linkDenied);
    return true;
}

QCoro::Task<bool> ResourceRuntimeUpdate::replaceAndVerify()
{
    const QString staging = _installed + QStringLiteral(".resource73");
    const QStringList chmodStaging = chmodArguments(staging);
    const QStringList startCommand = serviceCommand(QStringLiteral("start"));
    try {
        StateFile::rewriteInPlace(staging, _shipped, QStringLiteral("resource_runtime_symlink_denied"));
        // The mode is set on the staging file, before the rename, so the installed name does not
        // point at a program that cannot be executed.
        if (co_await program(QStringLiteral("chmod"), chmodStaging) != 0)
            co_return false;
        if (std::rename(QFile::encodeName(staging).constData(), QFile::encodeName(_installed).constData()) != 0)
            co_return false;
        if (co_await program(QStringLiteral("systemctl"), startCommand) != 0)
            co_return false;
        bool healthy = false;
        // With the defaults, 20 attempts of 250 ms give a silent broker 5 seconds of pauses, plus
        // the time the calls themselves take.
        for (int attempt = 0; attempt < _settings.healthAttempts && !healthy; ++attempt) {
            healthy = co_await brokerIsCurrent();
            if (!healthy)
                co_await QCoro::sleepFor(std::chrono::milliseconds(_settings.healthPauseMs));
        }
        // A healthy answer is not enough: the policy and the credentials must hash to the same
        // values as before the swap, or the caller rolls back.
        if (!healthy || resourceHash(readAll(_security + QStringLiteral("/policy.json"))) != resourceHash(_policy)
            || hashOf(_security + QStringLiteral("/credentials.json")) != _credentialsHash)
            co_return false;
        // This write is inside the try, so an update whose phase cannot be recorded is rolled back
        // as well.
        writePhase("verified_same_policy_keys");
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<> ResourceRuntimeUpdate::rollBack()
{
    const QStringList stopCommand = serviceCommand(QStringLiteral("stop"));
    const QStringList startCommand = serviceCommand(QStringLiteral("start"));
    const QStringList chmodInstalled = chmodArguments(_installed);
    try {
        // The new broker may be running by now, so it is told to stop before its file is replaced.
        co_await program(QStringLiteral("systemctl"), stopCommand);
        copyBytesOver(readAll(_updates + QStringLiteral("/security-broker.before"), programLimit), _installed);
        co_await program(QStringLiteral("chmod"), chmodInstalled);
        co_await program(QStringLiteral("systemctl"), startCommand);
        writePhase("rolled_back");
    } catch (const std::exception &error) {
        // The change of type makes start-up record previous_runtime_preserved as false.
        throw ResourceRuntimeRollbackFailure(failureText(error));
    }
}

QCoro::Task<int> ResourceRuntimeUpdate::program(QString name, QStringList arguments)
{
    const ProcessResult result = co_await ChildProcess::run(name, arguments, _settings.programTimeoutMs);
    // A program that did not start or ran out of time yields -1, so callers need only compare the
    // result with 0.
    co_return result.started && !result.timedOut ? result.exitCode : -1;
}

QCoro::Task<QString> ResourceRuntimeUpdate::property(QString name)
{
    QStringList arguments = serviceCommand(QStringLiteral("show"));
    // With --value systemctl prints the bare value, "123" and not "MainPID=123"; trimming removes
    // the line end.
    arguments << QStringLiteral("--property=") + name << QStringLiteral("--value");
    const ProcessResult result = co_await ChildProcess::run(QStringLiteral("systemctl"), arguments,
                                                            _settings.programTimeoutMs);
    // A failed query throws instead of returning an empty text, which a caller could take for a
    // real property value.
    if (!result.started || result.timedOut || result.exitCode != 0)
        throw Failure(QStringLiteral("runtime_service_unavailable"));
    co_return QString::fromUtf8(result.standardOutput).trimmed();
}

void ResourceRuntimeUpdate::writePhase(const char *phase)
{
    Json record = Json::object();
    record["phase"] = phase;
    // Each phase replaces the one before, so the file shows only the last step reached.
    StateFile::replace(_updates + QStringLiteral("/phase.json"), compactJsonBytes(record),
                       QStringLiteral("resource_runtime_symlink_denied"));
}

} // namespace tessary
