// Photos from another device filed in the profile's photo library: by month, once per
// content, one record per transfer, nothing ever overwritten.
#include "common/crypto.h"
#include "failureof.h"
#include "relay/photoarchive.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

// Texts read in failure messages as text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

using namespace tessary;
using namespace tessary::test;

namespace {

// lstat looks at a link itself instead of its target. The structure starts zeroed, so a missing
// path gives 0, which matches none of the expected modes. The mask drops the file type bits.
int modeOf(const QString &path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return int(info.st_mode & 0777);
}

// Each test hands the archive a received file and a description of its transfer. The description
// starts out valid and in agreement with the bytes, and a test then spoils one thing, so a refusal
// can be traced to it.
class PhotoArchiveTest : public testing::Test
{
protected:
    QString profile() const { return temp.path() + QStringLiteral("/studio"); }
    QString library() const { return profile() + QStringLiteral("/photo-library"); }

    // Lies beside the profile, not inside it, as a finished download would. The file is written
    // again for each call, so a test does not depend on what an earlier ingest did with it.
    QString download(const QByteArray &bytes, const QString &name = QStringLiteral("received.jpg")) const
    {
        temp.write(name, bytes);
        return temp.file(name);
    }

    // Hash and size are computed from the bytes, so the description fits the file unless a test
    // changes it. The default time is in milliseconds and falls on 6 May 2024 UTC, which gives the
    // folder 2024-05.
    static Json item(const QByteArray &bytes, const std::string &id, qint64 taken = 1715000000000)
    {
        Json photo = Json::object();
        photo["originals"] = true;
        photo["taken"] = taken;
        photo["media_id"] = 42;
        photo["batch"] = std::string(32, 'a');
        photo["original_name"] = "IMG_0001.JPG";
        photo["mime"] = "image/jpeg";
        Json map = Json::object();
        map["id"] = id;
        map["sha256"] = resourceHash(bytes).toStdString();
        map["size"] = bytes.size();
        map["kind"] = "photo";
        map["sender"] = "phone-1";
        map["host_id"] = "host-1";
        map["photo"] = photo;
        return map;
    }

    Json ingest(const QString &file, const Json &map) { return runSync(archive.ingest(file, map), 20000); }
    // Returns the text of the expected failure, so tests can tell a bad description, a changed
    // archive and a refused link apart.
    QString failure(const QString &file, const Json &map) { return failureOf(archive.ingest(file, map), 20000); }

    TempDir temp;
    // Built from the temporary folder's path, so temp has to be declared before it.
    PhotoArchive archive{profile()};
    // Transfer ids are 40 characters long and become the names of the record files.
    const std::string first = std::string(39, '1') + "a";
    const std::string second = std::string(39, '2') + "b";
};

} // namespace

