#pragma once

#include "common/json.h"
#include "tools/messaginglocalapi.h"
#include "tools/messagingoutboxmodel.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

// The messaging console "Мессенджеры и разрешения": the person connects their Telegram and
// WhatsApp accounts to the local messaging service, decides what the agent may do with
// them, sends a message or a file by hand and confirms the sends that wait. Everything it
// shows comes from the service; it stores nothing on disk.
//
// Actions run one at a time under the busy flag, which disables the screen's controls. The
// refresh every 3 seconds is quiet: it neither sets the busy flag nor touches the error
// line or the text inputs, so a person typing meanwhile keeps their field and text, and a
// press that arrives during it runs at once (the quiet refresh's answer is then dropped).
class MessagingSettings : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(MessagingSettingsModel)
    Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY folderChanged)
    Q_PROPERTY(QString provider READ provider NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // Beside the error line when the service is not installed: how to install it.
    Q_PROPERTY(QString installHint READ installHint NOTIFY changed)
    // The provider's connection.
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(bool telegramSection READ telegramSection NOTIFY changed)
    Q_PROPERTY(bool whatsappSection READ whatsappSection NOTIFY changed)
    Q_PROPERTY(bool appMissing READ appMissing NOTIFY changed)
    Q_PROPERTY(bool qrRenewable READ qrRenewable NOTIFY changed)
    Q_PROPERTY(QImage qrImage READ qrImage NOTIFY qrChanged)
    Q_PROPERTY(bool hasQr READ hasQr NOTIFY qrChanged)
    // The text inputs.
    Q_PROPERTY(QString apiId READ apiId WRITE setApiId NOTIFY inputsChanged)
    Q_PROPERTY(QString apiHash READ apiHash WRITE setApiHash NOTIFY inputsChanged)
    Q_PROPERTY(QString phone READ phone WRITE setPhone NOTIFY inputsChanged)
    Q_PROPERTY(QString loginCode READ loginCode WRITE setLoginCode NOTIFY inputsChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY inputsChanged)
    Q_PROPERTY(QString recipientQuery READ recipientQuery WRITE setRecipientQuery NOTIFY inputsChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY inputsChanged)
    Q_PROPERTY(QString historyQuery READ historyQuery WRITE setHistoryQuery NOTIFY inputsChanged)
    // The permissions.
    Q_PROPERTY(QVariantMap flags READ flags NOTIFY changed)
    Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY changed)
    Q_PROPERTY(bool unsaved READ unsaved NOTIFY changed)
    Q_PROPERTY(QString recipientLabel READ recipientLabel NOTIFY changed)
    Q_PROPERTY(QVariantList recipients READ recipients NOTIFY recipientsChanged)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
    Q_PROPERTY(bool choosingContact READ choosingContact NOTIFY contactsChanged)
    Q_PROPERTY(QVariantList contactOptions READ contactOptions NOTIFY contactsChanged)
    // The Telegram history.
    Q_PROPERTY(QVariantList history READ history NOTIFY historyChanged)
    Q_PROPERTY(bool canSearchHistory READ canSearchHistory NOTIFY changed)
    Q_PROPERTY(bool canDownload READ canDownload NOTIFY changed)
    Q_PROPERTY(QString downloadNotice READ downloadNotice NOTIFY changed)
    // Sends and the outbox.
    Q_PROPERTY(QString attachmentName READ attachmentName NOTIFY changed)
    Q_PROPERTY(bool hasAttachment READ hasAttachment NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(tessary::MessagingOutboxModel *outbox READ outbox CONSTANT)

public:
    using Action = std::function<QCoro::Task<>()>;

    explicit MessagingSettings(QObject *parent = nullptr);
    ~MessagingSettings() override;

    QString folder() const { return _folder; }
    void setFolder(const QString &folder);
    QString provider() const { return _provider; }
    bool busy() const { return _busy; }
    QString errorText() const { return _errorText; }
    QString installHint() const;

    QString statusLine() const;
    bool telegramSection() const;
    bool whatsappSection() const { return _provider == QLatin1String("whatsapp"); }
    bool appMissing() const;
    bool qrRenewable() const;
    QImage qrImage() const { return _qr; }
    bool hasQr() const { return !_qr.isNull(); }

    QString apiId() const { return _apiId; }
    QString apiHash() const { return _apiHash; }
    QString phone() const { return _phone; }
    QString loginCode() const { return _loginCode; }
    QString password() const { return _password; }
    QString recipientQuery() const { return _recipientQuery; }
    QString message() const { return _message; }
    QString historyQuery() const { return _historyQuery; }
    void setApiId(const QString &text) { setInput(_apiId, text); }
    void setApiHash(const QString &text) { setInput(_apiHash, text); }
    void setPhone(const QString &text) { setInput(_phone, text); }
    void setLoginCode(const QString &text) { setInput(_loginCode, text); }
    void setPassword(const QString &text) { setInput(_password, text); }
    void setRecipientQuery(const QString &text) { setInput(_recipientQuery, text); }
    void setMessage(const QString &text) { setInput(_message, text); }
    void setHistoryQuery(const QString &text) { setInput(_historyQuery, text); }

    QVariantMap flags() const;
    bool hasAccount() const { return !account().empty(); }
    bool unsaved() const { return _unsaved; }
    QString recipientLabel() const;
    QVariantList recipients() const { return _recipientRows; }
    int selectedIndex() const;
    bool choosingContact() const { return _choosingContact; }
    QVariantList contactOptions() const { return _contactOptions; }

    QVariantList history() const { return _historyRows; }
    bool canSearchHistory() const;
    bool canDownload() const;
    QString downloadNotice() const { return _downloadNotice; }

    QString attachmentName() const;
    bool hasAttachment() const { return _attachment.has_value(); }
    bool canSend() const { return !_busy && _selected.has_value(); }
    MessagingOutboxModel *outbox() { return &_outboxCards; }

    // The two views of the status the screen reads.
    Json providerRecord() const;
    Json account() const;
    // The records the screen holds, as the service gave them.
    const Json &status() const { return _status; }
    const Json &outboxItems() const { return _outbox; }
    const Json &recipientRecords() const { return _recipients; }
    const std::optional<Json> &selectedRecipient() const { return _selected; }

    static constexpr std::chrono::milliseconds kRefreshInterval{3000};
    static constexpr std::chrono::milliseconds kStartSettle{1000};
    static constexpr qint64 kLargestAttachment = 25 * 1024 * 1024;
    static constexpr std::chrono::hours kDialogLimit{1};
    static constexpr std::chrono::seconds kGrantLength{7 * 24 * 3600};
    // The sends of the service's outbox that the console keeps and shows, the first ones in
    // its order: enough for any person's review, and a bound on what a service that lists
    // thousands costs the window.
    static constexpr qsizetype kOutboxKept = 500;

    // The screen is shown: a loud refresh, then the quiet one every 3 seconds.
    Q_INVOKABLE void open();
    // The screen is gone: the timer stops, the inputs are released, a running action's
    // result is dropped.
    Q_INVOKABLE void close();

    // Service controls and the provider.
    Q_INVOKABLE void startService();
    Q_INVOKABLE void refreshNow();
    Q_INVOKABLE void selectProvider(const QString &key);
    // Telegram and WhatsApp connection.
    Q_INVOKABLE void connectTelegram();
    Q_INVOKABLE void renewQr();
    Q_INVOKABLE void requestCode();
    Q_INVOKABLE void finishLogin();
    Q_INVOKABLE void connectWhatsapp();
    // Permissions and recipients.
    Q_INVOKABLE void setFlag(const QString &key, bool on);
    Q_INVOKABLE void resolveRecipient();
    Q_INVOKABLE void findContacts();
    // The contact dialog's answer: an index of `contactOptions`, or -1 when it was closed.
    Q_INVOKABLE void answerContact(int index);
    Q_INVOKABLE void removeRecipient(int index);
    Q_INVOKABLE void selectRecipient(int index);
    Q_INVOKABLE void savePermissions();
    Q_INVOKABLE void revoke();
    Q_INVOKABLE void signOut();
    // Telegram history.
    Q_INVOKABLE void chooseHistoryRecipient(int index);
    Q_INVOKABLE void searchHistory();
    Q_INVOKABLE void download(int index);
    // Sends and the outbox.
    Q_INVOKABLE void chooseFile();
    Q_INVOKABLE void dropAttachment();
    Q_INVOKABLE void prepareSend();
    Q_INVOKABLE void confirm(int index);

    // The desktop's file chooser; replaceable where no person is there to choose.
    using FileChooser = std::function<QCoro::Task<std::optional<QString>>()>;
    void setFileChooser(FileChooser chooser) { _chooseFile = std::move(chooser); }

    // The one routine of every action (see the class comment). Dropped when the screen is
    // not shown or an action runs.
    void run(Action action);
    // The quiet refresh of a timer tick; skipped while anything runs.
    void tick();

Q_SIGNALS:
    void folderChanged();
    void changed();
    void inputsChanged();
    void qrChanged();
    void recipientsChanged();
    void contactsChanged();
    void historyChanged();
    // An action or a quiet refresh has ended (for whoever waits on the screen).
    void settled();
    void contactAnswered(int index);

private:
    MessagingLocalApi &api();
    void setInput(QString &input, const QString &text);
    QCoro::Task<> drive(Action action);
    QCoro::Task<> quietRefresh();
    QCoro::Task<> refresh();
    // The status and outbox of one refresh, applied only while `generation` is current.
    QCoro::Task<bool> reload(quint64 generation);
    void applyStatus(Json status);
    void applyOutbox(const Json &answer);
    void loadPermissions();
    void rebuildRecipients();
    void rebuildHistory();
    void rebuildOutbox(qsizetype listed);
    void decodeQr();
    void markUnsaved();
    void addRecipient(const Json &id, const Json &title);
    QString failureMessage(const std::exception_ptr &failure) const;

    // The actions, each run through `run`.
    QCoro::Task<> doStartService();
    QCoro::Task<> doConnectTelegram();
    QCoro::Task<> doRenewQr();
    QCoro::Task<> doRequestCode();
    QCoro::Task<> doFinishLogin();
    QCoro::Task<> doConnectWhatsapp();
    QCoro::Task<> doResolve();
    QCoro::Task<> doFindContacts();
    QCoro::Task<> doSavePermissions();
    QCoro::Task<> doAccountCall(QString prefix);
    QCoro::Task<> doSearchHistory();
    QCoro::Task<> doDownload(Json item);
    QCoro::Task<> doChooseFile();
    QCoro::Task<> doPrepareSend();
    QCoro::Task<> doConfirm(Json itemId);

    QString _folder;
    std::unique_ptr<MessagingLocalApi> _api;
    QString _provider = QStringLiteral("telegram");
    bool _shown = false;
    bool _busy = false;
    bool _quietRunning = false;
    // Bumped by every action: the answer of a quiet refresh that an action overtook
    // changes nothing.
    quint64 _generation = 0;
    QString _errorText;
    Json _status = Json::object();
    Json _outbox = Json::array();
    QImage _qr;
    QString _qrSource;

    // The permission flags, by their keys in the service's records.
    Json _flags = Json::object();
    Json _recipients = Json::array();
    // A recipient's "id" as the service gave it, or none.
    std::optional<Json> _selected;
    bool _unsaved = false;
    bool _choosingContact = false;
    QVariantList _contactOptions;
    Json _history = Json::array();
    Json _historyRecipient;
    QString _downloadNotice;
    std::optional<Json> _attachment;

    QString _apiId;
    QString _apiHash;
    QString _phone;
    QString _loginCode;
    QString _password;
    QString _recipientQuery;
    QString _message;
    QString _historyQuery;

    QVariantList _recipientRows;
    QVariantList _historyRows;
    MessagingOutboxModel _outboxCards;
    QTimer _timer;
    FileChooser _chooseFile;
};

} // namespace tessary
