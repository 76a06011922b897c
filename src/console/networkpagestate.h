#pragma once

#include "console/actionrunner.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>

namespace tessary {

class NetworkLink;

// The state of the network page (NetworkPage.qml) of one relay link: which layout and
// section it shows, the sign-in and registration form with its checks, the page's one
// action runner and its status line, sign-out and account switch, hosting on and off,
// project roots, and which of the page's blocks are shown. Its runner is the device
// panel's too, which is disabled while the page is busy. The page is made with its link,
// layout and first section and then started once; every other value follows the link.
class NetworkPageState : public ActionRunner
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(bool consoleLayout READ consoleLayout WRITE setConsoleLayout NOTIFY changed)
    Q_PROPERTY(int initialSection READ initialSection WRITE setInitialSection NOTIFY changed)
    // The form's fields and switches.
    Q_PROPERTY(QString userName READ userName WRITE setUserName NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString repeat READ repeat WRITE setRepeat NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName WRITE setDeviceName NOTIFY changed)
    Q_PROPERTY(QString server READ server WRITE setServer NOTIFY changed)
    Q_PROPERTY(bool registering READ registering WRITE setRegistering NOTIFY changed)
    Q_PROPERTY(bool passwordVisible READ passwordVisible WRITE setPasswordVisible NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // Where the page is.
    Q_PROPERTY(int section READ section WRITE setSection NOTIFY changed)
    // The desktop sections whose screens are not given (0, 3 or 5): their tabs are left out
    // and the page shows "Моя сеть" when one of them is asked for.
    Q_PROPERTY(QList<int> absentSections READ absentSections WRITE setAbsentSections NOTIFY changed)
    // What the link says.
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool trusted READ trusted NOTIFY changed)
    Q_PROPERTY(bool controlOnly READ controlOnly NOTIFY changed)
    Q_PROPERTY(QString accountName READ accountName NOTIFY changed)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY changed)
    Q_PROPERTY(QString baseText READ baseText NOTIFY changed)
    Q_PROPERTY(bool hostEnabled READ hostEnabled NOTIFY changed)
    Q_PROPERTY(bool hostConnected READ hostConnected NOTIFY changed)
    Q_PROPERTY(QString linkStatus READ linkStatus NOTIFY changed)
    Q_PROPERTY(bool accountChangeBlocked READ accountChangeBlocked NOTIFY changed)
    Q_PROPERTY(QStringList projectRoots READ projectRoots NOTIFY changed)
    // What the page shows.
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool networkView READ networkView NOTIFY changed)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY changed)
    Q_PROPERTY(QString introduction READ introduction NOTIFY changed)
    Q_PROPERTY(bool showAccountControls READ showAccountControls NOTIFY changed)
    Q_PROPERTY(bool showOwnerRecovery READ showOwnerRecovery NOTIFY changed)
    Q_PROPERTY(bool showMessagingLink READ showMessagingLink NOTIFY changed)
    Q_PROPERTY(bool showPairingCard READ showPairingCard NOTIFY changed)
    Q_PROPERTY(bool showFileExchange READ showFileExchange NOTIFY changed)
    // Why the host's last intake of received files failed, until a later one succeeds.
    Q_PROPERTY(QString fileError READ fileError NOTIFY changed)
    Q_PROPERTY(QString hostLine READ hostLine NOTIFY changed)
    Q_PROPERTY(QString hostToggleLabel READ hostToggleLabel NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QString formError READ formError NOTIFY changed)
    Q_PROPERTY(QString submitLabel READ submitLabel NOTIFY changed)
    Q_PROPERTY(QString userHelp READ userHelp NOTIFY changed)
    Q_PROPERTY(QString passwordHelp READ passwordHelp NOTIFY changed)
    // The desktop page opened on "Моя сеть" while signed out is there to sign in: its form
    // is what the person meets, until they sign in or leave the section.
    Q_PROPERTY(bool signInFirst READ signInFirst NOTIFY changed)
    Q_PROPERTY(QString privacyText READ privacyText CONSTANT)
