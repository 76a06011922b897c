#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>

namespace tessary {

class DesktopVoiceService;
class NetworkLink;
class VoiceInputService;

// "Разрешения этого компьютера": the one place where this computer's grants are changed
// (on a confirmed computer that is no console) and a microphone test whose recognised
// text lands in a field of the page and goes nowhere else. Its dictation service is made
// at first use, with a recorder of its own, over the page's link.
class LocalDeviceAccessPage : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(LocalDeviceAccessPageModel)
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_MOC_INCLUDE("voice/voiceinputservice.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(tessary::VoiceInputService *voice READ voice NOTIFY changed)
    // The grants card belongs on a trusted computer; elsewhere the page explains why not.
    Q_PROPERTY(bool grantsShown READ grantsShown NOTIFY changed)
    Q_PROPERTY(QString settingsError READ settingsError NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString unavailableText READ unavailableText CONSTANT)
public:
    explicit LocalDeviceAccessPage(QObject *parent = nullptr);
    ~LocalDeviceAccessPage() override;

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    VoiceInputService *voice();
    bool grantsShown() const;
    QString settingsError() const { return _settingsError; }
    static QString title() { return QStringLiteral("Разрешения этого компьютера"); }
    static QString unavailableText();

    // Opens the system's sound settings; a failure shows as the page's line.
    Q_INVOKABLE void soundSettings();
    QCoro::Task<> doSoundSettings();
    // The page has closed: a late answer changes nothing.
    Q_INVOKABLE void close() { _closed = true; }

Q_SIGNALS:
    void changed();

private:
    QPointer<NetworkLink> _link;
    DesktopVoiceService *_voice = nullptr;
    QString _settingsError;
    bool _closed = false;
};

} // namespace tessary
