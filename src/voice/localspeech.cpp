/*
 * Reads a reply aloud with two child processes in turn: an engine that takes the text on standard
 * input and writes a WAV file, then a player for that file. say() ends the previous reply and
 * cleans the text; speak() validates the installation, makes a reply folder, runs both programs
 * through execute() and deletes the folder. stop() raises the generation, and a coroutine holding
 * an older number gives up without reporting an error. The object may be destroyed during a wait,
 * so coroutines keep a QPointer to it. endAllNow() ends everything without the event loop.
 */
#include "voice/localspeech.h"

#include "common/companionprocess.h"
#include "common/failurekinds.h"
#include "common/filepath.h"
#include "common/pinnedfile.h"
#include "common/regularfile.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TESSARY_TTS_VOICE
// A build may define another voice. The name is also a file name: the model is
// "voices/<name>.onnx" under the voice's home and its configuration adds ".json".
#define TESSARY_TTS_VOICE "ru_RU-irina-medium"
#endif
#ifndef TESSARY_TTS_VOICE_DISPLAY
#define TESSARY_TTS_VOICE_DISPLAY "Ирина"
#endif

namespace tessary {

namespace {

// A refusal of the engine program itself: the person must reinstall, so they read why.
class EngineRefused : public Failure
{
public:
    using Failure::Failure;
};

const QString &notInstalledText()
{
    static const QString text = QStringLiteral("Локальный голос ещё не установлен");
    return text;
}

const QString &voiceChangedText()
{
    static const QString text = QStringLiteral("Файлы голоса изменены");
    return text;
}

const QString &runFailedText()
{
    static const QString text = QStringLiteral("Не удалось синтезировать или воспроизвести голос");
    return text;
}

// Whether the file at `path` is exactly the one whose digest the installer recorded.
QCoro::Task<bool> matchesDigest(QString path, Json expected)
{
    // GCC 12 destroys temporaries inside a co_await expression twice: every awaited call
    // of this file is made into a local task first.
    QCoro::Task<bool> checking = PinnedFile::matches(std::move(path), std::move(expected), voiceChangedText());
    co_return co_await std::move(checking);
}

bool isLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

// The pointer is a by-value parameter and so lives in the coroutine's own frame; a stopper called
// after the object has gone does nothing.
QCoro::Task<> stopWhileAlive(QPointer<LocalSpeech> speech)
{
    if (speech)
        co_await speech->stop();
}

QString replaceAll(QString text, const QRegularExpression &pattern, const QString &with)
{
    return text.replace(pattern, with);
}

} // namespace

// The voice's home is a "tts" folder beside the profile, not inside it. It is computed from
// _profile, which must therefore be declared before _home.
LocalSpeech::LocalSpeech(QString profile, QObject *parent)
    : QObject(parent)
    , _profile(std::move(profile))
    , _home(filepath::lexicalParent(filepath::normalisedAbsolute(_profile)) + QStringLiteral("/tts"))
{
    _starter = [](const QString &program, const QStringList &arguments) {
        auto *process = new QProcess;
        // The engine and the player end with the program, even one killed outright.
        CompanionProcess::bind(*process);
        process->start(program, arguments);
        return process;
    };
    // The program may end while a reply is read, its event loop gone: the reply ends
    // then and there, not when (or whether) its owner is destroyed.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &LocalSpeech::endAllNow);
}

LocalSpeech::~LocalSpeech()
{
    endAllNow();
}

// Final: every engine or player of this model killed, every reply folder deleted, without
// waiting for the event loop.
void LocalSpeech::endAllNow()
{
    // State is moved first: a coroutine that resumes because its process ends below must already
    // find itself overtaken.
    _disposed = true;
    ++_generation;
    _process = nullptr;
    // Walks the children rather than _process alone, because a process still starting or one that
    // stop() is still ending is not held there.
    for (QProcess *process : findChildren<QProcess *>(Qt::FindDirectChildrenOnly)) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            // Blocks for up to a second for each process, so that the folders are deleted after
            // their users have ended.
            process->waitForFinished(1000);
        }
    }
    // The list is emptied before the walk, so the loop goes over its own copy.
    for (const QString &folder : std::exchange(_replyFolders, {}))
        QDir(folder).removeRecursively();
}

