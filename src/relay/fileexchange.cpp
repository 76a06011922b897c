/*
 * Moves files through the relay in both directions. Sending checks the name and size, hashes the
 * file, announces it and streams the bytes to the id the relay gave back. Receiving runs from
 * saveOnPhone through receive to fetch: the folders are made private, the bytes go into a
 * ReceivedFile, a photo is archived, and the receipt is sent last. The link is held by a QPointer
 * and looked up through requireLink, so a link that has gone ends the operation with a Failure.
 */
#include "common/filedigest.h"
#include "common/exactpattern.h"
#include "relay/fileexchange.h"

#include "agent/desktopplatform.h"
#include "common/failure.h"
#include "common/statefile.h"
#include "relay/networklink.h"
#include "relay/photoarchive.h"
#include "relay/receivedfile.h"
#include "relay/relayhttp.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace tessary {
namespace {

const QString badTransfer = QStringLiteral("Недопустимая передача");

// The returned pointer is checked only at this moment. After a co_await the link may have been
// destroyed, so callers ask again instead of keeping the old pointer.
NetworkLink *requireLink(const QPointer<NetworkLink> &link)
{
    if (!link)
        throw Failure(QStringLiteral("Связь с сервером закрыта"));
    return link;
}

// Adds the relay's own answer to the message only when it is shorter than 500 characters; a longer
// body, such as a whole error page, is dropped and the status stands alone.
QString uploadFailure(int status, const QByteArray &body)
{
    const QString text = QString::fromUtf8(body);
    return QStringLiteral("Не удалось отправить файл (%1): %2").arg(status).arg(text.size() >= 500 ? QString() : text);
}

// "received_files" and the transfer's own folder inside it must be real folders of the
// profile, never links that would send the bytes elsewhere.
QString privateFolder(const QString &path)
{
    const QString unsafe = QStringLiteral("Небезопасная папка получения");
    if (StateFile::isSymlink(path))
        throw Failure(unsafe);
    QDir().mkpath(path);
    // Also catches a link higher up in the path, and a folder that mkpath could not create, since
    // canonicalFilePath is then empty. The parent passed in must already be canonical, or a real
    // folder would be refused too.
    if (QFileInfo(path).canonicalFilePath() != path)
        throw Failure(unsafe);
    return path;
}

// A received photo goes into this profile's photo archive.
QCoro::Task<> archivePhoto(QString profile, QString file, Json item)
{
    PhotoArchive archive(profile);
    co_await archive.ingest(file, item);
}

} // namespace

FileExchange::FileExchange(NetworkLink *link)
    : _link(link)
{
    // The profile directory is read once, here, and bound into the callable. Without a link
    // _photoIngest stays empty, and receive then skips the archive step.
    if (link)
        _photoIngest = std::bind(archivePhoto, link->profileDirectory(), std::placeholders::_1, std::placeholders::_2);
}

void FileExchange::setLimits(RelayLimits upload, RelayLimits download)
{
    _upload = upload;
    _download = download;
}

// The name becomes a file name on the receiving side, so path separators and control characters
// are refused. Refusing a leading dot rules out "." and ".." as well as hidden files. The limit of
// 180 counts UTF-16 units, not bytes.
bool FileExchange::safeTransferName(const QString &name)
{
    if (name.isEmpty() || name.size() > 180 || name.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// The id is later put into relay paths and used as a folder name. Exactly 40 lowercase hex digits
// leave no room for a slash, a dot or a query.
bool FileExchange::isTransferId(const Json &id)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[a-f0-9]{40}"));
    return id.is_string() && pattern.match(fromStd(id.get<std::string>())).hasMatch();
}

// Units are binary, with one decimal above bytes: 1023 gives "1023 Б", 1536 gives "1.5 КиБ" and
// 1572864 gives "1.5 МиБ".
QString FileExchange::fileSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" Б");
    if (bytes >= 1048576)
        return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" МиБ");
    return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" КиБ");
}

QUrl FileExchange::uri(const QString &relative) const
{
    return NetworkLink::transferUri(requireLink(_link)->base(), relative);
}

QCoro::Task<std::optional<QVariantMap>> FileExchange::choose()
{
    const std::optional<QString> path = co_await DesktopPlatform::chooseFile();
    if (!path || path->isEmpty())
        co_return std::nullopt;
    QVariantMap chosen;
    chosen[QStringLiteral("path")] = *path;
    chosen[QStringLiteral("name")] = path->section(QLatin1Char('/'), -1);
    co_return chosen;
}

