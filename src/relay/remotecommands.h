#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tessary {

class HostSession;

// Relayed "command", "stop" and "approval" frames: each is admitted by the local security
// broker before anything happens, runs its effect on the controller at most once, and a
// command's progress goes back to the relay as "job_state" frames.
class RemoteCommands : public QObject
{
    Q_OBJECT
public:
    explicit RemoteCommands(HostSession *session);

    // Admits and runs one frame; never fails to its caller.
    void secureEvent(Json frame);
    // The final state of a remote job whose turn has ended (after the debounced publish).
    void finalReport();

    // How the host's last remote jobs ended, newest last: {"job_id", "state", "detail"}. The
    // snapshot carries them, so that an end the relay could not hear when it was sent (its
    // channel was closed) still reaches it.
    const Json &finishedJobs() const { return _finished; }
    static constexpr std::size_t kFinishedKept = 16;

    static QString securityText();
    static QString busyText();
    static QString repeatedText();
    static QString acceptedFileName();

Q_SIGNALS:
    void jobStateSent(const tessary::Json &frame);
    void frameHandled();

private:
    QCoro::Task<> doSecureEvent(Json frame);
    QCoro::Task<> effect(Json frame);
    QCoro::Task<> command(Json frame);
    QCoro::Task<bool> commandSteps(QString jobId, Json frame);
    QCoro::Task<> accountAction(QString jobId, QString action, Json frame);
    QCoro::Task<> task(QString jobId, Json frame);
    QCoro::Task<> stop(Json frame);
    void approval(const Json &frame);
    bool recordAccepted(const QString &jobId);
    void sendState(const QString &jobId, const QString &state, std::optional<QString> detail = std::nullopt);
    void sendFinal(const QString &jobId);
    void publish();

    HostSession *_session;
    QStringList _acceptedOrder;
    QSet<QString> _acceptedJobs;
    Json _finished = Json::array();
};

} // namespace tessary