// Does not ask whether a folder is in use, so it must run before a reply of this profile is read.
// A folder counts only when it was removed completely.
int LocalSpeech::removeLeftovers(const QString &profile)
{
    const QString audio = profile + QStringLiteral("/tts-audio");
    // Never through a link: the folder and each reply folder must be real folders.
    const QFileInfo folder(audio);
    if (folder.isSymLink() || !folder.isDir())
        return 0;
    int removed = 0;
    const QFileInfoList replies = QDir(audio).entryInfoList({QStringLiteral("reply-*")},
                                                            QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &reply : replies) {
        if (!reply.isSymLink() && reply.isDir() && QDir(reply.filePath()).removeRecursively())
            ++removed;
    }
    return removed;
}

const QString &LocalSpeech::failureText()
{
    static const QString text =
        QStringLiteral("Не удалось озвучить ответ. Проверьте установленный локальный голос и вывод звука Linux.");
    return text;
}

const QString &LocalSpeech::engineRefusedText()
{
    static const QString text = QStringLiteral(
        "Программа локального голоса не прошла проверку: она изменена после установки. Переустановите локальный голос.");
    return text;
}

const QString &LocalSpeech::engineNotOwnText()
{
    static const QString text = QStringLiteral(
        "Программа локального голоса не прошла проверку: это должен быть обычный файл (не ссылка) вашей учётной записи, "
        "который не могут менять другие пользователи. Переустановите локальный голос от своего имени.");
    return text;
}

const QString &LocalSpeech::emptyText()
{
    static const QString text = QStringLiteral("В ответе нет обычного текста для озвучивания");
    return text;
}

QString LocalSpeech::voiceName()
{
    return QStringLiteral(TESSARY_TTS_VOICE);
}

QString LocalSpeech::voiceDisplayName()
{
    return QStringLiteral(TESSARY_TTS_VOICE_DISPLAY);
}

QString LocalSpeech::speechText(const QString &reply)
{
    // The shortest match is taken, so prose between two code blocks survives. A fence that is
    // never closed does not match; its text is read and only the backticks go.
    static const QRegularExpression fences(QStringLiteral("```[\\s\\S]*?```"));
    static const QRegularExpression images(QStringLiteral("!\\[[^\\]]*\\]\\([^)]*\\)"));
    static const QRegularExpression links(QStringLiteral("\\[([^\\]]+)\\]\\([^)]*\\)"));
    static const QRegularExpression addresses(QStringLiteral("https?://\\S+"));
    static const QRegularExpression tags(QStringLiteral("<[^>]+>"));
    static const QRegularExpression markup(QStringLiteral("[`*_#>|]"));
    // Leaves out tab, line feed and carriage return, which the white space step turns into single
    // spaces.
    static const QRegularExpression controls(QStringLiteral("[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]"));
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    const QString space(QLatin1Char(' '));
    // The order matters. Code goes first, with any links inside it. Images go before links, or
    // "![схема](адрес)" would match as a link and leave "!схема" to be spoken. Links go before
    // bare addresses, whose pattern would swallow the closing bracket a link needs. Tags go before
    // markup, which removes the ">" they end with.
    QString text = replaceAll(reply, fences, space);
    text = replaceAll(text, images, space);
    text = replaceAll(text, links, QStringLiteral("\\1"));
    text = replaceAll(text, addresses, space);
    text = replaceAll(text, tags, space);
    text = replaceAll(text, markup, space);
    text = replaceAll(text, controls, space);
    text = replaceAll(text, spaces, space).trimmed();
    // The limit applies to the reply alone; the added sentence comes on top of it.
    if (text.size() > textLimit)
        text = text.left(textLimit) + QStringLiteral(". Длинный ответ сокращён для озвучивания.");
    return text;
}

std::function<QCoro::Task<>()> LocalSpeech::stopper()
{
    const QPointer<LocalSpeech> held(this);
    // The lambda is no coroutine itself: it passes the pointer on by value, so nothing depends on
    // the lambda outliving the wait.
    return [held] { return stopWhileAlive(held); };
}

void LocalSpeech::read(const QString &reply)
{
    // Starts the reply without waiting for it; say() takes its own copy of the text.
    say(reply);
}

