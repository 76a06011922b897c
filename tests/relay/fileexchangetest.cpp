#include "relaytestfixture.h"

#include "common/crypto.h"
#include "relay/fileexchange.h"
#include "relay/receivedfile.h"

#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Gives repeatable content that differs from byte to byte: 7, 138, then 269 % 251 = 18. The values
// repeat only after 251 bytes, a prime, so blocks of a power-of-two size that were swapped or
// doubled would not compare equal.
QByteArray patternBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + 7) % 251);
    return bytes;
}

// Uses lstat, so a link would report its own mode and not its target's. If the call fails the
// struct stays zeroed and the result is 0, which matches none of the expected modes.
int modeOf(const QString &path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return int(info.st_mode & 0777);
}

} // namespace

// Runs each of its tests twice, the parameter choosing between a plain and a TLS relay.
class FileExchangeTest : public RelayFixture, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override { startRelay(GetParam()); }
    QString downloads() const { return temp.path() + QStringLiteral("/downloads"); }
};

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, FileExchangeTest, ::testing::Values(false, true));

TEST_P(FileExchangeTest, SentFileArrivesByteIdentical)
{
    const QByteArray content = patternBytes(300000);
    temp.write(QStringLiteral("report.bin"), content);
    FileExchange exchange(link.get());
    qint64 lastSent = 0;
    const Json item = runSync(exchange.send(temp.file(QStringLiteral("report.bin")), QStringLiteral("Отчёт.bin"),
                                            QStringLiteral("host-1"), {}, QStringLiteral("file"),
                                            [&lastSent](qint64 done, qint64) { lastSent = done; }));
    EXPECT_EQ(lastSent, content.size());
    const auto announced = relay.requestsTo("POST", QStringLiteral("/api/transfers"));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].json()["direction"], "to_phone");   // a host link sends to the phone
    // The kind "file" is left out of the announcement, whereas another kind such as "dictation" is
    // named in it.
    EXPECT_FALSE(announced[0].json().contains("kind"));
    const auto uploads = relay.requestsTo("PUT", QStringLiteral("/api/transfers/%1/content")
                                                     .arg(QString::fromStdString(item["id"].get<std::string>())));
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("Content-Type"), QByteArray("application/octet-stream"));
    EXPECT_EQ(uploads[0].bearer(), link->token());

    // Takes a copy of the relay's only transfer, as it stands after the upload, so the fetch works
    // from what a receiver would be given.
    Json listed = relay.state().transfers.begin()->second.item;
    EXPECT_EQ(listed["state"], "ready");
    qint64 lastReceived = 0;
    const QString file = runSync(exchange.fetch(listed, downloads(), [&lastReceived](qint64 done, qint64 total) {
        lastReceived = done;
        EXPECT_EQ(total, 300000);
    }));
    EXPECT_EQ(file, downloads() + QStringLiteral("/Отчёт.bin"));
    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), content);
    EXPECT_EQ(lastReceived, content.size());
    // The data is collected under the ".part" name; after success only the final name may remain.
    EXPECT_FALSE(QFileInfo::exists(file + QStringLiteral(".part")));
}

