#pragma once

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QCoroTask>
#include <chrono>
#include <map>
#include <optional>

namespace tessary {

class HostSession;
class NetworkLink;

// What a host takes in by itself while its relay session is ready: files that the
// person's other devices sent it (into the profile's "received_files", photos also into
// the photo archive, each confirmed with a receipt), and dictations that a phone or
// another computer wants recognised (claimed, recognised by the speech service on this
// computer, answered with the text or a fixed error). Each runs on its own timer and
// never fails to its caller; what went wrong with files is `fileError`.
class HostIntake : public QObject
{
    Q_OBJECT
public:
    using Millis = std::chrono::milliseconds;
    struct Timing
    {
        Millis files{5000};
        Millis dictations{2000};
        Millis health{30000};          // the speech service is asked at most this often
        Millis recognition{240000};    // a dictation's recognition may take this long
        Millis longestRetry{300000};   // a transfer that keeps failing is tried at least this often
    };

    explicit HostIntake(HostSession *session);

    void setTiming(Timing timing);
    // The session is ready: both timers run and each intake runs once at once.
    void start();
    void stop();

    // One pass of each; single-flight, never failing.
    QCoro::Task<> receiveFiles();
    QCoro::Task<> receiveDictations();

    // "Не удалось принять файл: " and why, until a later pass has nothing left failing.
    QString fileError() const { return _fileError; }
    // The speech service on this computer answered its last health check.
    bool dictationAvailable() const { return _dictationAvailable; }
    // A dictation is being recognised now.
    bool transcribing() const { return _transcribing; }
    // The one sentence a host answers a failed recognition with, and the only one a
    // dictating device shows of a host's error.
    static const QString &dictationFailedText();

Q_SIGNALS:
    void changed();

private:
    struct Retry
    {
        int failures = 0;
        qint64 notBefore = 0;   // steady milliseconds
    };

    bool ready() const;
    bool fromTrustedSender(const Json &item) const;
    QCoro::Task<> receiveFile(Json item);
    QCoro::Task<> transcribe(Json item, QString id);
    QCoro::Task<Json> recognise(QString file);
    QCoro::Task<QString> privateFolder(QString name, QString linkMessage, QString outsideMessage);
    QCoro::Task<> checkHealth();
    bool deferred(const QString &id) const;
    void failed(const QString &id);
    void setTranscribing(bool value);
    void setFileError(const QString &text);
    static qint64 steadyNow();

    QPointer<HostSession> _session;
    QPointer<NetworkLink> _link;
    Timing _timing;
    QTimer _filesTimer;
    QTimer _dictationsTimer;
    bool _filesRunning = false;
    bool _dictationsRunning = false;
    QString _fileError;
    bool _dictationAvailable = false;
    bool _transcribing = false;
    std::optional<qint64> _healthCheckedAt;
    // Transfers that failed, by id: each is tried again later, less and less often, and
    // never holds back the ones after it.
    std::map<QString, Retry> _retries;
};

} // namespace tessary
