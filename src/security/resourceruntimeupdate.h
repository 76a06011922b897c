#pragma once

#include "common/json.h"
#include "security/resourceruntime.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace tessary {

// One run of the broker update: the checks that leave a foreign installation alone,
// the replacement of the executable, the health check and the rollback.
class ResourceRuntimeUpdate
{
public:
    ResourceRuntimeUpdate(QString profileDirectory, ResourceRuntimeSettings settings);
    QCoro::Task<> run();

private:
    bool preconditionsHold();
    QCoro::Task<bool> brokerIsCurrent();
    void checkShippedCopy();
    QCoro::Task<bool> installationIsOriginal();
    QCoro::Task<bool> runningServiceMatches();
    bool keepBackup();
    QCoro::Task<bool> replaceAndVerify();
    QCoro::Task<> rollBack();

    QCoro::Task<int> program(QString name, QStringList arguments);
    QCoro::Task<QString> property(QString name);
    void writePhase(const char *phase);

    ResourceRuntimeSettings _settings;
    QString _profile;
    QString _security;
    QString _unit;
    QString _installed;
    QString _updates;
    QByteArray _shipped;
    QByteArray _policy;
    QString _credentialsHash;
};

} // namespace tessary