void LocalSpeech::halt()
{
    stop();
}

void LocalSpeech::notify()
{
    if (!_disposed)
        Q_EMIT changed();
}

void LocalSpeech::dispose()
{
    if (_disposed)
        return;
    // Set before stop(), whose notifications then stay silent. Unlike endAllNow(), this lets a
    // running program have its grace.
    _disposed = true;
    disconnect(this, &LocalSpeech::changed, nullptr, nullptr);
    stop();
}

QCoro::Task<> LocalSpeech::say(QString reply)
{
    QPointer<LocalSpeech> self(this);
    // A task runs at once up to its first wait, so stop() has raised the generation before it is
    // read here. If two calls come close together, the first holds 5 and the second 6; the first
    // resumes, sees 6 and returns. Read after the wait, both would hold 6 and both would speak.
    QCoro::Task<> stopping = stop();
    const qint64 generation = _generation;
    co_await std::move(stopping);
    if (!self || _generation != generation || _disposed)
        co_return;
    const QString text = speechText(reply);
    if (text.isEmpty()) {
        // An empty reply reports its reason without ever counting as speaking.
        _lastError = emptyText();
        notify();
        co_return;
    }
    _speaking = true;
    _lastError.reset();
    notify();
    QCoro::Task<> speaking = speak(text, generation);
    co_await speaking;
}

// Steps 5 to 7 of a reply: check, synthesise, check the audio, play; the reply folder goes
// only once no process of this reply runs any more.
QCoro::Task<> LocalSpeech::speak(QString text, qint64 generation)
{
    QPointer<LocalSpeech> self(this);
    QString folder;
    std::optional<QString> failure;
    try {
        co_await validate();
        if (self && _generation == generation) {
            folder = makeReplyFolder();
            // Listed at once so that endAllNow() can delete the folder if this coroutine never
            // resumes.
            _replyFolders.append(folder);
            const QString wav = folder + QStringLiteral("/speech.wav");
            QStringList arguments;
            arguments << QStringLiteral("--model") << _home + QStringLiteral("/voices/") + voiceName() + QStringLiteral(".onnx")
                      << QStringLiteral("--output_file") << wav;
            const QString engine = _home + QStringLiteral("/venv/bin/piper");
            QCoro::Task<> synthesis = execute(engine, arguments, generation, text, _timing.engineLimit);
            co_await synthesis;
            // execute() also returns normally when the reply was overtaken, so the generation must
            // be checked before the file is expected to exist.
            if (self && _generation == generation) {
                checkAudio(wav);
                notify();
                QStringList playing;
                playing << QStringLiteral("--client-name=VELMIRAN") << QStringLiteral("--volume=48000") << wav;
                const QString program = QString::fromLatin1(player);
                QCoro::Task<> playback = execute(program, playing, generation, std::nullopt, _timing.playerLimit);
                co_await playback;
            }
        }
    } catch (const EngineRefused &refusal) {
        // Only a refused engine shows its own text; other failures, a changed voice file included,
        // are reported with the general one.
        failure = refusal.message();
    } catch (...) {
        failure = failureText();
    }
    // The path is a local copy, so the folder is deleted even when the object has gone; only the
    // list needs the object.
    if (!folder.isEmpty()) {
        QDir(folder).removeRecursively();
        if (self)
            _replyFolders.removeAll(folder);
    }
    // Whoever moved the generation has already reset the speaking state, and a newer reply may
    // have set it again, so an overtaken one must not touch it.
    if (!self || _generation != generation)
        co_return;
    if (failure)
        _lastError = failure;
    _speaking = false;
    notify();
}