public:
    explicit NetworkPageState(QObject *parent = nullptr);
    ~NetworkPageState() override;

    static constexpr int kDevicesRefreshMs = 15000;

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    bool consoleLayout() const { return _consoleLayout; }
    void setConsoleLayout(bool value);
    int initialSection() const { return _initialSection; }
    void setInitialSection(int value);

    QString userName() const { return _userName; }
    void setUserName(const QString &value);
    QString password() const { return _password; }
    void setPassword(const QString &value);
    QString repeat() const { return _repeat; }
    void setRepeat(const QString &value);
    QString deviceName() const { return _deviceName; }
    void setDeviceName(const QString &value);
    QString server() const { return _server; }
    void setServer(const QString &value);
    bool registering() const { return _registering; }
    // Choosing sign-in or registration empties the repeated password and the status line.
    void setRegistering(bool value);
    bool passwordVisible() const { return _passwordVisible; }
    void setPasswordVisible(bool value);
    QString error() const { return _error; }
    bool busy() const override { return _busy; }
    int section() const { return _section; }
    void setSection(int value);
    QList<int> absentSections() const { return _absentSections; }
    void setAbsentSections(const QList<int> &sections);

    bool signedIn() const;
    bool trusted() const;
    bool controlOnly() const;
    QString accountName() const;
    QString deviceId() const;
    QString baseText() const;
    bool hostEnabled() const;
    bool hostConnected() const;
    QString linkStatus() const;
    bool accountChangeBlocked() const;
    QStringList projectRoots() const;

    QString title() const;
    bool networkView() const { return _consoleLayout || _section == 1; }
    QString headerTitle() const;
    QString introduction() const;
    bool showAccountControls() const { return _consoleLayout && signedIn() && trusted(); }
    bool showOwnerRecovery() const { return signedIn() && !trusted(); }
    bool showMessagingLink() const { return !controlOnly() || signedIn(); }
    bool showPairingCard() const { return !_consoleLayout || !signedIn(); }
    bool showFileExchange() const { return signedIn() && trusted() && !deviceId().isEmpty(); }
    QString fileError() const;
    QString hostLine() const;
    QString hostToggleLabel() const;
    QString statusLine() const;
    // A refusal while the sign-in form shows: it stands in the form, over the button the
    // person has just pressed, and the status line does not repeat it.
    QString formError() const;
    QString submitLabel() const;
    QString userHelp() const;
    QString passwordHelp() const;
    bool signInFirst() const;

    // Start, when the page is first shown; end.
    Q_INVOKABLE void start();
    Q_INVOKABLE void dispose();

    // The page's one action runner: busy on, status line cleared, the action awaited and
    // its failure shown, busy off. A second action is not refused here: the page's
    // controls are disabled while busy.
    void run(Action action) override;
    QCoro::Task<> runAction(Action action);

    // "Войти" or "Создать аккаунт".
    Q_INVOKABLE void submit();
    QCoro::Task<> submission();
    QCoro::Task<> submitForm();
    // The sign-out and account-switch dialog's texts: {"title", "text", "confirm"}.
    Q_INVOKABLE static QVariantMap leaveDialog(bool switching);
    // The dialog answered yes.
    Q_INVOKABLE void leaveAccount(bool switching);
    QCoro::Task<> leave(bool switching);
    // "Добавить каталог проектов" with the path the dialog answered.
    Q_INVOKABLE void addRoot(const QString &path);
    Q_INVOKABLE void refreshFolders();
    // "Обновить чаты VS Code": this computer's catalogue, asked of its agent again.
    Q_INVOKABLE void refreshVscodeChats();
    Q_INVOKABLE void toggleHost();
    Q_INVOKABLE void refreshDevices();
    // The account button: the account block's section; the page then scrolls it into view.
    Q_INVOKABLE void openNetworkAccount();

    static QString privacyText();

Q_SIGNALS:
    void changed();
    // The account block should come into view once the next frame is drawn.
    void accountRequested();

private:
    void setField(QString &field, const QString &value);
    void setBusy(bool busy);
    int shownSection(int value) const;
    QCoro::Task<> restoreOnce(QPointer<NetworkLink> link);
    void linkChanged();
    QCoro::Task<> refreshDevicesQuietly();

    QPointer<NetworkLink> _link;
    // While the page shows a signed-in link, its device list is read again now and then,
    // so that a device that signed in elsewhere shows up without "Обновить устройства".
    QTimer _devicesTimer;
    QObject *_hostListener = nullptr;
    bool _consoleLayout = false;
    int _initialSection = 1;
    QString _userName;
    QString _password;
    QString _repeat;
    QString _deviceName = QStringLiteral("Мой компьютер");
    QString _server;
    bool _registering = false;
    bool _passwordVisible = false;
    QString _error;
    // The last refusal of the sign-in or registration form, until the next action.
    QString _refusal;
    bool _busy = false;
    int _section = 1;
    QList<int> _absentSections;
    bool _started = false;
    bool _shown = false;
    bool _openedToSignIn = false;
};

} // namespace tessary