TEST_P(FileExchangeTest, WrongSha256LeavesNoFile)
{
    Json item = relay.addTransfer(QStringLiteral("a.txt"), "hello", Json::object());
    // "HELLO" is as long as "hello", so the size check passes and the hash alone can refuse the
    // file.
    item["sha256"] = toStd(resourceHash("HELLO"));
    FileExchange exchange(link.get());
    EXPECT_EQ(failureOf(exchange.fetch(item, downloads())), QStringLiteral("Проверка SHA-256 не пройдена"));
    EXPECT_TRUE(QDir(downloads()).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
}

class FileExchangePlainTest : public RelayFixture
{
protected:
    void SetUp() override { startRelay(false); }
    // Only builds the path. Tests that need the folder beforehand create it, and one puts a link
    // in its place.
    QString downloads() const { return temp.path() + QStringLiteral("/downloads"); }
    QString idOf(const Json &item) const { return QString::fromStdString(item["id"].get<std::string>()); }
};

TEST_F(FileExchangePlainTest, TransferNames)
{
    // The length limit is inclusive: 180 characters pass and 181 do not. A leading dot, either
    // kind of slash and control characters including 0x7f are refused, while spaces, Cyrillic
    // letters and a trailing dot are allowed.
    const std::vector<std::pair<QString, bool>> cases = {
        {QString(180, QLatin1Char('a')), true},
        {QString(181, QLatin1Char('a')), false},
        {QString(), false},
        {QStringLiteral(".hidden"), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("a\tb"), false},
        {QStringLiteral("a") + QChar(0x7f), false},
        {QStringLiteral("Фото 1.jpg"), true},
        {QStringLiteral("a.b."), true},
    };
    for (const auto &[name, safe] : cases)
        EXPECT_EQ(FileExchange::safeTransferName(name), safe) << name.toStdString();
}

TEST_F(FileExchangePlainTest, FileSizes)
{
    // The unit is chosen from the byte count before rounding. 1048575 is one byte short of a
    // mebibyte, so it stays in KiB and 1023.999 rounds to "1024.0 КиБ".
    const std::vector<std::pair<qint64, QString>> cases = {
        {0, QStringLiteral("0 Б")},           {1023, QStringLiteral("1023 Б")},
        {1024, QStringLiteral("1.0 КиБ")},    {1536, QStringLiteral("1.5 КиБ")},
        {1048575, QStringLiteral("1024.0 КиБ")}, {1048576, QStringLiteral("1.0 МиБ")},
        {26214400, QStringLiteral("25.0 МиБ")},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(FileExchange::fileSize(bytes), text) << bytes;
}

TEST_F(FileExchangePlainTest, SendRefusesBadNamesAndSizesBeforeAnnouncing)
{
    temp.write(QStringLiteral("empty"), QByteArray());
    QFile big(temp.file(QStringLiteral("big")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // One byte over the limit. Setting the length is enough, as the content is never read before
    // the refusal.
    ASSERT_TRUE(big.resize(FileExchange::maxSize + 1));
    big.close();
    temp.write(QStringLiteral("ok"), "x");
    FileExchange exchange(link.get());
    const QString host = QStringLiteral("host-1");
    // The file itself is good here, so the name is the only thing to refuse.
    EXPECT_EQ(failureOf(exchange.send(temp.file(QStringLiteral("ok")), QStringLiteral("../x"), host)),
              QStringLiteral("Недопустимое имя файла"));
    // Here the name is good and the file is at fault. A missing file gets the same message as an
    // empty or oversized one.
    for (const QString &file : {QStringLiteral("empty"), QStringLiteral("big"), QStringLiteral("missing")}) {
        EXPECT_EQ(failureOf(exchange.send(temp.file(file), QStringLiteral("f.bin"), host)),
                  QStringLiteral("Выберите непустой файл до 25 МиБ"));
    }
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(FileExchangePlainTest, ConsoleSendsToTheHostAndNamesTheKind)
{
    // The link is replaced before the exchange is built, because the exchange is handed the bare
    // pointer. The last argument makes it a console link, which turns the direction round to
    // "to_host".
    link = std::make_unique<NetworkLink>(controller.get(), relay.base(), true);
    link->setSession(QStringLiteral("token-of-this-session-0123456789"), QStringLiteral("phone-1"), QStringLiteral("net-1"),
                     QStringLiteral("anna"), true);
    temp.write(QStringLiteral("v.wav"), "RIFF");
    FileExchange exchange(link.get());
    runSync(exchange.send(temp.file(QStringLiteral("v.wav")), QStringLiteral("v.wav"), QStringLiteral("host-1"), {},
                          QStringLiteral("dictation")));
    const Json announced = relay.requestsTo("POST", QStringLiteral("/api/transfers")).at(0).json();
    EXPECT_EQ(announced["direction"], "to_host");
    EXPECT_EQ(announced["kind"], "dictation");
    EXPECT_EQ(announced["size"], 4);
    EXPECT_EQ(announced["sha256"], toStd(resourceHash("RIFF")));
}

TEST_F(FileExchangePlainTest, UploadFailureQuotesOnlyShortBodies)
{
    temp.write(QStringLiteral("f"), "data");
    FileExchange exchange(link.get());
    // The id is made during the announcement, so the path is matched by a pattern of 40 lowercase
    // hex digits.
    const QString uploadPath = QStringLiteral("/api/transfers/[a-f0-9]{40}/content");
    // A body of 600 bytes is dropped and the message ends after the colon; the 25-byte one below
    // is quoted whole. The status code is given in both cases.
    relay.override("PUT", uploadPath, StandinReply::text(500, QByteArray(600, 'x'), "text/plain"), 1);
    EXPECT_EQ(failureOf(exchange.send(temp.file(QStringLiteral("f")), QStringLiteral("f"), QStringLiteral("host-1"))),
              QStringLiteral("Не удалось отправить файл (500): "));
    relay.override("PUT", uploadPath, StandinReply::text(413, "слишком велик", "text/plain"), 1);
    EXPECT_EQ(failureOf(exchange.send(temp.file(QStringLiteral("f")), QStringLiteral("f"), QStringLiteral("host-1"))),
              QStringLiteral("Не удалось отправить файл (413): слишком велик"));
}

TEST_F(FileExchangePlainTest, ExistingSameFileIsGivenWithoutDownloading)
{
    const Json item = relay.addTransfer(QStringLiteral("same.txt"), "content");
    QDir().mkpath(downloads());
    // The same name and the same bytes as the announced item, so the fetch can return this path
    // without asking the relay.
    temp.write(QStringLiteral("downloads/same.txt"), "content");
    FileExchange exchange(link.get());
    EXPECT_EQ(runSync(exchange.fetch(item, downloads())), downloads() + QStringLiteral("/same.txt"));
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(FileExchangePlainTest, DifferentFileOfTheSameNameIsNeverOverwritten)
{
    const Json item = relay.addTransfer(QStringLiteral("same.txt"), "new content");
    QDir().mkpath(downloads());
    // Both texts are 11 bytes long, so the size cannot tell them apart; the content has to be
    // compared.
    temp.write(QStringLiteral("downloads/same.txt"), "old content");
    FileExchange exchange(link.get());
    EXPECT_EQ(failureOf(exchange.fetch(item, downloads())),
              QStringLiteral("Файл с таким именем уже существует. Он не перезаписан."));
    EXPECT_EQ(temp.read(QStringLiteral("downloads/same.txt")), QByteArray("old content"));
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(FileExchangePlainTest, UnavailableOrShortDownloadsFail)
{
    const QString unavailable = QStringLiteral("Файл пока недоступен или размер не совпадает");
    FileExchange exchange(link.get());
    Json missing = relay.addTransfer(QStringLiteral("gone.txt"), "abc");
    // The item was valid when listed but is gone from the relay by the time it is fetched.
    relay.state().transfers.clear();
    EXPECT_EQ(failureOf(exchange.fetch(missing, downloads())), unavailable);

    Json shortOne = relay.addTransfer(QStringLiteral("short.txt"), "abc");
    // The item promises 4 bytes while the relay holds 3. The message is that of the size check,
    // not of the hash check.
    shortOne["size"] = 4;
    EXPECT_EQ(failureOf(exchange.fetch(shortOne, downloads())), unavailable);
    EXPECT_TRUE(QDir(downloads()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(FileExchangePlainTest, DownloadThatGoesSilentTimesOutAndLeavesNoPart)
{
    const Json item = relay.addTransfer(QStringLiteral("slow.bin"), QByteArray(1000, 's'));
    // Sends 400 of the 1000 announced bytes and then nothing more, so the transfer neither
    // completes nor ends by itself.
    relay.override("GET", QStringLiteral("/api/transfers/[a-f0-9]{40}/content"),
                   StandinReply::partial(QByteArray(400, 's'), 1000));
    FileExchange exchange(link.get());
    // Short limits keep the test quick. They are passed as the second argument of setLimits(), the
    // one for downloads; the first keeps its defaults.
    RelayLimits download{Millis(2000), Millis(0), Millis(2000), Millis(300), true};
    exchange.setLimits(RelayLimits{}, download);
    // The silence has to be reported as a timeout, not as a size mismatch, and the 400 bytes
    // already received must not stay on disk.
    EXPECT_EQ(failureOf(exchange.fetch(item, downloads())), RelayHttp::timeoutText());
    EXPECT_TRUE(QDir(downloads()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(FileExchangePlainTest, MalformedItemsAreRefusedBeforeAnyRequest)
{
    FileExchange exchange(link.get());
    Json item = relay.addTransfer(QStringLiteral("a.txt"), "abc");
    Json upper = item;
    upper["id"] = QString::fromStdString(item["id"].get<std::string>()).toUpper().toStdString();
    Json badName = item;
    badName["name"] = ".profile";
    Json noSize = item;
    noSize["size"] = 0;
    Json textSize = item;
    // The right number in the wrong JSON type: "3" is refused although the file does have three
    // bytes.
    textSize["size"] = "3";
    // Filed under its id, a transfer whose id ends in a line feed would leave a file name
    // with one.
    Json lineFeed = item;
    // In Qt's regular expressions a closing $ also matches just before a final line feed, so an id
    // check that relied on it would let this one through.
    lineFeed["id"] = item["id"].get<std::string>() + "\n";
    EXPECT_EQ(failureOf(exchange.fetch(upper, downloads())), QStringLiteral("Недопустимая передача"));
    EXPECT_EQ(failureOf(exchange.fetch(badName, downloads())), QStringLiteral("Недопустимая передача"));
    EXPECT_EQ(failureOf(exchange.fetch(lineFeed, downloads())), QStringLiteral("Недопустимая передача"));
    EXPECT_EQ(failureOf(exchange.fetch(noSize, downloads())), QStringLiteral("Недопустимый размер"));
    EXPECT_EQ(failureOf(exchange.fetch(textSize, downloads())), QStringLiteral("Недопустимый размер"));
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(FileExchangePlainTest, LinksAreRefused)
{
    FileExchange exchange(link.get());
    const Json item = relay.addTransfer(QStringLiteral("a.txt"), "abc");
    QDir().mkpath(temp.file(QStringLiteral("elsewhere")));
    // The link leads to an existing folder, so following it would work; it is refused for being a
    // link.
    ASSERT_TRUE(QFile::link(temp.file(QStringLiteral("elsewhere")), downloads()));
    EXPECT_EQ(failureOf(exchange.fetch(item, downloads())), QStringLiteral("Каталог не должен быть ссылкой"));

    const QString real = temp.file(QStringLiteral("real"));
    QDir().mkpath(real);
    // The folder is a real one this time, and the link sits where the partial file would go. Its
    // target does not exist, so opening the partial file through the link would create "victim".
    ASSERT_TRUE(QFile::link(temp.file(QStringLiteral("victim")), real + QStringLiteral("/a.txt.part")));
    EXPECT_EQ(failureOf(exchange.fetch(item, real)), QStringLiteral("Файл не должен быть ссылкой"));
    EXPECT_FALSE(QFileInfo::exists(temp.file(QStringLiteral("victim"))));
    // The link is left in place: a refusal does not remove what it found. isSymLink() looks at the
    // link itself, while exists() above follows links.
    EXPECT_TRUE(QFileInfo(real + QStringLiteral("/a.txt.part")).isSymLink());
}

TEST_F(FileExchangePlainTest, RemoteHttpIsRefused)
{
    FileExchange exchange(link.get());
    const Json item = relay.addTransfer(QStringLiteral("a.txt"), "abc");
    // The other tests in this class use plain HTTP with the test's own relay, so it is the remote
    // host together with http that is refused.
    link->setBase(QUrl(QStringLiteral("http://relay.example/tessary/")));
    EXPECT_EQ(failureOf(exchange.fetch(item, downloads())), QStringLiteral("Нужен HTTPS"));
    // uri() is no coroutine and throws directly, whereas the failure of fetch() comes out when its
    // task is run.
    EXPECT_THROW(exchange.uri(QStringLiteral("api/x")), Failure);
}

TEST_F(FileExchangePlainTest, SaveOnPhoneStoresPrivatelyAndConfirms)
{
    const QByteArray content = patternBytes(5000);
    const Json item = relay.addTransfer(QStringLiteral("photo.jpg"), content, Json{{"direction", "to_phone"}});
    FileExchange exchange(link.get());
    EXPECT_TRUE(runSync(exchange.saveOnPhone(item)));
    const QString folder = QFileInfo(profile()).canonicalFilePath() + QStringLiteral("/received_files");
    // Each transfer gets a folder named by its id, so two transfers with the same file name do not
    // collide.
    const QString file = folder + QLatin1Char('/') + idOf(item) + QStringLiteral("/photo.jpg");
    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), content);
    // Both folder levels are open to the owner alone, and so is the file. The modes are compared
    // exactly, so a looser umask must not show through.
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(folder + QLatin1Char('/') + idOf(item)), 0700);
    EXPECT_EQ(modeOf(file), 0600);
    // The receipt carries the hash of the content, and after it the relay marks the transfer as
    // delivered.
    ASSERT_EQ(relay.state().receipts.size(), 1u);
    EXPECT_EQ(relay.state().receipts[0]["sha256"], item["sha256"]);
    EXPECT_EQ(relay.state().transfers.begin()->second.item["state"], "delivered");
}

TEST_F(FileExchangePlainTest, SaveOnPhoneFilesAPhotoInTheArchiveBeforeTheReceipt)
{
    const QByteArray content = patternBytes(4000);
    Json photo = Json::object();
    photo["originals"] = true;
    // Milliseconds since the epoch: 1718000000000 falls on 10 June 2024, hence the folder
    // "2024-06" below.
    photo["taken"] = 1718000000000;
    photo["media_id"] = 7;
    photo["batch"] = std::string(32, 'e');
    photo["original_name"] = "IMG_7.HEIC";
    photo["mime"] = "image/heic";
    const Json item = relay.addTransfer(QStringLiteral("IMG_7.HEIC"), content,
                                        Json{{"direction", "to_phone"}, {"kind", "photo"}, {"photo", photo}});
    FileExchange exchange(link.get());
    EXPECT_TRUE(runSync(exchange.saveOnPhone(item)));
    const QString library = QFileInfo(profile()).canonicalFilePath() + QStringLiteral("/photo-library");
    // The original is filed by month and named by the hash of its content, with the extension in
    // lower case. The record beside it is named by the transfer id instead.
    QFile original(library + QStringLiteral("/originals/2024-06/") + resourceHash(content) + QStringLiteral(".heic"));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(original.readAll(), content);
    EXPECT_TRUE(QFile::exists(library + QStringLiteral("/records/") + idOf(item) + QStringLiteral(".json")));
    EXPECT_EQ(relay.state().receipts.size(), 1u);

    // Marked as a photo but without the "photo" object. The content is sound, so only the absent
    // description can stop it.
    Json undescribed = relay.addTransfer(QStringLiteral("IMG_8.HEIC"), content, Json{{"direction", "to_phone"}, {"kind", "photo"}});
    EXPECT_EQ(failureOf(exchange.saveOnPhone(undescribed)), QStringLiteral("Недопустимые метаданные фототеки"));
    EXPECT_EQ(relay.state().receipts.size(), 1u) << "a photo the archive refused is not confirmed";
}

TEST_F(FileExchangePlainTest, SaveOnPhoneRefusesALinkedReceivingFolder)
{
    const Json item = relay.addTransfer(QStringLiteral("a.txt"), "abc");
    QDir().mkpath(temp.file(QStringLiteral("elsewhere")));
    // The link is in place before the first save, so the receiving folder is found and not
    // created. The refusal comes before any download or receipt.
    ASSERT_TRUE(QFile::link(temp.file(QStringLiteral("elsewhere")), profile() + QStringLiteral("/received_files")));
    FileExchange exchange(link.get());
    EXPECT_EQ(failureOf(exchange.saveOnPhone(item)), QStringLiteral("Небезопасная папка получения"));
    EXPECT_TRUE(relay.requests().empty());
}

TEST(ReceivedFileTest, MoreBytesThanAnnouncedStopAndLeaveNoPart)
{
    // The inner block destroys the writer before the last check, so neither discard() nor the
    // destructor may leave a file under the final name.
    TempDir temp;
    {
        ReceivedFile file(temp.path(), QStringLiteral("a.bin"), 4, resourceHash("abcd"));
        // The folder is empty, so there is no finished copy to use and writing can go ahead.
        ASSERT_FALSE(file.prepare());
        file.write("abc");
        try {
            // 3 bytes are in and 2 more would make 5, over the announced 4. The chunk is refused
            // at once, without waiting for finish().
            file.write("de");
            FAIL() << "an oversized chunk was accepted";
        } catch (const Failure &failure) {
            EXPECT_EQ(failure.message(), QStringLiteral("Превышен размер файла"));
        }
        // The caller cleans up after a failed write, and discard() is what removes the partial
        // file.
        file.discard();
        EXPECT_FALSE(temp.exists(QStringLiteral("a.bin.part")));
    }
    EXPECT_FALSE(temp.exists(QStringLiteral("a.bin")));
}

TEST(ReceivedFileTest, NameTakenWhileDownloadingIsNotReplaced)
{
    TempDir temp;
    ReceivedFile file(temp.path(), QStringLiteral("a.bin"), 4, resourceHash("abcd"));
    ASSERT_FALSE(file.prepare());
    // Size and hash are both right, so finish() has no reason to fail but the taken name.
    file.write("abcd");
    // The name was free when prepare() looked and is taken only now, so finish() has to notice it.
    // A plain POSIX rename would silently replace the file.
    temp.write(QStringLiteral("a.bin"), "other");
    try {
        file.finish();
        FAIL() << "finish replaced a file";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("Файл с таким именем уже существует. Он не перезаписан."));
    }
    // Only the partial file goes; the other file under the final name keeps its content.
    file.discard();
    EXPECT_EQ(temp.read(QStringLiteral("a.bin")), QByteArray("other"));
    EXPECT_FALSE(temp.exists(QStringLiteral("a.bin.part")));
}
