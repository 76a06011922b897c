#pragma once

#include <QCoroTask>
#include <QString>

namespace tessary {

// Where the broker update looks and how patiently it checks the new broker.
struct ResourceRuntimeSettings
{
    QString home;            // the user's home folder; empty means: nothing to update
    QString assetPath;       // the shipped broker copy
    QString expectedDigest;  // lowercase hex SHA-256 the shipped copy must have
    int healthAttempts = 20;
    int healthPauseMs = 250;
    int programTimeoutMs = 30000;

    // HOME, "data/resource_runtime/security-broker" beside the executable, the built-in digest.
    static ResourceRuntimeSettings defaults();
};

// The rollback of a failed broker update failed itself: the previous broker may be gone.
class ResourceRuntimeRollbackFailure;

// Brings the installed security broker up to date from the shipped copy, when the
// installation is exactly as the installer left it and the profile has no pending task.
QCoro::Task<> ensureResourceRuntime(QString profileDirectory, ResourceRuntimeSettings settings);
QCoro::Task<> ensureResourceRuntime(QString profileDirectory);

// Start-up's call: a failure is recorded in "resource-runtime-startup.json" and swallowed;
// only a failure to write that record is passed on.
QCoro::Task<> ensureResourceRuntimeAtStartup(QString profileDirectory, ResourceRuntimeSettings settings);
QCoro::Task<> ensureResourceRuntimeAtStartup(QString profileDirectory);

} // namespace tessary
