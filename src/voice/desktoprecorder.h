#pragma once

#include "common/json.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QCoroTask>
#include <chrono>
#include <memory>
#include <optional>

class QProcess;

namespace tessary {

// This computer's microphone, recorded with the sound server's command-line tools
// ("pactl" finds the source, "parec" captures it as 16 kHz mono 16-bit PCM). The capture
// streams into "capture.pcm" of a private folder of its own ("tessary-voice-…" in the
// temporary directory, mode 700, files 600); stop turns it into "recording.wav" beside it,
// cancel ends everything and deletes the folder. One recording at a time; a new start
// cancels the old one first. No screen of its own: the dictation service and the voice
// message dialog drive it.
//
// No capture outlives its recorder's say: a capture program that ignores SIGTERM is killed
// once the grace has passed, whether a stop, a cancel or a limit ended it, and when the
// application quits every capture ends at once and its folder goes; a program killed
// outright takes its capture programs with it. The folder's name carries the program's
// mark and the recorder holds a lock on the folder while it exists, so that a later start
// of the program can tell the folders a killed program left behind from those of one
// still running.
class DesktopRecorder : public QObject
{
    Q_OBJECT
public:
    using Millis = std::chrono::milliseconds;
    struct SettingsProgram
    {
        QString program;   // an absolute path
        QStringList arguments;
    };
    // The waits of a recording; tests shorten them.
    struct Timing
    {
        Millis limit{300000};        // a recording ends by itself after this
        Millis endWait{3000};        // stop and cancel give the capture program this long to end
        Millis startCheck{100};      // a capture program that has ended by then never worked
        Millis firstSound{10000};    // a silent capture gets this long to deliver sound or end
        Millis settingsWait{250};    // a settings program still up after this has opened
        Millis soundServer{10000};   // "pactl" gets this long to answer
    };

    static constexpr qint64 byteLimit = 9600000;   // 300 seconds
    static constexpr qint64 bytesPerSecond = 32000;
    static constexpr int secondLimit = 300;

    explicit DesktopRecorder(QObject *parent = nullptr);
    // Ends a capture still running at once and deletes its folder.
    ~DesktopRecorder() override;

    // Chooses the microphone and starts capturing; done once capture runs.
    QCoro::Task<> start();
    // Ends capturing and gives "recording.wav"; the recording stays for a second stop.
    QCoro::Task<QString> stop();
    // Ends capturing and deletes the recording; never fails because of a capture program
    // that will not end (it is killed).
    QCoro::Task<> cancel();
    // The progress map: "recording", "ready", "seconds", "level", "input_label",
    // "input_name" and, when not recording, "reason". Never waits.
    Json state() const;
    // Starts the first sound-settings program that is present and stays up.
    QCoro::Task<> openMicrophoneSettings();

    // The desktops' sound-settings programs, each at its absolute path; a test harness may
    // put others in their place for every recorder made afterwards.
    static QList<SettingsProgram> defaultSettingsPrograms();
    // Deletes this user's recording folders in the temporary directory that no running
    // program holds (the program that made them was killed), however recent: a folder is
    // kept while the program its name marks runs or a recorder holds its lock. Gives how
    // many went.
    static int removeLeftovers();
    static void setDefaultSettingsPrograms(QList<SettingsProgram> programs);
    void setSettingsPrograms(QList<SettingsProgram> programs) { _settingsPrograms = std::move(programs); }
    void setTiming(Timing timing) { _timing = timing; }
    // The folder of the recording held, or empty.
    QString folder() const;

    // The 44-byte header of a 16 kHz mono 16-bit PCM WAVE file of `dataBytes` samples.
    static QByteArray wavHeader(quint32 dataBytes);
    // The largest absolute 16-bit little-endian sample of the chunk, 0..32767.
    static qint64 peakLevel(const QByteArray &chunk);

Q_SIGNALS:
    // A capture's reading loop has ended and its file holds everything it took.
    void pumpEnded();
    // A capture has stored sound, or its reading loop has ended.
    void captureMoved();

private:
    struct Capture;

    std::shared_ptr<Capture> takeCapture();
    QCoro::Task<> endCapture(std::shared_ptr<Capture> capture);
    QCoro::Task<bool> endProcess(std::shared_ptr<Capture> capture);
    QCoro::Task<bool> waitForEnd(std::shared_ptr<Capture> capture, Millis limit);
    QCoro::Task<bool> waitForPump(std::shared_ptr<Capture> capture, Millis limit);
    QCoro::Task<> waitForSound(std::shared_ptr<Capture> capture, Millis limit);
    QCoro::Task<> startAttempt(quint64 attempt);
    void checkCurrent(quint64 attempt) const;
    void beginCapture(const std::shared_ptr<Capture> &capture, const QString &source);
    void take(const std::shared_ptr<Capture> &capture, QByteArray chunk);
    void endPump(const std::shared_ptr<Capture> &capture);
    void limitReached();
    void reset();
    void endAllNow();
    void terminate(const std::shared_ptr<Capture> &capture);
    static void closeFile(Capture &capture);
    static void discard(Capture &capture);
    static QString writeWav(const QString &folder);

    std::shared_ptr<Capture> _capture;
    // Captures a cancel is still ending; the destructor ends them at once.
    QList<std::shared_ptr<Capture>> _ending;
    QTimer _limitTimer;
    Timing _timing;
    QList<SettingsProgram> _settingsPrograms;
    qint64 _bytes = 0;
    qint64 _level = 0;
    std::optional<QString> _inputLabel;
    std::optional<QString> _inputName;
    // Raised by every start and cancel: a start that was overtaken gives up.
    quint64 _attempt = 0;
};

} // namespace tessary
