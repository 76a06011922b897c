#pragma once

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>

namespace tessary {

class NetworkLink;

// The owner recovery card's state (OwnerRecoveryCard.qml), shown while this installation is
// signed in but not trusted: whether the relay lets it rejoin its network as the owner, and
// the recovery itself once the person confirmed it.
class OwnerRecoveryCardState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool eligible READ eligible NOTIFY changed)
    Q_PROPERTY(QString line READ line NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
public:
    explicit OwnerRecoveryCardState(QObject *parent = nullptr);
    ~OwnerRecoveryCardState() override;

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    // The card has content only while the link is signed in and not trusted.
    bool shown() const;
    bool busy() const { return _busy; }
    bool eligible() const;
    QString line() const;
    QString message() const { return _message; }
    std::optional<Json> status() const { return _status; }

    Q_INVOKABLE void start();
    Q_INVOKABLE void dispose();
    // "Проверить восстановление".
    Q_INVOKABLE void check();
    QCoro::Task<> checkStatus();
    // The dialog was answered "Подключить это устройство".
    Q_INVOKABLE void recover();
    QCoro::Task<> runRecovery();

    static QString dialogTitle() { return QStringLiteral("Снова подключить это устройство?"); }
    static QString dialogText();

Q_SIGNALS:
    void changed();

private:
    bool accepted(const Json &answer) const;

    QPointer<NetworkLink> _link;
    std::optional<Json> _status;
    bool _busy = false;
    QString _message;
    bool _open = false;
};

} // namespace tessary
