#include "voice/desktoprecorder.h"

#include "common/childprocess.h"
#include "common/companionprocess.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/processmark.h"
#include "voice/linuxmicrophone.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>
#include <QCoroSignal>
#include <QCoroTimer>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

// One capture: the running "parec", the private folder and the open "capture.pcm".
struct DesktopRecorder::Capture
{
    QPointer<QProcess> process;
    QString folder;
    int lock = -1;             // the folder, held locked while this capture has it
    int file = -1;
    bool pumping = false;      // the reading loop runs
    bool writeFailed = false;  // a chunk could not be stored
    bool heard = false;        // a chunk has been stored
};

namespace {

const QString kNoMicrophone = QStringLiteral("Микрофон недоступен: проверьте PulseAudio/PipeWire и parec.");
const QString kFinished = QStringLiteral("Запись завершена. Можно распознать.");
const QString kCancelled = QStringLiteral("Запись отменена");
const QString kNotStored = QStringLiteral("Не удалось сохранить запись на диск");

QString captureFile(const QString &folder)
{
    return folder + QStringLiteral("/capture.pcm");
}

// Writes all of `bytes`, resuming after interruptions; false on any other failure.
bool writeAll(int fd, const char *bytes, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t count = ::write(fd, bytes + done, size_t(size - done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += count;
    }
    return true;
}

const QString kNoFolder = QStringLiteral("Не удалось создать папку записи");
const QString kFolderPrefix = QStringLiteral("tessary-voice-");

// A private folder of this recording: mkdtemp makes it mode 700 under a name no one
// else can have taken. The name carries this program's mark from the moment the folder
// exists, so that a start of another program never takes it for a killed one's before its
// lock is taken.
QString makeFolder()
{
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + kFolderPrefix + ProcessMark::self()
                                           + QStringLiteral("-XXXXXX"));
    if (!::mkdtemp(pattern.data()))
        throw Failure(kNoFolder);
    return QFile::decodeName(pattern);
}

// The folder opened and locked: the lock lasts as long as this process keeps the
// descriptor, and no longer, however the process ends.
int lockFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

DesktopRecorder::DesktopRecorder(QObject *parent)
    : QObject(parent)
    , _settingsPrograms(defaultSettingsPrograms())
{
    _limitTimer.setSingleShot(true);
    connect(&_limitTimer, &QTimer::timeout, this, &DesktopRecorder::limitReached);
    // The program may end with a recording held, its event loop gone: the capture ends
    // then and there, not when (or whether) its owner is destroyed.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &DesktopRecorder::endAllNow);
}

DesktopRecorder::~DesktopRecorder()
{
    endAllNow();
}

// Kills every capture held or still being ended and deletes its folder, without waiting
// for the event loop.
void DesktopRecorder::endAllNow()
{
    QList<std::shared_ptr<Capture>> captures = std::exchange(_ending, {});
    if (std::shared_ptr<Capture> held = takeCapture())
        captures.append(held);
    for (const std::shared_ptr<Capture> &capture : captures) {
        if (capture->process) {
            capture->process->disconnect(this);
            capture->process->kill();
            capture->process->waitForFinished(1000);
        }
        discard(*capture);
    }
}

namespace {

// The program that made the folder still runs: its mark, between the prefix and mkdtemp's
// "-" and six characters, names a live process. Folders of older names carry no mark.
bool ownerRuns(const QString &name)
{
    const QString rest = name.mid(kFolderPrefix.size());
    return rest.size() > 7 && ProcessMark::isAlive(rest.chopped(7));
}

} // namespace

int DesktopRecorder::removeLeftovers()
{
    const QString temporary = QDir::tempPath();
    const QStringList names = QDir(temporary).entryList({kFolderPrefix + QLatin1Char('*')},
                                                        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    int removed = 0;
    for (const QString &name : names) {
        if (ownerRuns(name))
            continue;
        const QString path = temporary + QLatin1Char('/') + name;
        // Never through a link, never another user's, never one a recorder holds.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat info {};
        const bool leftover = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
                              && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (leftover && QDir(path).removeRecursively())
            ++removed;
        ::close(fd);
    }
    return removed;
}

namespace {

std::optional<QList<DesktopRecorder::SettingsProgram>> &settingsOverride()
{
    static std::optional<QList<DesktopRecorder::SettingsProgram>> programs;
    return programs;
}

} // namespace

QList<DesktopRecorder::SettingsProgram> DesktopRecorder::defaultSettingsPrograms()
{
    if (settingsOverride())
        return *settingsOverride();
    return {{QStringLiteral("/usr/bin/gnome-control-center"), {QStringLiteral("sound")}},
            {QStringLiteral("/usr/bin/pavucontrol"), {QStringLiteral("--tab=4")}},
            {QStringLiteral("/usr/bin/xfce4-mixer"), {}}};
}

void DesktopRecorder::setDefaultSettingsPrograms(QList<SettingsProgram> programs)
{
    settingsOverride() = std::move(programs);
}

QString DesktopRecorder::folder() const
{
    return _capture ? _capture->folder : QString();
}

QByteArray DesktopRecorder::wavHeader(quint32 dataBytes)
{
    QByteArray header(44, '\0');
    char *at = header.data();
    const auto text = [&at](const char *four, int offset) { std::copy(four, four + 4, at + offset); };
    text("RIFF", 0);
    qToLittleEndian<quint32>(dataBytes + 36, at + 4);
    text("WAVE", 8);
    text("fmt ", 12);
    qToLittleEndian<quint32>(16, at + 16);
    qToLittleEndian<quint16>(1, at + 20);       // PCM
    qToLittleEndian<quint16>(1, at + 22);       // one channel
    qToLittleEndian<quint32>(16000, at + 24);   // samples a second
    qToLittleEndian<quint32>(32000, at + 28);   // bytes a second
    qToLittleEndian<quint16>(2, at + 32);       // bytes a sample frame
    qToLittleEndian<quint16>(16, at + 34);      // bits a sample
    text("data", 36);
    qToLittleEndian<quint32>(dataBytes, at + 40);
    return header;
}

qint64 DesktopRecorder::peakLevel(const QByteArray &chunk)
{
    qint64 peak = 0;
    const auto *bytes = reinterpret_cast<const uchar *>(chunk.constData());
    for (qsizetype index = 0; index + 1 < chunk.size(); index += 2) {
        const qint64 sample = qFromLittleEndian<qint16>(bytes + index);
        peak = std::max(peak, sample < 0 ? -sample : sample);
    }
    return std::min<qint64>(peak, 32767);
}

Json DesktopRecorder::state() const
{
    const bool recording = _capture && _capture->process && _capture->process->state() != QProcess::NotRunning;
    const auto optional = [](const std::optional<QString> &value) { return value ? Json(toStd(*value)) : Json(nullptr); };
    Json state = Json::object();
    state["recording"] = recording;
    state["ready"] = !recording && _bytes > 0;
    state["seconds"] = std::clamp<qint64>(_bytes / bytesPerSecond, 0, secondLimit);
    state["level"] = std::clamp<qint64>(_level, 0, 32767);
    state["input_label"] = optional(_inputLabel);
    state["input_name"] = optional(_inputName);
    if (!recording)
        state["reason"] = toStd(_bytes > 0 ? kFinished : kNoMicrophone);
    return state;
}

void DesktopRecorder::checkCurrent(quint64 attempt) const
{
    if (attempt != _attempt)
        throw StateFailure(kCancelled);
}

QCoro::Task<> DesktopRecorder::start()
{
    QPointer<DesktopRecorder> self(this);
    // The earlier recording ends first; a cancel that comes while it ends cancels this
    // start as well.
    std::shared_ptr<Capture> previous = takeCapture();
    const quint64 attempt = _attempt;
    if (previous) {
        co_await endCapture(std::move(previous));
        if (!self)
            throw StateFailure(kCancelled);
    }
    checkCurrent(attempt);
    co_await startAttempt(attempt);
}

QCoro::Task<> DesktopRecorder::startAttempt(quint64 attempt)
{
    QPointer<DesktopRecorder> self(this);
    const int serverLimit = int(_timing.soundServer.count());
    const QString pactl = QStringLiteral("pactl");
    const QStringList listArguments = {QStringLiteral("--format=json"), QStringLiteral("list"), QStringLiteral("sources")};
    const QStringList defaultArguments = {QStringLiteral("get-default-source")};
    const ProcessResult listed = co_await ChildProcess::run(pactl, listArguments, serverLimit);
    if (!self)
        throw StateFailure(kCancelled);
    checkCurrent(attempt);
    if (!listed.started || listed.timedOut || listed.exitCode != 0)
        throw FormatFailure(QStringLiteral("Звуковая служба не ответила. Проверьте настройки микрофона."));
    const ProcessResult fallback = co_await ChildProcess::run(pactl, defaultArguments, serverLimit);
    if (!self)
        throw StateFailure(kCancelled);
    checkCurrent(attempt);
    const QString unreadable = QStringLiteral("Звуковая служба прислала непонятный список микрофонов");
    const Json sources = parseJson(listed.standardOutput, unreadable);
    if (!sources.is_array() || std::any_of(sources.begin(), sources.end(), [](const Json &s) { return !s.is_object(); }))
        throw Failure(unreadable);
    const Json source = selectLinuxMicrophone(sources, QString::fromUtf8(fallback.standardOutput).trimmed());
    const QString name = jsonString(source, "name");
    const QString description = jsonString(source, "description");
    _inputLabel = jsonIsString(source, "description") ? description : name;
    _inputName = name;

    // From here on a failure first ends what this start began.
    auto capture = std::make_shared<Capture>();
    _capture = capture;
    std::exception_ptr failure;
    try {
        beginCapture(capture, name);
        _limitTimer.start(_timing.limit);
        co_await QCoro::sleepFor(_timing.startCheck);
        if (!self)
            throw StateFailure(kCancelled);
        // A busy computer may not have run the capture program at all by now: it has its
        // chance to fail, or to prove itself with sound, before the start counts.
        co_await waitForSound(capture, _timing.firstSound);
        if (!self)
            throw StateFailure(kCancelled);
        // A cancel that came meanwhile has taken the capture and ends it itself.
        checkCurrent(attempt);
        if (!capture->process || capture->process->state() == QProcess::NotRunning)
            throw FormatFailure(
                QStringLiteral("Не удалось включить микрофон. Проверьте его подключение и настройки звука."));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (self && _capture == capture)
        co_await cancel();
    std::rethrow_exception(failure);
}

void DesktopRecorder::beginCapture(const std::shared_ptr<Capture> &capture, const QString &source)
{
    capture->folder = makeFolder();
    capture->lock = lockFolder(capture->folder);
    if (capture->lock < 0)
        throw Failure(kNoFolder);
    capture->file = ::open(QFile::encodeName(captureFile(capture->folder)).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (capture->file < 0)
        throw Failure(kNotStored);
    auto *process = new QProcess(this);
    capture->process = process;
    CompanionProcess::bind(*process);
    process->setStandardErrorFile(QProcess::nullDevice());
    const std::weak_ptr<Capture> held(capture);
    connect(process, &QProcess::readyReadStandardOutput, this, [this, held] {
        if (const auto capture = held.lock(); capture && capture->process)
            take(capture, capture->process->readAllStandardOutput());
    });
    connect(process, &QProcess::finished, this, [this, held] {
        if (const auto capture = held.lock()) {
            if (capture->process)
                take(capture, capture->process->readAllStandardOutput());
            endPump(capture);
        }
    });
    connect(process, &QProcess::errorOccurred, this, [this, held](QProcess::ProcessError error) {
        if (const auto capture = held.lock(); capture && error == QProcess::FailedToStart)
            endPump(capture);
    });
    capture->pumping = true;
    process->start(QStringLiteral("parec"),
                   {QStringLiteral("--device=") + source, QStringLiteral("--latency-msec=100"), QStringLiteral("--raw"),
                    QStringLiteral("--rate=16000"), QStringLiteral("--channels=1"), QStringLiteral("--format=s16le")},
                   QIODevice::ReadOnly);
}

// One chunk of the reading loop: cut to what the limit leaves, counted, measured and
// appended; the limit ends the capture.
void DesktopRecorder::take(const std::shared_ptr<Capture> &capture, QByteArray chunk)
{
    if (!capture->pumping || chunk.isEmpty())
        return;
    const bool current = _capture == capture;
    const qint64 taken = current ? _bytes : 0;
    const qint64 remaining = byteLimit - taken;
    if (remaining <= 0) {
        terminate(capture);
        endPump(capture);
        return;
    }
    if (chunk.size() > remaining)
        chunk.truncate(remaining);
    if (current) {
        _bytes += chunk.size();
        _level = peakLevel(chunk);
    }
    if (!writeAll(capture->file, chunk.constData(), chunk.size())) {
        capture->writeFailed = true;
        terminate(capture);
        endPump(capture);
        return;
    }
    capture->heard = true;
    if (current && _bytes >= byteLimit) {
        terminate(capture);
        endPump(capture);
    }
    Q_EMIT captureMoved();
}

void DesktopRecorder::endPump(const std::shared_ptr<Capture> &capture)
{
    if (!capture->pumping)
        return;
    // Every chunk went to the file with a write of its own: nothing waits in a buffer.
    capture->pumping = false;
    Q_EMIT pumpEnded();
    Q_EMIT captureMoved();
}

// SIGTERM, and SIGKILL once the grace has passed: a limit ends the capture for certain.
void DesktopRecorder::terminate(const std::shared_ptr<Capture> &capture)
{
    QProcess *process = capture->process;
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    QTimer::singleShot(_timing.endWait, process, [process] {
        if (process->state() != QProcess::NotRunning)
            process->kill();
    });
}

void DesktopRecorder::limitReached()
{
    if (_capture)
        terminate(_capture);
}

QCoro::Task<bool> DesktopRecorder::waitForEnd(std::shared_ptr<Capture> capture, Millis limit)
{
    const QPointer<QProcess> process = capture->process;
    if (!process || process->state() == QProcess::NotRunning)
        co_return true;
    co_await qCoro(process.data(), &QProcess::finished, limit);
    co_return !process || process->state() == QProcess::NotRunning;
}

QCoro::Task<bool> DesktopRecorder::waitForPump(std::shared_ptr<Capture> capture, Millis limit)
{
    QPointer<DesktopRecorder> self(this);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (capture->pumping) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            co_return false;
        co_await qCoro(this, &DesktopRecorder::pumpEnded, left);
        if (!self)
            co_return false;
    }
    co_return true;
}

// Until the capture has stored sound or ended, or `limit` passes; a capture still silent
// then is taken as running.
QCoro::Task<> DesktopRecorder::waitForSound(std::shared_ptr<Capture> capture, Millis limit)
{
    QPointer<DesktopRecorder> self(this);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (capture->pumping && !capture->heard) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            co_return;
        co_await qCoro(this, &DesktopRecorder::captureMoved, left);
        if (!self)
            co_return;
    }
}

QCoro::Task<QString> DesktopRecorder::stop()
{
    QPointer<DesktopRecorder> self(this);
    const std::shared_ptr<Capture> capture = _capture;
    if (!capture)
        throw FormatFailure(QStringLiteral("Запись не начата"));
    if (capture->process && capture->process->state() != QProcess::NotRunning) {
        const bool ended = co_await endProcess(capture);
        if (!self)
            throw StateFailure(kCancelled);
        // Not even SIGKILL ended it (the system holds it): the recording stays as it was,
        // its limit armed, and the one who asked may cancel.
        if (!ended)
            throw Failure(QStringLiteral("Микрофон не остановился вовремя"));
    }
    _limitTimer.stop();
    co_await waitForPump(capture, _timing.endWait);
    if (!self || _capture != capture)
        throw StateFailure(kCancelled);
    closeFile(*capture);
    if (capture->process) {
        capture->process->deleteLater();
        capture->process = nullptr;
    }
    if (capture->writeFailed)
        throw Failure(kNotStored);
    if (_bytes < 2)
        throw FormatFailure(QStringLiteral("Не удалось записать звук. Проверьте микрофон."));
    co_return writeWav(capture->folder);
}

// "recording.wav" from "capture.pcm", streamed, replacing an earlier one.
QString DesktopRecorder::writeWav(const QString &folder)
{
    const QString target = folder + QStringLiteral("/recording.wav");
    const int source = ::open(QFile::encodeName(captureFile(folder)).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0)
        throw Failure(kNotStored);
    const int sink = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sink < 0) {
        ::close(source);
        throw Failure(kNotStored);
    }
    const off_t length = ::lseek(source, 0, SEEK_END);
    const qint64 samples = std::clamp<qint64>(qint64(length), 0, byteLimit) & ~qint64(1);
    bool written = length >= 0 && ::lseek(source, 0, SEEK_SET) == 0;
    const QByteArray header = wavHeader(quint32(samples));
    written = written && writeAll(sink, header.constData(), header.size());
    QByteArray buffer(65536, Qt::Uninitialized);
    qint64 left = samples;
    while (written && left > 0) {
        const ssize_t count = ::read(source, buffer.data(), size_t(std::min<qint64>(left, buffer.size())));
        if (count < 0 && errno == EINTR)
            continue;
        written = count > 0 && writeAll(sink, buffer.constData(), count);
        left -= count;
    }
    ::close(source);
    if (::close(sink) != 0 || !written)
        throw Failure(kNotStored);
    return target;
}

QCoro::Task<> DesktopRecorder::cancel()
{
    if (std::shared_ptr<Capture> capture = takeCapture())
        co_await endCapture(std::move(capture));
}

// The recording let go of at once: a start still under way gives up, the limit is off.
std::shared_ptr<DesktopRecorder::Capture> DesktopRecorder::takeCapture()
{
    ++_attempt;
    _limitTimer.stop();
    reset();
    return std::exchange(_capture, nullptr);
}

void DesktopRecorder::reset()
{
    _bytes = 0;
    _level = 0;
    _inputLabel.reset();
    _inputName.reset();
}

// Ends a capture taken from the recorder: the capture program ended for certain, the wait
// for its reading loop, then the folder goes.
QCoro::Task<> DesktopRecorder::endCapture(std::shared_ptr<Capture> capture)
{
    QPointer<DesktopRecorder> self(this);
    _ending.append(capture);
    const bool ended = co_await endProcess(capture);
    if (!self)
        co_return;
    if (ended)
        co_await waitForPump(capture, _timing.endWait);
    if (!self)
        co_return;
    _ending.removeAll(capture);
    discard(*capture);
}

// SIGTERM, up to the grace for it to end, then SIGKILL and the same wait: the microphone
// never stays on because its program ignores SIGTERM. False only when even SIGKILL did not
// end it in time.
QCoro::Task<bool> DesktopRecorder::endProcess(std::shared_ptr<Capture> capture)
{
    QPointer<DesktopRecorder> self(this);
    if (!capture->process || capture->process->state() == QProcess::NotRunning)
        co_return true;
    capture->process->terminate();
    if (co_await waitForEnd(capture, _timing.endWait))
        co_return true;
    if (!self)
        co_return false;
    // Whatever ended it meanwhile may have let go of the process.
    if (capture->process)
        capture->process->kill();
    co_return co_await waitForEnd(capture, _timing.endWait);
}

void DesktopRecorder::closeFile(Capture &capture)
{
    if (capture.file >= 0) {
        ::close(capture.file);
        capture.file = -1;
    }
}

void DesktopRecorder::discard(Capture &capture)
{
    capture.pumping = false;
    closeFile(capture);
    if (capture.process) {
        if (capture.process->state() == QProcess::NotRunning)
            capture.process->deleteLater();
        else
            // Killed above and about to end; it goes once it has.
            QObject::connect(capture.process.data(), &QProcess::finished, capture.process.data(), &QObject::deleteLater);
        capture.process = nullptr;
    }
    if (!capture.folder.isEmpty()) {
        QDir(capture.folder).removeRecursively();
        capture.folder.clear();
    }
    // Only once the folder has gone: a locked folder is never taken for a leftover.
    if (capture.lock >= 0) {
        ::close(capture.lock);
        capture.lock = -1;
    }
}

QCoro::Task<> DesktopRecorder::openMicrophoneSettings()
{
    QPointer<DesktopRecorder> self(this);
    const QList<SettingsProgram> programs = _settingsPrograms;
    const Millis wait = _timing.settingsWait;
    for (const SettingsProgram &entry : programs) {
        if (!QFileInfo::exists(entry.program))
            continue;
        // No parent: a program that opened runs on by itself and is let go once it ends.
        // It is never deleted while awaited, since a sender that goes away never resumes
        // the one waiting for it.
        auto *process = new QProcess();
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        process->start(entry.program, entry.arguments, QIODevice::NotOpen);
        while (process->state() == QProcess::Starting)
            co_await qCoro(process, &QProcess::stateChanged, Millis(5000));
        if (process->error() == QProcess::FailedToStart) {
            process->deleteLater();
            throw PlatformFailure(QStringLiteral("Не удалось запустить программу настроек звука"));
        }
        if (process->state() != QProcess::NotRunning)
            co_await qCoro(process, &QProcess::finished, wait);
        if (process->state() != QProcess::NotRunning) {
            connect(process, &QProcess::finished, process, &QObject::deleteLater);
            co_return;   // still up: it has opened
        }
        const bool opened = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
        process->deleteLater();
        if (opened || !self)
            co_return;
    }
    throw FormatFailure(QStringLiteral("Откройте настройки звука своей системы и проверьте подключение микрофона."));
}

} // namespace tessary
