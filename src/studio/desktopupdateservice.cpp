/*
 * Finds, fetches and hands over application updates. A check downloads a size-capped manifest and
 * passes it to verification; a download streams the archive into a cache folder and accepts it
 * only when size and digest match the release. An install repeats that test, fills a fresh attempt
 * folder with the updater scripts and a request, points "active.json" at the attempt's result and
 * starts the updater as a unit of the user's service manager. After an interruption, recovery
 * follows the same pointer back to the attempt and runs its own copy of the updater.
 */
#include "studio/desktopupdateservice.h"

#include "common/childprocess.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/filedigest.h"
#include "common/statefile.h"
#include "relay/relayhttp.h"
#include "studio/desktopversion.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

// These texts reach the person through DesktopUpdatesCard::run. The type they are thrown with
// matters there: a FormatFailure is shown without the general prefix.
const QString kBadManifest = QStringLiteral("Неверный манифест");
const QString kServerUnavailable = QStringLiteral("Сервер обновлений недоступен");
const QString kDownloadFailed = QStringLiteral("Не удалось скачать обновление");
const QString kSizeMismatch = QStringLiteral("Размер обновления не совпадает");
const QString kDamaged = QStringLiteral("Файл обновления повреждён");
const QString kRecheckFailed = QStringLiteral("Повторная проверка пакета не прошла");
const QString kExpired = QStringLiteral("Публикация истекла. Повторите проверку.");
const QString kNoUpdater = QStringLiteral("Не удалось запустить отдельную службу обновления");
const QString kCacheFailed = QStringLiteral("Не удалось подготовить папку обновлений");
const QString kCacheLink = QStringLiteral("Файл обновления является ссылкой");

