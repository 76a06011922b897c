#pragma once

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <optional>

class QProcess;

namespace tessary {

// Reads replies aloud on this computer: the reply reduced to plain speakable text, the
// locally installed Piper engine and its voice checked against the digests its installer
// recorded, Piper synthesising "speech.wav" into a private reply folder of the profile's
// "tts-audio", and "paplay" playing it. One reply at a time: a new one or a stop ends the
// current one, and a generation counter lets an overtaken reply finish without touching
// what is shown. Never fails to its caller; a failure ends in `lastError`. When the
// application quits, or the player is destroyed, its programs are killed and its reply
// folders deleted then and there.
class LocalSpeech : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the window that reads replies aloud")
    Q_PROPERTY(bool speaking READ speaking NOTIFY changed)
    Q_PROPERTY(QString lastError READ lastError NOTIFY changed)

public:
    using Millis = std::chrono::milliseconds;
    // Starts a child process (the program directly, no shell) and gives it, started or
    // failing to start; the caller owns it. Tests put their own player in place of paplay.
    using Starter = std::function<QProcess *(const QString &program, const QStringList &arguments)>;
    struct Timing
    {
        Millis engineLimit{90000};    // Piper gets this long for one reply
        Millis playerLimit{300000};   // the player gets this long
        Millis grace{2000};           // SIGTERM, then this long before SIGKILL
    };

    static constexpr qint64 runtimeLimit = 8192;
    static constexpr qint64 audioLimit = 32 * 1024 * 1024;
    static constexpr int textLimit = 5000;
    static constexpr const char *player = "/usr/bin/paplay";

    explicit LocalSpeech(QString profile, QObject *parent = nullptr);
    // Anything still running is killed at once and the reply folders go.
    ~LocalSpeech() override;

    // Deletes the reply folders a killed program left in the profile's "tts-audio"; only
    // for the profile's owner, who holds its lock, so that no reply of its own is in use.
    static int removeLeftovers(const QString &profile);

    QString profile() const { return _profile; }
    QString home() const { return _home; }
    bool speaking() const { return _speaking; }
    QString lastError() const { return _lastError.value_or(QString()); }
    std::optional<QString> lastErrorValue() const { return _lastError; }
    qint64 generation() const { return _generation; }
    bool disposed() const { return _disposed; }

    void setStarter(Starter starter) { _starter = std::move(starter); }
    void setTiming(Timing timing) { _timing = timing; }

    // Speaks the reply; completes once it has been played, has failed or was overtaken.
    QCoro::Task<> say(QString reply);
    // Ends the current reply; completes once its process has ended for certain.
    QCoro::Task<> stop();
    // Runs one child process of a reply: its output thrown away, the input written and
    // closed, at most `limit`; a program that overruns is ended for certain before this
    // fails. Returns quietly when the generation moved on meanwhile.
    QCoro::Task<> execute(QString program, QStringList arguments, qint64 generation,
                          std::optional<QString> input = std::nullopt, Millis limit = Millis(90000));
    // The installation checked: "runtime.json", the voice files and the engine against the
    // digests in it, nothing of them a link; an engine without a recorded digest only as
    // the user's own file that nobody else can change. Gives the parsed "runtime.json".
    QCoro::Task<Json> validate();
    // Final: stops without waiting, and no listener hears of it again.
    void dispose();

    // The text to speak: Markdown, code, addresses and markup dropped, cut to 5,000
    // characters with a closing note.
    static QString speechText(const QString &reply);
    // The installed voice, a build setting: its file name and the name the menu shows.
    static QString voiceName();
    static QString voiceDisplayName();

    // A stop of this player for whoever must end reading aloud first (the dictation); it
    // does nothing once the player is gone.
    std::function<QCoro::Task<>()> stopper();

    // What the menus call: start reading or stopping, without waiting.
    Q_INVOKABLE void read(const QString &reply);
    Q_INVOKABLE void halt();

    static const QString &failureText();
    // The engine differs from the digest its installer recorded.
    static const QString &engineRefusedText();
    // No digest recorded, and the engine is not a file only the user could have put there.
    static const QString &engineNotOwnText();
    static const QString &emptyText();

Q_SIGNALS:
    // After every change of `speaking` or `lastError`, and once more before playback.
    void changed();

private:
    QCoro::Task<> speak(QString text, qint64 generation);
    QCoro::Task<> checkEngine(Json runtime);
    QString makeReplyFolder() const;
    void checkAudio(const QString &path) const;
    QProcess *startProcess(const QString &program, const QStringList &arguments);
    // SIGTERM, up to the grace period, then SIGKILL and the wait for its end.
    QCoro::Task<> endForCertain(QPointer<QProcess> process);
    void notify();
    void endAllNow();

    QString _profile;
    QString _home;
    Starter _starter;
    Timing _timing;
    QPointer<QProcess> _process;
    qint64 _generation = 0;
    bool _disposed = false;
    bool _speaking = false;
    std::optional<QString> _lastError;
    // The reply folders of the replies not finished yet.
    QStringList _replyFolders;
};

} // namespace tessary