QCoro::Task<Json> FileExchange::send(QString file, QString name, QString hostId, QString direction, QString kind,
                                     Progress progress)
{
    // The file path is copied into announce and moved only into upload, which needs it second.
    QCoro::Task<Json> announcing = announce(file, std::move(name), std::move(hostId), std::move(direction), std::move(kind));
    const Json item = co_await std::move(announcing);
    QCoro::Task<> uploading = upload(std::move(file), item, std::move(progress));
    co_await std::move(uploading);
    co_return item;
}

QCoro::Task<Json> FileExchange::announce(QString file, QString name, QString hostId, QString direction, QString kind)
{
    if (!safeTransferName(name))
        throw Failure(QStringLiteral("Недопустимое имя файла"));
    // A missing path or a folder counts as size 0 and so meets the same refusal as an empty file.
    // The upper bound is 25 × 1024 × 1024 = 26214400 bytes, and a file of exactly that size
    // passes.
    const qint64 size = QFileInfo(file).isFile() ? QFileInfo(file).size() : 0;
    if (size < 1 || size > maxSize)
        throw Failure(QStringLiteral("Выберите непустой файл до 25 МиБ"));
    const QString sha256 = FileDigest::sha256HexOfFile(file);
    NetworkLink *link = requireLink(_link);
    // With no direction given, the file goes to the other side: a control-only link sends to the
    // host, another link sends to the phone.
    if (direction.isEmpty())
        direction = link->controlOnly() ? QStringLiteral("to_host") : QStringLiteral("to_phone");
    Json announcement = Json::object();
    announcement["host_id"] = toStd(hostId);
    announcement["direction"] = toStd(direction);
    announcement["name"] = toStd(name);
    announcement["size"] = size;
    announcement["sha256"] = toStd(sha256);
    // The ordinary kind is left out of the announcement; only a different one, such as "photo", is
    // named.
    if (kind != QLatin1String("file"))
        announcement["kind"] = toStd(kind);
    const QString announcePath = QStringLiteral("/api/transfers");
    const Json item = co_await link->call(announcePath, announcement);
    if (!isTransferId(item.value("id", Json())))
        throw Failure(badTransfer);
    co_return item;
}

QCoro::Task<> FileExchange::upload(QString file, Json item, Progress progress)
{
    // Checked again because upload can be called on its own with an item that did not come from
    // announce.
    if (!isTransferId(item.value("id", Json())))
        throw Failure(badTransfer);
    const qint64 size = QFileInfo(file).isFile() ? QFileInfo(file).size() : 0;
    NetworkLink *link = requireLink(_link);
    const QString contentPath = QStringLiteral("api/transfers/") + fromStd(item["id"].get<std::string>())
        + QStringLiteral("/content");
    QNetworkRequest request = RelayHttp::request(NetworkLink::transferUri(link->base(), contentPath), link->token());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, size);
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("Не удалось прочитать файл"));
    const RelayLimits limits = _upload;
    RelayHttp::Streaming streaming;
    // The stream borrows this pointer. The file object lives in the coroutine's frame, so it stays
    // open until the awaited transfer ends.
    streaming.source = &source;
    // The total reported by the stream is ignored in favour of the file size, so the caller sees
    // the same total throughout.
    if (progress)
        streaming.uploadProgress = [progress, size](qint64 sent, qint64) { progress(sent, size); };
    const QByteArray verb = QByteArrayLiteral("PUT");
    const HttpAnswer answer = co_await RelayHttp::stream(request, verb, limits, streaming);
    if (answer.status != 200)
        throw Failure(uploadFailure(answer.status, answer.body));
}

