#pragma once

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>

namespace tessary {

class DeviceResources;
class NetworkLink;

// The card "Доступ к этому компьютеру": whether voice messages from the network's other
// devices play here and which folders they may browse read only. Changes are made on the
// settings as last read and saved whole, so keys the card does not show survive. Nothing
// can be changed until a read of the stored settings has succeeded: a card that could not
// read them must not save its empty defaults over every granted folder.
class LocalResourceSettings : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(LocalResourceSettingsModel)
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(bool voiceMessages READ voiceMessages NOTIFY changed)
    Q_PROPERTY(QVariantList roots READ roots NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool canChange READ canChange NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
public:
    // Runs the folder dialog; its path is fixed in production ("/usr/bin/zenity").
    explicit LocalResourceSettings(QObject *parent = nullptr);
    // Works on the grants of `resources`' link (a fresh DeviceResources when none is given).
    explicit LocalResourceSettings(DeviceResources *resources, QObject *parent = nullptr);

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    bool voiceMessages() const;
    QVariantList roots() const;
    bool busy() const { return _busy; }
    bool ready() const { return _ready; }
    bool canChange() const { return _ready && !_busy; }
    QString errorText() const { return _errorText; }
    Json settings() const { return _settings; }
    void setDialogProgram(QString program) { _dialogProgram = std::move(program); }

    // First shown: the settings are read.
    Q_INVOKABLE void open();
    Q_INVOKABLE void close();
    Q_INVOKABLE void setVoiceMessages(bool on);
    Q_INVOKABLE void closeRoot(int index);
    Q_INVOKABLE void grantFolder();

    QCoro::Task<> refresh();

Q_SIGNALS:
    void changed();
    // A change (with its following read) has ended.
    void changeEnded();

private:
    using Action = std::function<QCoro::Task<>()>;
    QCoro::Task<> change(Action action);
    QCoro::Task<> save(Json settings);
    QCoro::Task<> chooseAndGrant();
    DeviceResources *resources();

    QPointer<DeviceResources> _resources;
    bool _ownsResources = false;
    Json _settings;
    bool _busy = false;
    bool _ready = false;
    bool _shown = false;
    QString _errorText;
    QString _dialogProgram = QStringLiteral("/usr/bin/zenity");
};

} // namespace tessary
