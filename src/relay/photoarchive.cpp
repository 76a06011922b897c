/*
 * Files a received picture in the profile's library. ingest() checks the description, hashes the
 * downloaded file against it, has storeOriginal() copy it under a name made from its hash, and
 * only then has storeRecord() write the JSON that points to it, so a record follows only a
 * verified original. Both get their directory from folder(), which refuses links on the way.
 * Repeating an ingest is harmless: what is already stored is compared and kept. Nothing is rolled
 * back, so an original stays when its record is refused.
 */
#include "relay/photoarchive.h"

#include "common/exactpattern.h"
#include "common/failurekinds.h"
#include "common/filedigest.h"
#include "common/filepath.h"
#include "common/json.h"
#include "common/statefile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace tessary {
namespace {

// 25 MiB in bytes (25 * 1024 * 1024), the largest size validItem() accepts.
constexpr qint64 maxTransfer = 26214400;
const QString badMetadata = QStringLiteral("Недопустимые метаданные фототеки");
const QString unsafeArchive = QStringLiteral("Небезопасный архив");

// hasMatch() is content with a match anywhere in the text, so the pattern has to be anchored
// itself to test the whole value.
bool matches(const Json &value, const QRegularExpression &pattern)
{
    return value.is_string() && pattern.match(fromStd(value.get<std::string>())).hasMatch();
}

bool integerIn(const Json &value, qint64 low, qint64 high)
{
    if (!value.is_number_integer())
        return false;
    // A value beyond the signed range would wrap in the conversion below: 18446744073709551615
    // would turn into -1. It is therefore compared unsigned first, which needs a high that is not
    // negative.
    if (value.is_number_unsigned() && value.get<quint64>() > quint64(high))
        return false;
    const qint64 number = value.get<qint64>();
    return number >= low && number <= high;
}

bool validName(const Json &value)
{
    if (!value.is_string())
        return false;
    const QString name = fromStd(value.get<std::string>());
    // The length counts UTF-16 units, so a character outside the basic plane, such as an emoji,
    // takes two of the 180. The name goes only into the record; paths are built from the hash and
    // the transfer id.
    if (name.isEmpty() || name.size() > 180)
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

bool validDescription(const Json &photo)
{
    static const QRegularExpression batch = exactPattern(QStringLiteral("[a-f0-9]{32}"));
    static const QRegularExpression mime = exactPattern(QStringLiteral("image/[A-Za-z0-9.+-]{1,74}"));
    // The object test must come first, because value() throws on anything else. A missing key
    // becomes null and fails its check. A taken of 0 is allowed and means that the date is
    // unknown.
    return photo.is_object() && photo.value("originals", Json()) == Json(true)
        && integerIn(photo.value("taken", Json()), 0, PhotoArchive::maxTaken)
        && integerIn(photo.value("media_id", Json()), 1, std::numeric_limits<qint64>::max())
        && matches(photo.value("batch", Json()), batch) && validName(photo.value("original_name", Json()))
        && matches(photo.value("mime", Json()), mime);
}

bool sameContent(const QString &path, qint64 size, const QString &sha256)
{
    const QFileInfo info(path);
    // The cheap tests come first, so the whole file is read for its hash only when the size
    // already agrees.
    return info.isFile() && info.size() == size && FileDigest::sha256HexOfFile(path) == sha256;
}

// Copies the file into `part` (created or emptied, never through a link) and flushes it.
bool copyInto(const QString &source, const QString &part)
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    const int fd = ::open(QFile::encodeName(part).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // ELOOP is how O_NOFOLLOW reports that the part path is itself a link.
    if (fd < 0)
        throw Failure(errno == ELOOP ? QStringLiteral("Небезопасный файл архива") : QStringLiteral("Копия повреждена"));
    bool ok = true;
    while (ok && !input.atEnd()) {
        const QByteArray chunk = input.read(1 << 20);
        qsizetype written = 0;
        // One write may take only part of the chunk, so it goes on from where the last one
        // stopped; an interrupted call is simply repeated.
        while (ok && written < chunk.size()) {
            const ssize_t count = ::write(fd, chunk.constData() + written, size_t(chunk.size() - written));
            if (count < 0 && errno == EINTR)
                continue;
            ok = count > 0;
            written += count > 0 ? count : 0;
        }
    }
    // The flush comes before the caller's rename, so the final name does not appear ahead of the
    // data on disk. fsync stands first in the condition and thus runs even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    return ok;
}


} // namespace

PhotoArchive::PhotoArchive(QString profileDirectory)
    : _profile(std::move(profileDirectory))
{
}

QString PhotoArchive::monthFolder(qint64 takenMs)
{
    if (takenMs == 0)
        return QStringLiteral("Без_даты");
    // UTC keeps the folder independent of the host's time zone: 2024-01-31T23:30Z gives "2024-01"
    // even where the local clock already shows February.
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(takenMs, Qt::UTC);
    return QStringLiteral("%1-%2").arg(moment.date().year()).arg(moment.date().month(), 2, 10, QLatin1Char('0'));
}

QString PhotoArchive::extensionFor(const QString &mime)
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("image/jpeg"), QStringLiteral("jpg")},  {QStringLiteral("image/png"), QStringLiteral("png")},
        {QStringLiteral("image/webp"), QStringLiteral("webp")}, {QStringLiteral("image/heic"), QStringLiteral("heic")},
        {QStringLiteral("image/heif"), QStringLiteral("heif")}, {QStringLiteral("image/avif"), QStringLiteral("avif")},
        {QStringLiteral("image/gif"), QStringLiteral("gif")},   {QStringLiteral("image/x-adobe-dng"), QStringLiteral("dng")}};
    // The lookup is exact and case-sensitive. A type that passes validation but is not listed,
    // such as image/tiff or image/JPEG, gets the extension "image".
    return table.value(mime, QStringLiteral("image"));
}

