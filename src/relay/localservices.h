#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QUrl>

namespace tessary {

// What a program on this computer's own relay needs running: the security broker of the
// data directory and the local relay ("tessary-relay", built beside the executable). Each
// is left alone when it already answers. Otherwise the broker's user service is started
// when it is installed, else the shipped broker program beside this process; the local
// relay is started beside this process, and its authority is trusted for the rest of the
// process's life. What this process started stops with it (and with its death).
class LocalServices : public QObject
{
    Q_OBJECT
public:
    LocalServices(QString dataDirectory, QString programDirectory, QObject *parent = nullptr);
    ~LocalServices() override;

    // True when the relay endpoint is this computer's own relay: "https://127.0.0.1:<port>/tessary/"
    // (the built-in default, or another port named by "TESSARY_RELAY_URL").
    static bool servesEndpoint(const QUrl &endpoint);

    // Brings both up. Never fails: what cannot start is said on standard error, and the
    // screens then show the broker's or the relay's own Russian failure.
    QCoro::Task<> start(QUrl endpoint);
    void stop();

    QString securityDirectory() const;
    QString relayDirectory() const;
    // How long a started service may take to answer.
    static inline int readyTimeoutMs = 15000;

private:
    QCoro::Task<> startBroker();
    QCoro::Task<> startRelay(QUrl endpoint);
    QCoro::Task<bool> brokerAnswers();
    QCoro::Task<bool> waitForBroker(QProcess *child);
    QCoro::Task<bool> relayAnswers(QUrl endpoint);
    QProcess *companion(const QString &program, const QStringList &arguments);
    void trustRelayAuthority();

    QString _dataDirectory;
    QString _programDirectory;
    QPointer<QProcess> _broker;
    QPointer<QProcess> _relay;
};

} // namespace tessary