// Wall-clock time, used to give attempt folders and updater units distinct names.
qint64 microsecondsNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Closes a descriptor however the coroutine that opened it ends.
class Descriptor
{
public:
    // Takes over the descriptor; a negative one is accepted and never closed.
    explicit Descriptor(int fd)
        : _fd(fd)
    {
    }
    ~Descriptor() { close(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return _fd; }
    void close()
    {
        if (_fd >= 0)
            ::close(_fd);
        // Marks it closed, so the destructor does not close the number again after the system may
        // have given it to another file.
        _fd = -1;
    }

private:
    int _fd;
};

void writeAll(int fd, const QByteArray &chunk)
{
    // Short writes are continued: if 4 of 10 bytes are taken, the next round starts at offset 4
    // and asks for 6. A count of 0 is a failure, since retrying it could loop forever.
    qint64 written = 0;
    while (written < chunk.size()) {
        const ssize_t count = ::write(fd, chunk.constData() + written, size_t(chunk.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw Failure(QStringLiteral("Не удалось записать файл обновления"));
        written += count;
    }
}

} // namespace

DesktopUpdateService::DesktopUpdateService(QString profileDirectory, QString channel, UpdateTrust trust,
                                           QObject *parent)
    : QObject(parent)
    , _profileDirectory(std::move(profileDirectory))
    , _channel(std::move(channel))
    , _trust(std::move(trust))
    , _assets(QCoreApplication::applicationDirPath() + QStringLiteral("/assets"))
    , _target(QCoreApplication::applicationDirPath())
    , _pid(QCoreApplication::applicationPid())
{
}

// Affects calls made afterwards, because check and fetchArchive copy the values when they set up
// their request.
void DesktopUpdateService::setLimits(std::chrono::milliseconds connect, std::chrono::milliseconds answer,
                                     std::chrono::milliseconds manifestPause, std::chrono::milliseconds archivePause)
{
    _connect = connect;
    _answer = answer;
    _manifestPause = manifestPause;
    _archivePause = archivePause;
}

// install copies all of these into the attempt folder and fails if one is missing from the assets;
// apply_linux.py is the one it starts.
QStringList DesktopUpdateService::updaterFiles()
{
    return {QStringLiteral("apply_linux.py"), QStringLiteral("guarded_desktop_update.py"),
            QStringLiteral("update_idle.py"), QStringLiteral("update_transaction.py"),
            QStringLiteral("apply_windows.ps1")};
}

QString DesktopUpdateService::oldVersion()
{
    return DesktopVersion::version() + QLatin1Char('+') + QString::number(DesktopVersion::build());
}

// A sibling of the profile: "/data/studio" gives "/data/desktop-updates", the folder
// recoverInterrupted builds from the data directory. The profile path must not end in a slash, or
// absolutePath() would keep "studio" and the two would no longer agree.
QString DesktopUpdateService::cache() const
{
    return QFileInfo(_profileDirectory).absolutePath() + QStringLiteral("/desktop-updates");
}

// resolved() replaces whatever follows the last slash of the base path, so the base needs its
// closing slash: "/a/" leads to "/a/api/desktop-updates/...", while "/a" would lose the "a".
QString DesktopUpdateService::manifestAddress() const
{
    // Relative, so the manifest lies under the endpoint's own path.
    return _trust.base
        .resolved(QUrl(QStringLiteral("api/desktop-updates/") + DesktopRelease::platform() + QLatin1Char('/') + _channel
                       + QStringLiteral("/latest.json")))
        .toString();
}

QDateTime DesktopUpdateService::now() const
{
    return _clock ? _clock() : QDateTime::currentDateTimeUtc();
}

QCoro::Task<std::optional<DesktopRelease>> DesktopUpdateService::check()
{
    // Whatever came back could never be verified: the endpoint is not even asked.
    if (!acceptsUpdates())
        throw StateFailure(noUpdatesText());
    RelayLimits limits;
    limits.connect = _connect;
    limits.answer = _answer;
    limits.body = _manifestPause;
    limits.bodyIsPause = true;
    int status = 0;
    QByteArray body;
    RelayHttp::Streaming streaming;
    // The status is kept for the sink, which sees only chunks. An announced length over the cap
    // ends the transfer before the body is read; the sink still counts, as the announced length
    // need not match what arrives.
    streaming.head = [&status](int code, qint64 length) {
        status = code;
        if (code == 200 && length > DesktopRelease::largestManifest)
            throw FormatFailure(kBadManifest);
    };
    streaming.sink = [&status, &body](const QByteArray &chunk) {
        // The body of an error answer is dropped, since the status alone decides what happens
        // below.
        if (status != 200)
            return;
        body += chunk;
        // Stopped as soon as the cap is passed, never read on into memory.
        if (body.size() > DesktopRelease::largestManifest)
            throw FormatFailure(kBadManifest);
    };
    // Tasks are made in locals first: GCC 12 mishandles temporaries inside a co_await.
    QCoro::Task<HttpAnswer> fetching
        = RelayHttp::stream(RelayHttp::request(QUrl(manifestAddress()), QString()), "GET", limits, streaming);
    const HttpAnswer answer = co_await fetching;
    // 404 means that nothing is published for this platform and channel, which is a normal answer
    // and not a failure.
    if (answer.status == 404)
        co_return std::nullopt;
    if (answer.status != 200)
        throw Failure(kServerUnavailable);
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The type has to be QString: decoding happens in this conversion, and hasError() below is
    // meaningful only after it. Invalid UTF-8 is refused instead of being verified with
    // replacement characters.
    const QString text = decoder(body);
    if (decoder.hasError())
        throw FormatFailure(kBadManifest);
    co_return verifyDesktopRelease(text, _trust.base, now().toUTC(), _channel, _trust);
}

// Answers false for every mismatch it finds and for a file it cannot open or read. Size and digest
// are taken from one open descriptor, so both describe the same file even if the path is replaced
// meanwhile.
QCoro::Task<bool> DesktopUpdateService::validArchive(QString file, DesktopRelease release)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe, which the S_ISREG test then rejects.
    // O_NOFOLLOW refuses a link as the last part of the path.
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        co_return false;
    Descriptor opened(fd);
    struct stat info {};
    // The cheap size test comes first, so a truncated archive is turned down without hashing it.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || qint64(info.st_size) != release.size())
        co_return false;
    QString digest;
    try {
        QCoro::Task<QString> hashing = FileDigest::sha256Hex(fd, QStringLiteral("Не удалось прочитать файл обновления"));
        digest = co_await hashing;
    } catch (const std::exception &) {
        // A read error counts as an invalid archive: download then fetches it again, and install
        // reports that the recheck failed.
        co_return false;
    }
    co_return digest == release.sha();
}

QCoro::Task<QString> DesktopUpdateService::download(DesktopRelease release, std::function<void(double)> progress)
{
    const QString folder = cache();
    if (!QDir().mkpath(folder))
        throw Failure(kCacheFailed);
    // The digest is the name, so a finished archive of the same release is found again, and
    // different releases do not overwrite each other.
    const QString archive = folder + QLatin1Char('/') + release.sha() + QStringLiteral(".zip");
    if (StateFile::exists(archive)) {
        QCoro::Task<bool> checking = validArchive(archive, release);
        // A cached file that fails the test is not removed here; the rename at the end of
        // fetchArchive replaces it.
        if (co_await checking)
            co_return archive;
    }
    const QString partial = archive + QStringLiteral(".partial");
    try {
        QCoro::Task<QString> fetching = fetchArchive(release, std::move(progress), partial);
        // Awaited inside the try, so that a failure during the transfer reaches the cleanup below.
        co_return co_await fetching;
    } catch (...) {
        // A failed download leaves nothing half-written behind.
        ::unlink(QFile::encodeName(partial).constData());
        throw;
    }
}

QCoro::Task<QString> DesktopUpdateService::fetchArchive(DesktopRelease release, std::function<void(double)> progress,
                                                        QString partial)
{
    StateFile::refuseSymlink(partial, kCacheLink);
    // O_TRUNC starts a leftover partial file from zero; downloads are not resumed.
    Descriptor file(::open(QFile::encodeName(partial).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                           0600));
    if (file.get() < 0)
        throw Failure(QStringLiteral("Не удалось записать файл обновления"));
    RelayLimits limits;
    limits.connect = _connect;
    limits.answer = _answer;
    limits.body = _archivePause;
    limits.bodyIsPause = true;
    const qint64 expected = release.size();
    const int fd = file.get();
    qint64 total = 0;
    RelayHttp::Streaming streaming;
    streaming.head = [](int code, qint64) {
        if (code != 200)
            throw Failure(kDownloadFailed);
    };
    // Chunk by chunk to the disk: the archive is never held in memory.
    streaming.sink = [&total, expected, fd, &progress](const QByteArray &chunk) {
        // Counted before writing, so a chunk that passes the expected size never reaches the disk:
        // with 1000 expected and 900 received, a chunk of 200 makes 1100 and stops the transfer. A
        // body that is too short is caught by validArchive.
        total += chunk.size();
        if (total > expected)
            throw FormatFailure(kSizeMismatch);
        writeAll(fd, chunk);
        if (progress)
            progress(double(total) / double(expected));
    };
    QCoro::Task<HttpAnswer> fetching = RelayHttp::stream(RelayHttp::request(release.url(), QString()), "GET", limits,
                                                         streaming);
    const HttpAnswer answer = co_await fetching;
    if (answer.status != 200)
        throw Failure(kDownloadFailed);
    // Flushed before the rename, so that after a crash the final name does not stand for data that
    // never reached the disk.
    if (::fsync(fd) != 0)
        throw Failure(QStringLiteral("Не удалось записать файл обновления"));
    file.close();
    QCoro::Task<bool> checking = validArchive(partial, release);
    if (!co_await checking)
        throw FormatFailure(kDamaged);
    // Cuts the 8 characters of ".partial": "ab12.zip.partial" becomes "ab12.zip". The caller must
    // pass a name with that ending.
    const QString archive = partial.chopped(int(QStringLiteral(".partial").size()));
    StateFile::refuseSymlink(archive, kCacheLink);
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(archive).constData()) != 0)
        throw Failure(QStringLiteral("Не удалось записать файл обновления"));
    co_return archive;
}

