#pragma once

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QCoroTask>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <exception>

namespace tessary {

class VoiceInputService;

// The dictation control's state: press to record, press again to stop and have it
// recognised, again to retry a kept recording, cancel at any time. The recognised text is
// appended to the text field it serves. While recording it asks the service for the
// recorder's state once a second. `token` orders its actions: every begin, finish and
// cancel raises it, and what comes back under an older one changes nothing.
class VoiceInputButton : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("voice/voiceinputservice.h")
    Q_PROPERTY(tessary::VoiceInputService *service READ service WRITE setService NOTIFY changed)
    // The text field that receives the text (its "text" and "cursorPosition").
    Q_PROPERTY(QObject *field READ field WRITE setField NOTIFY changed)
    // Whether a new recording may be started; one under way may always be finished.
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY changed)
    Q_PROPERTY(QString unavailableText READ unavailableText WRITE setUnavailableText NOTIFY changed)
    Q_PROPERTY(bool starting READ starting NOTIFY changed)
    Q_PROPERTY(bool recording READ recording NOTIFY changed)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool recognising READ recognising NOTIFY changed)
    Q_PROPERTY(int seconds READ seconds NOTIFY changed)
    Q_PROPERTY(double meter READ meter NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool mainEnabled READ mainEnabled NOTIFY changed)
    Q_PROPERTY(QString mainIcon READ mainIcon NOTIFY changed)
    // The main button's label (full form) or tooltip (compact form).
    Q_PROPERTY(QString mainText READ mainText NOTIFY changed)
    Q_PROPERTY(bool cancelOffered READ cancelOffered NOTIFY changed)
    Q_PROPERTY(QString cancelText READ cancelText NOTIFY changed)
    Q_PROPERTY(QString recordingLine READ recordingLine NOTIFY changed)

public:
    using Millis = std::chrono::milliseconds;
    struct Timing
    {
        Millis poll{1000};
        Millis cancelWait{10000};
    };

    explicit VoiceInputButton(QObject *parent = nullptr);
    // Leaving the screen ends a recording still under way.
    ~VoiceInputButton() override;

    VoiceInputService *service() const { return _service; }
    void setService(VoiceInputService *service);
    QObject *field() const { return _field; }
    void setField(QObject *field);
    bool enabled() const { return _enabled; }
    void setEnabled(bool enabled);
    bool compact() const { return _compact; }
    void setCompact(bool compact);
    QString unavailableText() const { return _unavailableText; }
    void setUnavailableText(const QString &text);
    void setTiming(Timing timing) { _timing = timing; }

    bool starting() const { return _starting; }
    bool recording() const { return _recording; }
    bool ready() const { return _ready; }
    bool recognising() const { return _recognising; }
    int seconds() const { return _seconds; }
    double meter() const { return _meter; }
    QString error() const { return _error; }
    QString status() const { return _status; }
    quint64 token() const { return _token; }
    bool mainEnabled() const;
    QString mainIcon() const;
    QString mainText() const;
    bool cancelOffered() const;
    QString cancelText() const;
    QString recordingLine() const;

    // The main button: finish while recording or a recording is kept, else begin.
    Q_INVOKABLE void press();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void openSettings();
    // The control leaves the screen: nothing changes it any more, and whatever it began is
    // cancelled without waiting.
    Q_INVOKABLE void dispose();

    QCoro::Task<> begin();
    QCoro::Task<> finish();
    QCoro::Task<> doCancel();
    QCoro::Task<> doOpenSettings();

    // The field's text with trailing white space removed, one space when anything is left,
    // and the recognised text trimmed, without control or bidirectional characters.
    static QString appended(const QString &text, const QString &recognised);
    // What a failure shows: a format failure's own message, else one fixed sentence.
    static QString message(const std::exception_ptr &failure);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> poll(quint64 token);
    bool current(quint64 token) const { return !_disposed && _token == token; }
    void apply(const Json &state);
    void write(const QString &recognised);
    void changedState();

    QPointer<VoiceInputService> _service;
    QPointer<QObject> _field;
    bool _enabled = false;
    bool _compact = true;
    QString _unavailableText;
    Timing _timing;

    bool _starting = false;
    bool _recording = false;
    bool _ready = false;
    bool _recognising = false;
    int _seconds = 0;
    quint64 _token = 0;
    double _meter = 0;
    QString _error;
    QString _status;
    QTimer _ticker;
    quint64 _tickerToken = 0;
    bool _polling = false;
    bool _disposed = false;
};

} // namespace tessary