bool PhotoArchive::validItem(const Json &item)
{
    // The id and the hash become file names, and lowercase hex keeps separators and dots out of
    // them.
    static const QRegularExpression transferId = exactPattern(QStringLiteral("[a-f0-9]{40}"));
    static const QRegularExpression sha = exactPattern(QStringLiteral("[a-f0-9]{64}"));
    if (!item.is_object())
        return false;
    const Json photo = jsonMember(item, "photo");
    return jsonMember(item, "kind") == Json("photo") && matches(jsonMember(item, "id"), transferId)
        && matches(jsonMember(item, "sha256"), sha) && integerIn(jsonMember(item, "size"), 1, maxTransfer)
        && validDescription(photo.is_null() ? Json::object() : photo);
}

QCoro::Task<QString> PhotoArchive::folder(QString relative)
{
    const QString profile = filepath::normalisedAbsolute(_profile);
    if (StateFile::isSymlink(profile))
        throw Failure(unsafeArchive);
    QDir().mkpath(profile);
    // The link test above looks at the last component alone; comparing the resolved path with the
    // plain one also finds a link among the parents.
    if (filepath::real(profile) != profile)
        throw Failure(QStringLiteral("Небезопасный корень архива"));
    QString current = profile;
    const QStringList segments = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // For "photo-library/originals/2024-05" three levels are made and checked in turn, so a link
    // at one level is met before anything is created beneath it.
    for (const QString &segment : segments) {
        current += QLatin1Char('/') + segment;
        if (StateFile::isSymlink(current))
            throw Failure(QStringLiteral("Архив не должен содержать ссылки"));
        // mkdir also returns false for a folder that already exists, so its result is no sign of
        // failure and is not used.
        QDir().mkdir(current);
        if (filepath::real(current) != current)
            throw Failure(unsafeArchive);
        const QString mode = QStringLiteral("700");
        if (co_await StateFile::chmod(mode, current) != 0)
            throw Failure(QStringLiteral("Не удалось защитить архив"));
    }
    co_return current;
}

