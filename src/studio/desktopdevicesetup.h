#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tessary {

class DesktopActivation;
class NetworkLink;

// The device-setup wizard's page with its three steps: (1) the network account and this
// computer's admission to the device network, (2) what other devices may do here, (3) the
// agent and the AI account (`DesktopActivation`). Which step shows follows from the step
// value and whether the device is ready, read anew on every change of the link.
class DesktopDeviceSetup : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the setup session")
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_MOC_INCLUDE("studio/desktopactivation.h")
    Q_PROPERTY(tessary::NetworkLink *network READ network CONSTANT)
    Q_PROPERTY(tessary::DesktopActivation *activation READ activation CONSTANT)
    Q_PROPERTY(int step READ step NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString reason READ reason NOTIFY changed)
    Q_PROPERTY(bool deviceReady READ deviceReady NOTIFY changed)
    Q_PROPERTY(int page READ page NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool showSignIn READ showSignIn NOTIFY changed)
    Q_PROPERTY(bool showContinue READ showContinue NOTIFY changed)
    Q_PROPERTY(int accountSection READ accountSection CONSTANT)

public:
    using Continue = std::function<QCoro::Task<>()>;
    using Restore = std::function<QCoro::Task<>()>;

    DesktopDeviceSetup(NetworkLink *link, Restore restore, Continue onContinue, QObject *parent = nullptr);
    ~DesktopDeviceSetup() override;

    NetworkLink *network() const;
    DesktopActivation *activation() const { return _activation; }
    int step() const { return _step; }
    bool busy() const { return _busy; }
    QString error() const { return _error; }
    // Page 1, while the device is not ready: why the last sign-in or restore failed, with
    // what to try; empty when nothing failed.
    QString reason() const;
    bool deviceReady() const;
    // 1, 2 or 3: the content shown.
    int page() const;
    QString title() const;
    QString statusIcon() const;
    QString statusText() const;
    bool showSignIn() const { return !deviceReady(); }
    bool showContinue() const { return deviceReady(); }
    // The network page's section that the account page opens at (sign-in and settings).
    static int accountSection() { return 1; }

    // Listens to the link and restores its saved sign-in (not awaited).
    void start();
    void dispose();

    // "Войти или создать аккаунт" and "Аккаунт и подключение устройства": asks the window
    // for the network page; it reports back with `accountPageClosed`.
    Q_INVOKABLE void openAccount();
    Q_INVOKABLE void accountPageClosed();
    // "Продолжить к разрешениям", "Продолжить к AI", "Назад к аккаунту", and page 3's back.
    Q_INVOKABLE void continueToPermissions();
    Q_INVOKABLE void continueToAi();
    Q_INVOKABLE void backToAccount();
    Q_INVOKABLE void backToPermissions();

    // Page 3's finishing operation, the activation's `onDone`.
    QCoro::Task<> finish();

    // The link is signed in, its device trusted and its host session connected.
    static bool ready(const NetworkLink *link);
    static QString notReadyText();
    static QString restoreFailedText();

Q_SIGNALS:
    void changed();
    void accountPageRequested(int section);

private:
    QCoro::Task<> restoreLink(Restore restore);
    void setStep(int step);
    void refresh();

    QPointer<NetworkLink> _link;
    Restore _restore;
    Continue _onContinue;
    DesktopActivation *_activation;
    int _step = 0;
    bool _busy = false;
    bool _started = false;
    bool _disposed = false;
    QString _error;
    QString _restoreFailure;
};

} // namespace tessary