QCoro::Task<QString> FileExchange::fetch(Json item, QString folder, Progress progress)
{
    const Json id = item.value("id", Json());
    const Json name = item.value("name", Json());
    // The item comes from the relay, so its id, name and size are checked before a path or a
    // request is built from them.
    if (!isTransferId(id) || !name.is_string() || !safeTransferName(fromStd(name.get<std::string>())))
        throw Failure(badTransfer);
    const Json sizeValue = item.value("size", Json());
    if (!sizeValue.is_number_integer() || sizeValue.get<qint64>() < 1 || sizeValue.get<qint64>() > maxSize)
        throw Failure(QStringLiteral("Недопустимый размер"));
    const qint64 size = sizeValue.get<qint64>();
    const QString sha256 = jsonString(item, "sha256");

    ReceivedFile target(folder, fromStd(name.get<std::string>()), size, sha256);
    if (target.prepare())
        co_return target.path();   // the same file is already here

    NetworkLink *link = requireLink(_link);
    const QString contentPath = QStringLiteral("api/transfers/") + fromStd(id.get<std::string>())
        + QStringLiteral("/content");
    const QNetworkRequest request =
        RelayHttp::request(NetworkLink::transferUri(link->base(), contentPath), link->token());
    const RelayLimits limits = _download;
    RelayHttp::Streaming streaming;
    // Throwing here refuses an answer whose status is not 200 or whose length differs from the
    // announced size.
    streaming.head = [size](int status, qint64 length) {
        if (status != 200 || length != size)
            throw Failure(QStringLiteral("Файл пока недоступен или размер не совпадает"));
    };
    // The sink callback keeps a raw pointer to target, which is valid because target lives in this
    // frame until the stream has been awaited.
    ReceivedFile *sink = &target;
    streaming.sink = [sink, progress](const QByteArray &chunk) {
        sink->write(chunk);
        if (progress)
            progress(sink->written(), sink->expected());
    };
    const QByteArray verb = QByteArrayLiteral("GET");
    // finish is inside the try as well, so a file that fails its final check is discarded in the
    // same way as a broken download. The exception then goes on to the caller.
    try {
        const HttpAnswer answer = co_await RelayHttp::stream(request, verb, limits, streaming);
        if (answer.status != 200)
            throw Failure(QStringLiteral("Файл пока недоступен или размер не совпадает"));
        target.finish();
    } catch (...) {
        target.discard();
        throw;
    }
    co_return target.path();
}

QCoro::Task<bool> FileExchange::saveOnPhone(Json item, Progress progress)
{
    if (!isTransferId(item.value("id", Json())))
        throw Failure(badTransfer);
    NetworkLink *link = requireLink(_link);
    // privateFolder compares paths with their canonical form, so the profile path is resolved
    // first. An empty result means that the profile folder does not exist.
    const QString profile = QFileInfo(link->profileDirectory()).canonicalFilePath();
    if (profile.isEmpty())
        throw Failure(QStringLiteral("Небезопасная папка получения"));
    const QString received = privateFolder(profile + QStringLiteral("/received_files"));
    if (co_await StateFile::chmod(QStringLiteral("700"), received) != 0)
        throw Failure(QStringLiteral("Не удалось защитить папку"));
    co_await receive(item, received, progress);
    co_return true;
}

QCoro::Task<> FileExchange::receive(Json item, QString received, Progress progress)
{
    if (!isTransferId(item.value("id", Json())))
        throw Failure(badTransfer);
    const QString id = fromStd(item["id"].get<std::string>());
    // The id was checked above, so the new folder is a direct child of received.
    const QString folder = privateFolder(received + QLatin1Char('/') + id);
    if (co_await StateFile::chmod(QStringLiteral("700"), folder) != 0)
        throw Failure(QStringLiteral("Не удалось защитить папку"));
    const QString file = co_await fetch(item, folder, progress);
    const QString fileMode = QStringLiteral("600");
    if (co_await StateFile::chmod(fileMode, file) != 0)
        throw Failure(QStringLiteral("Не удалось защитить файл"));
    // The photo is archived before the receipt. If archiving throws, no receipt is sent, and the
    // relay is not told that the file has arrived.
    if (jsonString(item, "kind") == QLatin1String("photo") && _photoIngest) {
        // The local copy keeps the callable alive while its coroutine waits, even if
        // setPhotoIngest replaces the member meanwhile.
        PhotoIngest ingest = _photoIngest;
        co_await ingest(file, item);
    }
    // Looked up only now, since the link may have closed during the download or the archiving.
    NetworkLink *link = requireLink(_link);
    Json receipt = Json::object();
    receipt["sha256"] = item.value("sha256", Json());
    const QString receiptPath = QStringLiteral("/api/transfers/") + id + QStringLiteral("/receipt");
    co_await link->call(receiptPath, receipt);
}

} // namespace tessary