// Doubles each dollar sign, which the service manager turns back into one: "/home/a$b" is passed
// as "/home/a$$b".
QString DesktopUpdateService::systemdLiteral(const QString &argument)
{
    QString literal = argument;
    return literal.replace(QLatin1Char('$'), QStringLiteral("$$"));
}

QCoro::Task<> DesktopUpdateService::recoverInterrupted(QString dataDirectory, int timeoutMs)
{
    const QString cache = dataDirectory + QStringLiteral("/desktop-updates");
    const std::optional<QString> attempt = interruptedAttempt(cache);
    if (!attempt)
        co_return;
    // The attempt's own updater undoes what it journaled; what it could not undo, it
    // reports in the attempt's result for the updates card.
    QStringList arguments;
    // No systemdLiteral here: Python is started directly, and nothing expands a "$" in its
    // arguments.
    arguments << *attempt + QStringLiteral("/apply_linux.py") << QStringLiteral("--recover-cache") << cache;
    co_await ChildProcess::run(QStringLiteral("/usr/bin/python3"), arguments, timeoutMs);
}

// Returns the attempt folder when its journal says the updater stopped midway, otherwise none. A
// result of "/d/desktop-updates/install-17/result.json" gives the folder
// "/d/desktop-updates/install-17", whose parent must be the cache itself.
std::optional<QString> DesktopUpdateService::interruptedAttempt(const QString &cache)
{
    try {
        const std::optional<QByteArray> active = StateFile::read(cache + QStringLiteral("/active.json"), kCacheLink,
                                                                 64 * StateFile::KiB);
        if (!active)
            return std::nullopt;
        const QFileInfo result(jsonString(tryParseJson(*active), "result"));
        const QString attempt = result.absolutePath();
        // Only an attempt folder of this cache: the pointer is a file like any other.
        const QString parent = QFileInfo(QFileInfo(attempt).absolutePath()).canonicalFilePath();
        // canonicalFilePath() resolves links and ".." and is empty for a path that does not exist.
        // Without the isEmpty test, two missing folders would compare as equal.
        if (!result.isAbsolute() || parent.isEmpty() || parent != QFileInfo(cache).canonicalFilePath()
            || !result.dir().dirName().startsWith(QStringLiteral("install-")))
            return std::nullopt;
        const std::optional<QByteArray> journal = StateFile::read(attempt + QStringLiteral("/transaction.json"),
                                                                  kCacheLink, 4 * StateFile::MiB);
        if (!journal)
            return std::nullopt;
        const QString state = jsonString(tryParseJson(*journal), "state");
        // Any other journal state leaves nothing to recover.
        if (state == QLatin1String("applying") || state == QLatin1String("applied"))
            return attempt;
    } catch (const Failure &) {
    }
    // A Failure while reading either file also ends here, so a bad pointer means no recovery
    // instead of an error for the caller.
    return std::nullopt;
}