QString LocalSpeech::makeReplyFolder() const
{
    const QString audio = _profile + QStringLiteral("/tts-audio");
    const QString unsafe = QStringLiteral("Небезопасная папка аудио");
    // Looked at before mkpath(), which is content with a link that leads to a folder.
    if (isLink(audio))
        throw PlatformFailure(unsafe);
    if (!QDir().mkpath(audio))
        throw PlatformFailure(QStringLiteral("Не удалось создать папку аудио"));
    // Compares the resolved path with the plain one, which also refuses a link higher up in the
    // path.
    const auto resolved = filepath::real(audio);
    if (!resolved || *resolved != filepath::normalisedAbsolute(audio))
        throw PlatformFailure(unsafe);
    // Qt adds a random ending to this prefix, and removeLeftovers() finds folders by the same
    // "reply-".
    QTemporaryDir reply(audio + QStringLiteral("/reply-"));
    if (!reply.isValid())
        throw PlatformFailure(QStringLiteral("Не удалось создать папку аудио"));
    // Otherwise the folder would vanish when this local object is destroyed on return; speak()
    // deletes it instead.
    reply.setAutoRemove(false);
    return reply.path();
}

void LocalSpeech::checkAudio(const QString &path) const
{
    const QFileInfo info(path);
    QFile file(path);
    // 44 bytes is the size of a plain PCM WAVE header, so anything shorter cannot be one. The file
    // is opened only after the link, type and size tests pass.
    if (info.isSymLink() || !info.isFile() || info.size() < 44 || info.size() > audioLimit
        || !file.open(QIODevice::ReadOnly))
        throw FormatFailure(QStringLiteral("Голос не создал корректное аудио"));
    // Bytes 0 to 3 hold "RIFF", 4 to 7 a size that is not examined, and 8 to 11 "WAVE".
    const QByteArray head = file.read(12);
    if (!head.startsWith("RIFF") || head.mid(8, 4) != "WAVE")
        throw FormatFailure(QStringLiteral("Неподдерживаемый формат голоса"));
}

QProcess *LocalSpeech::startProcess(const QString &program, const QStringList &arguments)
{
    QProcess *process = _starter(program, arguments);
    // The parent is what lets endAllNow() find the process. The starter must return a process, not
    // null.
    process->setParent(this);
    return process;
}

// Returns normally on success and also when the reply was overtaken or its owner destroyed; throws
// when the program cannot start, overruns its limit, crashes or exits with a code other than 0.
QCoro::Task<> LocalSpeech::execute(QString program, QStringList arguments, qint64 generation,
                                   std::optional<QString> input, Millis limit)
{
    QPointer<LocalSpeech> self(this);
    QPointer<QProcess> process = startProcess(program, arguments);
    while (process && process->state() == QProcess::Starting)
        co_await qCoro(process.data(), &QProcess::stateChanged, Millis(30000));
    if (!self || !process)
        co_return;
    // Both tests are needed: a quick program may already have finished properly by now, and it is
    // not running either.
    if (process->state() == QProcess::NotRunning && process->error() == QProcess::FailedToStart) {
        process->deleteLater();
        throw PlatformFailure(runFailedText());
    }
    // A stop during the start could not see this process, as _process was not yet set, so it is
    // ended here.
    if (_generation != generation || _disposed) {
        QCoro::Task<> ending = endForCertain(process);
        co_await ending;
        if (process)
            process->deleteLater();
        co_return;
    }
    _process = process;
    // Output is read and dropped so that it does not pile up in the process object's buffer.
    QObject::connect(process.data(), &QProcess::readyReadStandardOutput, process.data(),
                     [raw = process.data()] { raw->readAllStandardOutput(); });
    QObject::connect(process.data(), &QProcess::readyReadStandardError, process.data(),
                     [raw = process.data()] { raw->readAllStandardError(); });
    if (input)
        process->write(input->toUtf8());
    // Tells the engine that the text is complete; data already written is still delivered. The
    // player, which gets no input, has its channel closed straight away.
    process->closeWriteChannel();
    // A program that has already ended will not signal again, and waiting for it would use up the
    // whole limit.
    if (process->state() != QProcess::NotRunning)
        co_await qCoro(process.data(), &QProcess::finished, limit);
    if (!self || !process)
        co_return;
    const bool overran = process->state() != QProcess::NotRunning;
    if (overran) {
        QCoro::Task<> ending = endForCertain(process);
        co_await ending;
    }
    if (!self)
        co_return;
    // A newer reply may have stored its own process here meanwhile, and that one must stay
    // reachable for stop().
    if (_process == process)
        _process = nullptr;
    const bool succeeded = process && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    if (process)
        process->deleteLater();
    // Comes before the throws: a program ended by stop() did not succeed, yet that is no failure
    // to report.
    if (_generation != generation)
        co_return;
    if (overran)
        throw PlatformFailure(QStringLiteral("Локальный голос не ответил вовремя"));
    if (!succeeded)
        throw PlatformFailure(runFailedText());
}

