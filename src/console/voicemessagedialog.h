#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QCoroTask>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tessary {

class DesktopRecorder;
class NetworkLink;

// "Сказать на устройство": a voice message of up to 60 seconds recorded on this computer's
// microphone and delivered once to another computer of the network, which plays it when
// it allows voice messages. Start, stop and send never overlap; a delivery is attempted at
// most once per dialog and never repeated by itself. Closing discards the recording.
class VoiceMessageDialog : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(VoiceMessageDialogModel)
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName WRITE setDeviceName NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)
    Q_PROPERTY(bool starting READ starting NOTIFY changed)
    Q_PROPERTY(bool recording READ recording NOTIFY changed)
    Q_PROPERTY(bool hasRecording READ hasRecording NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(int seconds READ seconds NOTIFY changed)
    Q_PROPERTY(QString counterText READ counterText NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString recordLabel READ recordLabel NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)

public:
    static constexpr int secondLimit = 60;

    explicit VoiceMessageDialog(QObject *parent = nullptr);
    ~VoiceMessageDialog() override;

    NetworkLink *link() const { return _link; }
    void setLink(NetworkLink *link);
    QString deviceId() const { return _deviceId; }
    void setDeviceId(const QString &id);
    QString deviceName() const { return _deviceName; }
    void setDeviceName(const QString &name);

    QString title() const;
    static QString explanation();
    bool starting() const { return _starting; }
    bool recording() const { return _recording; }
    bool hasRecording() const { return _file.has_value(); }
    bool sending() const { return _sending; }
    bool sendEnabled() const { return hasRecording() && !_recording && !_sending && !_attempted; }
    int seconds() const { return _seconds; }
    QString counterText() const;
    QString statusText() const { return _status.value_or(QString()); }
    QString recordLabel() const;
    QString sendLabel() const;
    bool shown() const { return _shown; }

    DesktopRecorder *recorder() const { return _recorder; }
    // How often the counter moves; tests make a second shorter.
    void setTickMs(int ms) { _ticker.setInterval(ms); }

    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void send();
    // The dialog goes: the ticker stops and the recorder's capture and files are discarded.
    Q_INVOKABLE void close();

    QCoro::Task<> doStart();
    QCoro::Task<> doStop();
    QCoro::Task<> doSend();

Q_SIGNALS:
    void changed();
    // A delivery succeeded: the dialog closes itself.
    void delivered();

private:
    void tick();
    void setStatus(std::optional<QString> text);

    QPointer<NetworkLink> _link;
    QString _deviceId;
    QString _deviceName;
    DesktopRecorder *_recorder;
    QTimer _ticker;
    bool _shown = true;
    bool _starting = false;
    bool _recording = false;
    bool _captured = false;
    bool _stopping = false;
    bool _sending = false;
    bool _attempted = false;
    std::optional<QString> _file;
    std::optional<QString> _status;
    int _seconds = 0;
};

} // namespace tessary
