#pragma once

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
// when it is installed, else the shipped broker program beside this process; the local
// relay is started beside this process, and its authority is trusted for the rest of the
// process's life. What this process started stops with it (and with its death).
//
// The relay that answers on the port must prove itself with this computer's authority:
// the one of this data directory, or the one of the data directory that started it (it
// leaves a note of its folders in this user's runtime folder, so that a console in
// another data directory finds it). A program of another user on that port is never
// trusted, and every failed request to it says so in Russian. While the program runs,
// the relay is watched: when it ends, it is started again (with the folders it had) and
// `notice` says so.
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
    // How often a relay this process did not start is looked at.
    static inline int watchIntervalMs = 3000;
    // How long a relay this process did not start may stay away before this process starts
    // it itself: its own starter, watching its child, brings it back well within that.
    static inline int takeOverMs = 15000;

    // The note a relay's starter leaves for the port: {"directory", "broker"}; empty when
    // this user has no runtime folder of its own (the note is then neither written nor read).
    static QString notePath(quint16 port);
    // What is said on stderr when the note cannot be left.
    static QString noteSkippedText();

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
    QCoro::Task<bool> launchRelay(QString directory, QString broker);
    QCoro::Task<> watch();
    QProcess *companion(const QString &program, const QStringList &arguments);
    QList<QSslCertificate> authorities(const QString &directory) const;
    void trustRelayAuthority(const QList<QSslCertificate> &authority);
    void relayEnded();
    void noteRestart(bool tell);
    void say(const QString &text);

    QString _dataDirectory;
    QString _programDirectory;
    QUrl _endpoint;
    quint16 _port = 0;
    QPointer<QProcess> _broker;
    QPointer<QProcess> _relay;
    // The folders the relay runs with: this data directory's, or those of the one that
    // started it first.
    QString _relayFolder;
    QString _relayBroker;
    qint64 _relayStarted = 0;   // the start stamp of its note, ms since the epoch
    // What answers on the port: nothing known yet, this computer's relay (watched and
    // started again), a server this process trusts anyway (left alone), or a stranger.
    enum class Holder
    {
        Unknown,
        Ours,
        Trusted,
        Stranger
    };
    QCoro::Task<Holder> identify();
    void markStranger();
    Holder _holder = Holder::Unknown;
    QTimer _watch;
    bool _watching = false;
    bool _stopping = false;
    bool _down = false;
    qint64 _downSince = 0;   // ms since the epoch
    int _failures = 0;
};

} // namespace tessary