QCoro::Task<> LocalSpeech::endForCertain(QPointer<QProcess> process)
{
    if (!process || process->state() == QProcess::NotRunning)
        co_return;
    // SIGTERM first, then SIGKILL after the grace. The pointer is checked again after the wait
    // because the process object may be deleted during it.
    process->terminate();
    co_await qCoro(process.data(), &QProcess::finished, _timing.grace);
    if (!process || process->state() == QProcess::NotRunning)
        co_return;
    process->kill();
    // SIGKILL cannot be ignored; the wait is only for the loop to reap it.
    co_await qCoro(process.data(), &QProcess::finished, Millis(30000));
}

QCoro::Task<> LocalSpeech::stop()
{
    QPointer<LocalSpeech> self(this);
    // Everything up to the wait below runs within the call itself, which say() relies on. Taking
    // the process out of the member keeps a second stop from ending it again.
    ++_generation;
    QPointer<QProcess> process = _process;
    _process = nullptr;
    const bool wasSpeaking = _speaking;
    _speaking = false;
    // Listeners learn at once that speaking is over, without waiting out the grace; the
    // notification at the end follows when the process has gone.
    if (wasSpeaking)
        notify();
    if (process) {
        QCoro::Task<> ending = endForCertain(process);
        co_await ending;
    }
    if (self)
        notify();
}

// Runs anew for each reply, before either program starts. The voice files are checked before the
// engine, so a changed voice is what gets reported when both are wrong.
QCoro::Task<Json> LocalSpeech::validate()
{
    const QString runtimePath = _home + QStringLiteral("/runtime.json");
    const RegularFileRead read = readRegularFile(QFile::encodeName(runtimePath).toStdString(), runtimeLimit);
    if (read.outcome != RegularFileRead::Outcome::Read)
        throw PlatformFailure(notInstalledText());
    const Json runtime = parseJsonObject(QByteArray::fromStdString(read.bytes));
    if (jsonMember(runtime, "schema") != Json(1))
        throw FormatFailure(QStringLiteral("Нужна проверка локального голоса"));
    const QString voice = _home + QStringLiteral("/voices/") + voiceName() + QStringLiteral(".onnx");
    const QString config = voice + QStringLiteral(".json");
    QCoro::Task<bool> model = matchesDigest(voice, jsonMember(runtime, "model_sha256"));
    if (!co_await model)
        throw PlatformFailure(voiceChangedText());
    QCoro::Task<bool> configuration = matchesDigest(config, jsonMember(runtime, "config_sha256"));
    if (!co_await configuration)
        throw PlatformFailure(voiceChangedText());
    QCoro::Task<> engine = checkEngine(runtime);
    co_await engine;
    co_return runtime;
}

// The engine is code that runs. Where the installer recorded its digest it must be that
// very file, reached without a link, exactly as the tools' interpreters are checked before
// they run. An installer that records only the voice leaves a program nobody vouches for:
// it runs only as the user's own file that no one else can have put there or changed.
QCoro::Task<> LocalSpeech::checkEngine(Json runtime)
{
    const QString engine = _home + QStringLiteral("/venv/bin/piper");
    QFileInfo info(engine);
    // exists() follows links, so a link to nowhere needs the second test; it goes on to the checks
    // below instead of being reported as absent.
    if (!info.exists() && !info.isSymLink())
        throw PlatformFailure(QStringLiteral("Не найден локальный Piper"));
    // Tests for the key, not its value: a recorded digest of null still goes to the comparison and
    // does not fall back to the ownership rule.
    if (!runtime.contains("engine_sha256")) {
        if (!PinnedFile::isUsersOwn(engine, _home))
            throw EngineRefused(engineNotOwnText());
        co_return;
    }
    QCoro::Task<bool> matching = matchesDigest(engine, jsonMember(runtime, "engine_sha256"));
    if (!co_await matching)
        throw EngineRefused(engineRefusedText());
}

} // namespace tessary
