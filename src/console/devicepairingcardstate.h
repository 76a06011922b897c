#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>

namespace tessary {

class NetworkLink;

// The device pairing card's state (DevicePairingCard.qml). On a host it asks this
// installation's security broker for a one-time invitation and shows it as a QR code and a
// link to copy; on a console it takes such a link, keeps it as the pending pairing in the
// device vault and drives the link's pairing runtime, whose progress it shows. The card
// never builds or reads the link itself: the broker makes it and the signer checks it.
class DevicePairingCardState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(bool consoleFace READ consoleFace NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString inviteLink READ inviteLink NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool trusted READ trusted NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString introduction READ introduction NOTIFY changed)
    Q_PROPERTY(QString runtimeMessage READ runtimeMessage NOTIFY changed)
public:
    using Action = std::function<QCoro::Task<>()>;

    explicit DevicePairingCardState(QObject *parent = nullptr);
    ~DevicePairingCardState() override;

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    bool consoleFace() const;
    QString message() const { return _message; }
    // The invitation made here last, while it is valid: kept beside the link, so that it
    // outlives this card when its tab is left and opened again.
    QString inviteLink() const;
    bool busy() const { return _busy; }
    bool signedIn() const;
    bool trusted() const;
    QString title() const;
    QString introduction() const;
    QString runtimeMessage() const;

    Q_INVOKABLE void start();
    Q_INVOKABLE void dispose();

    // The card's action runner: ignored while busy; the message line stays until a result
    // or a failure replaces it.
    QCoro::Task<> run(Action action);
    // Host.
    Q_INVOKABLE void makeInvite();
    QCoro::Task<> invite();
    Q_INVOKABLE void copyLink();
    // Console: the pasted link (trimmed by the dialog; blank does nothing), a check of the
    // pairing now, and cancelling it.
    Q_INVOKABLE void receive(const QString &text);
    QCoro::Task<> receiveLink(QString text);
    Q_INVOKABLE void check();
    Q_INVOKABLE void cancel();
    QCoro::Task<> cancelPending();

    static QString inviteLine()
    {
        return QStringLiteral("В Велмиран на телефоне откройте «Настройки → Сканировать код». Код действует 10 минут и "
                              "используется один раз.");
    }
    static QString copiedLine()
    {
        return QStringLiteral("Ссылка скопирована. Передавайте её только своему устройству.");
    }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> acceptLink(QString text);
    QCoro::Task<> resume();
    QCoro::Task<> resumeQuietly();
    void launch(Action action);
    // Shows the kept invitation until it runs out, then takes it and its message away.
    void watchInvite();
    void inviteRanOut();
    void linkChanged();
    void dropInviteLines();

    QPointer<NetworkLink> _link;
    QString _message;
    QTimer *_inviteTimer = nullptr;
    bool _busy = false;
    bool _shown = false;
};

} // namespace tessary
