/*
 * Runs one broker update and turns its outcome into something start-up can go on with. The short
 * overloads fill in the default settings and forward to the full ones. The start-up call awaits
 * the plain call and turns an exception into a small JSON record in the profile instead of letting
 * it escape.
 */
#include "security/resourceruntime.h"

#include "common/json.h"
#include "common/statefile.h"
#include "security/brokerdigest.h"
#include "security/resourceruntimerollbackfailure.h"
#include "security/resourceruntimeupdate.h"

#include <QCoreApplication>
#include <QDir>

namespace tessary {

ResourceRuntimeSettings ResourceRuntimeSettings::defaults()
{
    ResourceRuntimeSettings settings;
    // An unset HOME gives an empty string here, and the update then returns before it touches
    // anything.
    settings.home = qEnvironmentVariable("HOME");
    settings.assetPath = QCoreApplication::applicationDirPath() + QStringLiteral("/data/resource_runtime/security-broker");
    settings.expectedDigest = QString::fromLatin1(builtInBrokerDigest());
    return settings;
}

QCoro::Task<> ensureResourceRuntime(QString profileDirectory, ResourceRuntimeSettings settings)
{
    // The update object lives in this coroutine's frame, so it stays alive while run() is
    // suspended.
    ResourceRuntimeUpdate update(profileDirectory, settings);
    co_await update.run();
}

QCoro::Task<> ensureResourceRuntime(QString profileDirectory)
{
    co_await ensureResourceRuntime(profileDirectory, ResourceRuntimeSettings::defaults());
}

QCoro::Task<> ensureResourceRuntimeAtStartup(QString profileDirectory, ResourceRuntimeSettings settings)
{
    bool failed = false;
    bool preserved = true;
    try {
        co_await ensureResourceRuntime(profileDirectory, settings);
    } catch (const ResourceRuntimeRollbackFailure &) {
        // The previous broker could not be put back, so it must not be reported as kept.
        failed = true;
        preserved = false;
    } catch (...) {
        failed = true;
    }
    // An update that decided to do nothing counts as success too. Success writes no record and
    // leaves one from an earlier start in place.
    if (!failed)
        co_return;
    Json record = Json::object();
    record["state"] = "resource_runtime_not_activated";
    record["previous_runtime_preserved"] = preserved;
    StateFile::replace(QDir(profileDirectory).filePath(QStringLiteral("resource-runtime-startup.json")),
                       compactJsonBytes(record), QStringLiteral("Небезопасный файл запуска службы безопасности"));
}

} // namespace tessary

namespace tessary {

QCoro::Task<> ensureResourceRuntimeAtStartup(QString profileDirectory)
{
    co_await ensureResourceRuntimeAtStartup(profileDirectory, ResourceRuntimeSettings::defaults());
}

} // namespace tessary