TEST_F(PhotoArchiveTest, SamePictureIsFiledOnceWithOneExactRecordPerTransfer)
{
    const QByteArray bytes = "jpeg bytes of one picture";
    const QString sha = resourceHash(bytes);
    const Json record = ingest(download(bytes), item(bytes, first));

    // Collected in the order the record holds them, so the comparison fixes the order of the
    // fields as well as their names.
    std::vector<std::string> keys;
    for (const auto &[key, value] : record.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "transfer_id", "source_device", "host_id", "sha256", "size",
                                              "original", "source", "analysis", "grouping", "verified_original"}));
    EXPECT_EQ(record["schema"], 1);
    EXPECT_EQ(record["transfer_id"], first);
    EXPECT_EQ(record["source_device"], "phone-1");
    EXPECT_EQ(record["host_id"], "host-1");
    EXPECT_EQ(record["size"], bytes.size());
    // The month comes from the time taken, the name from the content's hash and the extension from
    // the MIME type: image/jpeg gives .jpg, although the sender's name ends in .JPG.
    EXPECT_EQ(record["original"], ("originals/2024-05/" + sha + ".jpg").toStdString());
    EXPECT_EQ(record["source"], item(bytes, first)["photo"]);
    // The group is the picture's own hash, so two transfers of equal content fall into the same
    // one.
    EXPECT_EQ(record["analysis"], Json::object({{"status", "pending"}, {"duplicate_group_sha256", sha.toStdString()}}));
    EXPECT_EQ(record["grouping"], "source_date_utc");
    EXPECT_EQ(record["verified_original"], true);

    const QString original = library() + QStringLiteral("/originals/2024-05/") + sha + QStringLiteral(".jpg");
    const QString recordFile = library() + QStringLiteral("/records/") + QString::fromStdString(first) + QStringLiteral(".json");
    // Cuts the temporary folder and the slash off the path, because temp.read takes a name
    // relative to it.
    EXPECT_EQ(Json::parse(temp.read(recordFile.mid(temp.path().size() + 1)).toStdString()), record);
    EXPECT_EQ(modeOf(original), 0600);
    EXPECT_EQ(modeOf(recordFile), 0600);
    for (const QString &folder : {library(), library() + QStringLiteral("/originals"),
                                  library() + QStringLiteral("/originals/2024-05"), library() + QStringLiteral("/records")})
        EXPECT_EQ(modeOf(folder), 0700) << folder.toStdString();

    EXPECT_EQ(ingest(download(bytes), item(bytes, first)), record) << "the same transfer again changes nothing";
    // New transfer id, same bytes: the stored original is shared and a second record is added,
    // hence one file and two records below. The counts would also reveal a leftover .part or .tmp
    // file.
    const Json other = ingest(download(bytes, QStringLiteral("again.jpg")), item(bytes, second));
    EXPECT_EQ(other["original"], record["original"]);
    EXPECT_EQ(QDir(library() + QStringLiteral("/originals/2024-05")).entryList(QDir::Files).size(), 1);
    EXPECT_EQ(QDir(library() + QStringLiteral("/records")).entryList(QDir::Files).size(), 2);
}

TEST_F(PhotoArchiveTest, MonthsExtensionsAndTheEdgesOfTheDescription)
{
    const QByteArray bytes = "picture";
    // A time of 0 means undated and selects the folder without a month. The SVG type is accepted
    // as an image but has no extension of its own here, so the file ends in .image.
    Json undated = item(bytes, first, 0);
    undated["photo"]["mime"] = "image/svg+xml";
    EXPECT_EQ(ingest(download(bytes), undated)["original"], ("originals/Без_даты/" + resourceHash(bytes) + ".image").toStdString());
    // Midnight UTC on 1 January 2100 is the last time accepted; one millisecond more is among the
    // refused cases. The bytes are those filed above, yet they get a path in this month too, so
    // sharing works within one folder.
    Json lastMoment = item(bytes, second, 4102444800000);
    lastMoment["photo"]["mime"] = "image/x-adobe-dng";
    EXPECT_EQ(ingest(download(bytes), lastMoment)["original"], ("originals/2100-01/" + resourceHash(bytes) + ".dng").toStdString());

    const QString badMetadata = QStringLiteral("Недопустимые метаданные фототеки");
    const std::string third = std::string(40, 'c');
    // Changes one field of an otherwise valid photo, so each refusal belongs to that field.
    auto changed = [&](const char *key, const Json &value) {
        Json map = item(bytes, third);
        map["photo"][key] = value;
        return map;
    };
    // Covers times outside the range or not whole, types that are not images or are malformed, a
    // zero media id, a batch in capitals, a photo not marked as an original, and names that are
    // empty, too long, or contain a slash or a tab.
    const Json refused[] = {
        changed("taken", 4102444800001), changed("taken", -1), changed("taken", 1.5),
        changed("mime", "application/pdf"), changed("mime", "image/"), changed("mime", "image/a b"),
        changed("media_id", 0), changed("batch", std::string(32, 'A')), changed("originals", false),
        changed("original_name", ""), changed("original_name", "a/b.jpg"), changed("original_name", "a\tb"),
        changed("original_name", std::string(181, 'x')),
    };
    for (const Json &map : refused)
        EXPECT_EQ(failure(download(bytes), map), badMetadata) << map["photo"].dump();
    Json noPhoto = item(bytes, third);
    noPhoto.erase("photo");
    EXPECT_EQ(failure(download(bytes), noPhoto), badMetadata);
    Json notPhoto = item(bytes, third);
    notPhoto["kind"] = "file";
    EXPECT_EQ(failure(download(bytes), notPhoto), badMetadata);
    // The id names the record file, so one with path parts could lead out of the records folder.
    // It is refused along with the other bad descriptions.
    Json badId = item(bytes, "../../escape");
    EXPECT_EQ(failure(download(bytes), badId), badMetadata);
    // The description is well formed here but does not fit the file, which gives a different
    // message.
    Json wrongSize = item(bytes, third);
    wrongSize["size"] = bytes.size() + 1;
    EXPECT_EQ(failure(download(bytes), wrongSize), QStringLiteral("Оригинал не прошёл проверку"));
}