// The "install-" prefix is what interruptedAttempt looks for, so the two must change together.
QString DesktopUpdateService::newAttemptDirectory() const
{
    return cache() + QStringLiteral("/install-") + QString::number(microsecondsNow());
}

void DesktopUpdateService::writeRequest(const QString &attempt, const DesktopRelease &release,
                                        const QString &archive) const
{
    // Paths are made absolute because the updater runs under the service manager, not in this
    // process's working directory.
    Json request = Json::object();
    request["release"] = release.description;
    request["archive"] = toStd(QFileInfo(archive).absoluteFilePath());
    request["target"] = toStd(QFileInfo(_target).absoluteFilePath());
    request["profile"] = toStd(QFileInfo(_profileDirectory).absoluteFilePath());
    request["pid"] = _pid;
    request["old_version"] = toStd(oldVersion());
    StateFile::replace(attempt + QStringLiteral("/request.json"), compactJsonBytes(request), kCacheLink);
}

QCoro::Task<> DesktopUpdateService::install(DesktopRelease release, QString archive)
{
    // The archive has been lying on disk since the download, so its size and digest are tested
    // again right before use.
    QCoro::Task<bool> checking = validArchive(archive, release);
    if (!co_await checking)
        throw FormatFailure(kRecheckFailed);
    // The moment of expiry already counts as expired: with expires() at 1000, second 999 passes
    // and second 1000 is refused.
    if (now().toSecsSinceEpoch() >= release.expires())
        throw FormatFailure(kExpired);
    const QString attempt = newAttemptDirectory();
    // mkpath accepts an existing cache folder, while mkdir fails on an existing attempt folder, so
    // an attempt never mixes with the files of another.
    if (!QDir().mkpath(cache()) || !QDir().mkdir(attempt))
        throw Failure(kCacheFailed);
    // The updater runs from copies because, by default, the assets lie inside the program folder
    // that is the target of the update.
    for (const QString &name : updaterFiles()) {
        if (!QFile::copy(_assets + QStringLiteral("/desktop_update/") + name, attempt + QLatin1Char('/') + name))
            throw Failure(QStringLiteral("Не найден файл программы обновления: %1").arg(name));
    }
    writeRequest(attempt, release, archive);
    // Written after the scripts and the request are in place: if a copy fails, "active.json" still
    // names the earlier attempt. The new path is also what lets the card tell this attempt from
    // the previous one.
    Json active = Json::object();
    active["result"] = toStd(attempt + QStringLiteral("/result.json"));
    StateFile::replace(cache() + QStringLiteral("/active.json"), compactJsonBytes(active), kCacheLink);

    // The name is used twice below: systemd-run creates the unit under it, and the updater is told
    // it through "--unit".
    const QString unit = QStringLiteral("tessary-update-") + QString::number(microsecondsNow());
    // The service manager expands "$NAME" in the command it starts: a folder with a "$" in
    // its name would otherwise name another folder.
    const QStringList arguments = {QStringLiteral("--user"),
                                   QStringLiteral("--collect"),
                                   QStringLiteral("--unit=") + unit,
                                   QStringLiteral("/usr/bin/python3"),
                                   systemdLiteral(attempt + QStringLiteral("/apply_linux.py")),
                                   QStringLiteral("--request"),
                                   systemdLiteral(attempt + QStringLiteral("/request.json")),
                                   QStringLiteral("--unit"),
                                   unit};
    // The 30 seconds cover starting the unit, not the update: without "--wait", systemd-run
    // returns while the updater goes on by itself.
    QCoro::Task<ProcessResult> running = ChildProcess::run(QStringLiteral("systemd-run"), arguments, 30000);
    const ProcessResult result = co_await running;
    // A failure here comes after "active.json" was replaced, so the pointer then names an attempt
    // whose updater may not have run.
    if (!result.started || result.timedOut || result.crashed || result.exitCode != 0)
        throw Failure(kNoUpdater);
}

} // namespace tessary