QCoro::Task<Json> PhotoArchive::ingest(QString file, Json item)
{
    // This must precede the typed reads below, which rely on the members being present and of the
    // right kind.
    if (!validItem(item))
        throw FormatFailure(badMetadata);
    const QString sha256 = jsonString(item, "sha256");
    const qint64 size = item["size"].get<qint64>();
    // A damaged download stops here, before any folder of the archive is made.
    if (!sameContent(file, size, sha256))
        throw Failure(QStringLiteral("Оригинал не прошёл проверку"));
    const Json photo = item["photo"];
    const QString month = monthFolder(photo["taken"].get<qint64>());
    const QString extension = extensionFor(jsonString(photo, "mime"));
    co_await storeOriginal(file, item, month);

    Json analysis = Json::object();
    analysis["status"] = "pending";
    // The group key is the content hash, so transfers of identical bytes carry the same key.
    analysis["duplicate_group_sha256"] = toStd(sha256);
    Json record = Json::object();
    record["schema"] = 1;
    record["transfer_id"] = item["id"];
    record["source_device"] = jsonMember(item, "sender");
    record["host_id"] = jsonMember(item, "host_id");
    record["sha256"] = toStd(sha256);
    record["size"] = size;
    // The path is relative to photo-library and repeats the name storeOriginal() builds from
    // month, hash and extension. The two must change together, or records would point to the wrong
    // place.
    record["original"] = toStd(QStringLiteral("originals/") + month + QLatin1Char('/') + sha256 + QLatin1Char('.') + extension);
    record["source"] = photo;
    record["analysis"] = analysis;
    record["grouping"] = "source_date_utc";
    record["verified_original"] = true;
    co_return co_await storeRecord(record, jsonString(item, "id"));
}

QCoro::Task<QString> PhotoArchive::storeOriginal(QString file, Json item, QString month)
{
    const QString sha256 = jsonString(item, "sha256");
    const qint64 size = item["size"].get<qint64>();
    const QString folderPath = co_await folder(QStringLiteral("photo-library/originals/") + month);
    const QString original = folderPath + QLatin1Char('/') + sha256 + QLatin1Char('.')
        + extensionFor(jsonString(item["photo"], "mime"));
    const QString part = original + QStringLiteral(".part");
    if (StateFile::isSymlink(original) || StateFile::isSymlink(part))
        throw Failure(QStringLiteral("Небезопасный файл архива"));
    if (!StateFile::exists(original)) {
        // The copy is read back and hashed under its part name, so a bad one does not get the
        // final name. It stays behind as ".part" until the next attempt empties it.
        if (!copyInto(file, part) || !sameContent(part, size, sha256))
            throw Failure(QStringLiteral("Копия повреждена"));
        // Both names lie in the same folder, so the rename puts the complete file in place in one
        // step.
        if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(original).constData()) != 0)
            throw Failure(QStringLiteral("Копия повреждена"));
    }
    // Equal pictures share one original; one changed on disk is never written over.
    if (StateFile::isSymlink(original) || !sameContent(original, size, sha256))
        throw Failure(QStringLiteral("Архив изменён; не перезаписываем"));
    const QString mode = QStringLiteral("600");
    if (co_await StateFile::chmod(mode, original) != 0)
        throw Failure(QStringLiteral("Не удалось защитить оригинал"));
    co_return original;
}

QCoro::Task<Json> PhotoArchive::storeRecord(Json record, QString transferId)
{
    const QString records = co_await folder(QStringLiteral("photo-library/records"));
    const QString path = records + QLatin1Char('/') + transferId + QStringLiteral(".json");
    const QString unsafeJournal = QStringLiteral("Небезопасный журнал");
    if (StateFile::isSymlink(path) || StateFile::isSymlink(path + QStringLiteral(".tmp")))
        throw Failure(unsafeJournal);
    if (!StateFile::exists(path)) {
        StateFile::replaceOwnerOnly(path, compactJsonBytes(record), unsafeJournal, QStringLiteral(".tmp"));
        co_return record;
    }
    const QString conflict = QStringLiteral("Конфликт журнала фото");
    Json stored;
    try {
        stored = parseJsonObject(StateFile::read(path, unsafeJournal, StateFile::MiB).value_or(QByteArray()), conflict);
    } catch (const Failure &) {
        throw Failure(conflict);
    }
    bool same = true;
    // Only the fields that identify the transfer are compared, together with the source below. The
    // analysis is left out, so a record whose analysis has moved on from "pending" still matches
    // and is returned as stored.
    for (const char *key : {"sha256", "size", "transfer_id", "host_id", "source_device"})
        same = same && jsonMember(stored, key) == jsonMember(record, key);
    if (!same || compactJson(jsonMember(stored, "source")) != compactJson(record["source"]))
        throw Failure(conflict);
    co_return stored;
}

} // namespace tessary