TEST_F(PhotoArchiveTest, AChangedOriginalOrAConflictingRecordIsNeverOverwritten)
{
    const QByteArray bytes = "the original";
    const Json record = ingest(download(bytes), item(bytes, first));
    const QString original = library() + QLatin1Char('/') + QString::fromStdString(record["original"].get<std::string>());
    {
        // The scope closes the file, so the added byte is on disk before the next ingest. The name
        // still carries the old hash, which the content no longer has.
        QFile file(original);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        file.write("!");
    }
    const QString changed = QStringLiteral("Архив изменён; не перезаписываем");
    // A new transfer and a repeat of the first are both refused, so the stored original is checked
    // again even when its record already exists.
    EXPECT_EQ(failure(download(bytes), item(bytes, second)), changed);
    EXPECT_EQ(failure(download(bytes), item(bytes, first)), changed);
    QFile readBack(original);
    ASSERT_TRUE(readBack.open(QIODevice::ReadOnly));
    // The changed bytes are still there: the archive neither repairs nor replaces the file,
    // although it was just offered the right content.
    EXPECT_EQ(readBack.readAll(), bytes + "!");

    const QByteArray other = "another picture";
    Json conflicting = item(other, std::string(40, 'd'));
    ingest(download(other), conflicting);
    // Same transfer id and same bytes, but the record would now differ from the stored one. An
    // exact repeat is accepted; this is not.
    conflicting["photo"]["original_name"] = "renamed.jpg";
    EXPECT_EQ(failure(download(other), conflicting), QStringLiteral("Конфликт журнала фото"));
}

TEST_F(PhotoArchiveTest, LinksInsideTheLibraryAreRefused)
{
    const QByteArray bytes = "picture";
    QDir().mkpath(library() + QStringLiteral("/originals"));
    const QString elsewhere = temp.path() + QStringLiteral("/elsewhere");
    QDir().mkpath(elsewhere);
    // The month folder is a link that leads out of the library. Filing through it would put the
    // picture in the other folder, which has to stay empty.
    ASSERT_TRUE(QFile::link(elsewhere, library() + QStringLiteral("/originals/2024-05")));
    EXPECT_EQ(failure(download(bytes), item(bytes, first)), QStringLiteral("Архив не должен содержать ссылки"));
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
    QFile::remove(library() + QStringLiteral("/originals/2024-05"));

    QDir().mkpath(library() + QStringLiteral("/originals/2024-05"));
    const QString original = library() + QStringLiteral("/originals/2024-05/") + resourceHash(bytes) + QStringLiteral(".jpg");
    // The original is first written under a .part name. This link points to a target that does not
    // exist, so an ordinary open for writing would follow it and create the file elsewhere.
    ASSERT_TRUE(QFile::link(elsewhere + QStringLiteral("/target"), original + QStringLiteral(".part")));
    EXPECT_EQ(failure(download(bytes), item(bytes, first)), QStringLiteral("Небезопасный файл архива"));
    QFile::remove(original + QStringLiteral(".part"));

    QDir().mkpath(library() + QStringLiteral("/records"));
    const QString recordFile = library() + QStringLiteral("/records/") + QString::fromStdString(first) + QStringLiteral(".json");
    // The same trap for the record, which is first written as .tmp. The original's path is free of
    // links by now, so filing gets as far as the journal, and the last check shows that the link
    // was not followed.
    ASSERT_TRUE(QFile::link(elsewhere + QStringLiteral("/record"), recordFile + QStringLiteral(".tmp")));
    EXPECT_EQ(failure(download(bytes), item(bytes, first)), QStringLiteral("Небезопасный журнал"));
    EXPECT_FALSE(QFile::exists(elsewhere + QStringLiteral("/record")));
}
