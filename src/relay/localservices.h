#pragma once

#include "common/filelease.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QTimer>
#include <QUrl>

namespace tessary {

// What a program on this computer's own relay needs running: the security broker of the
// data directory and the local relay ("tessary-relay", built beside the executable). Each
// is left alone when it already answers. Otherwise the broker's user service is started
// when it is installed, else the shipped broker program beside this process, which stops
// with this process (and with its death).
//
// The relay is shared by every program of this user that uses it (the studio, each
// console, the node): each holds a share of its lease ("users.lock" in the relay's folder)
// while it runs, and the relay, whichever program started it, serves while anybody holds
// the lease and ends by itself once the last has let go, closed or killed. Closing one
// program never takes the relay from the others, and a crash never leaves it running for
// nobody. Only one program starts it at a time ("starting.lock" beside it); what it says
// goes to "relay.log" there.
//
// The relay that answers on the port must prove itself with this computer's authority:
// the one of this data directory, or the one of the data directory that started it (it
// leaves a note of its folders in this user's runtime folder, so that a console in
// another data directory finds it). A program of another user on that port is never
// trusted, and every failed request to it says so in Russian. While the program runs,
// the relay is watched: when it ends, it is started again (with the folders it had) by
// whichever of its programs sees it first, and `notice` says so.
class LocalServices : public QObject
{
    Q_OBJECT
public:
    LocalServices(QString dataDirectory, QString programDirectory, QObject *parent = nullptr);
    ~LocalServices() override;

    // True when the relay endpoint is this computer's own relay: "https://127.0.0.1:<port>/tessary/"
    // (the built-in default, or another port named by "TESSARY_RELAY_URL").
    static bool servesEndpoint(const QUrl &endpoint);

    // Brings both up and starts watching the relay. Never fails: what cannot start is said
    // on standard error, and the screens then show the broker's or the relay's own Russian
    // failure.
    QCoro::Task<> start(QUrl endpoint);
    void stop();

    QString securityDirectory() const;
    QString relayDirectory() const;
    // How long a started service may take to answer.
    static inline int readyTimeoutMs = 15000;
    // How often the relay is looked at.
    static inline int watchIntervalMs = 3000;

    // The note a relay's starter leaves for the port: {"directory", "broker"}; empty when
    // this user has no runtime folder of its own (the note is then neither written nor read).
    static QString notePath(quint16 port);
    // What is said on stderr when the note cannot be left.
    static QString noteSkippedText();

    // In the relay's folder: the lease its programs share, the lock its starter holds and
    // what it said when it last ran.
    static QString leasePath(const QString &relayFolder);
    static QString startLockPath(const QString &relayFolder);
    static QString logPath(const QString &relayFolder);

    // The texts said when the relay ends and when it is back.
    static QString stoppedText();
    static QString restartedText();
    static QString strangerText(quint16 port);

Q_SIGNALS:
    // A change of the relay a person should hear of, in Russian.
    void notice(const QString &text);

private:
    QCoro::Task<> startBroker();
    QCoro::Task<> startRelay();
    QCoro::Task<bool> brokerAnswers();
    QCoro::Task<bool> waitForBroker(QProcess *child);
    QCoro::Task<bool> relayAnswers();
    QCoro::Task<bool> bringUpRelay();
    // Who answers on the port: this computer's relay is taken as ours, anything else is
    // marked a stranger's.
    QCoro::Task<> learnHolder();
    QCoro::Task<bool> launchRelay(QString directory, QString broker);
    QCoro::Task<bool> waitUntilListening(qint64 pid);
    void leaveNote(const QString &directory, const QString &broker);
    void holdLease();
    QCoro::Task<> watch();
    QProcess *companion(const QString &program, const QStringList &arguments);
    QList<QSslCertificate> authorities(const QString &directory) const;
    void trustRelayAuthority(const QList<QSslCertificate> &authority);
    void noteRestart(bool tell);
    void say(const QString &text);

    QString _dataDirectory;
    QString _programDirectory;
    QUrl _endpoint;
    quint16 _port = 0;
    QPointer<QProcess> _broker;
    // This program's share of the relay's lease, held from the start until it stops.
    FileLease _lease;
    // The folders the relay runs with: this data directory's, or those of the one that
    // started it first.
    QString _relayFolder;
    QString _relayBroker;
    qint64 _relayStarted = 0;   // the start stamp of its note, ms since the epoch
    // What answers on the port: nothing known yet, this computer's relay (watched and
    // started again), a server this process trusts anyway (left alone), a stranger, or a
    // server that did not finish a handshake in time (looked at again).
    enum class Holder
    {
        Unknown,
        Ours,
        Trusted,
        Stranger,
        Unanswered
    };
    QCoro::Task<Holder> identify();
    void markStranger();
    void settleOther(Holder holder);
    Holder _holder = Holder::Unknown;
    QTimer _watch;
    bool _watching = false;
    bool _stopping = false;
    bool _down = false;
    int _failures = 0;
};

} // namespace tessary
