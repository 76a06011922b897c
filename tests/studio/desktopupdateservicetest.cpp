// Desktop self-update's checks and its three operations against the stand-in update
// service over TLS, with manifests signed by the tests' own release key: what a manifest
// must be to pass, the manifest's size cap, no redirects, the streamed download with its
// SHA-256 and size checks, and the updater handed exactly its arguments.

#include "updatefixture.h"

#include "failureof.h"

#include "common/failurekinds.h"
#include "studio/desktoprelease.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// Follows an update from a signed manifest to the start of the updater, comparing the exact
// failure text where a step refuses. The verification tests call verifyDesktopRelease directly,
// several of them through refusal(), which signs whatever description it gets, so a wrong field
// arrives under a valid signature. The service tests run check, download and install against the
// relay, whose reply must be set before the call it answers. The file that download returns is
// what install takes, and install's effects are read back from disk and from the recorded
// systemd-run arguments.
class DesktopUpdateServiceTest : public UpdateFixture
{
protected:
    // The failure verifying this description gives, signed by the tests' key.
    QString refusal(const Json &description, const QUrl &base = QUrl())
    {
        // Signing comes after the caller's change to the description, so the refusal is about the
        // content and not about the signature.
        const QByteArray manifest = signedManifest(compactJsonBytes(description));
        return failureOf([&] {
            // An empty base stands for the relay's own address; a test passes another one only to
            // vary the endpoint itself.
            verifyDesktopRelease(QString::fromUtf8(manifest), base.isEmpty() ? relay.base() : base,
                                 QDateTime::currentDateTimeUtc(), QStringLiteral("host"), trust());
        });
    }
};

// Many different checks end in this one text, so a test expecting it cannot tell which check
// refused. A case should therefore break one thing only.
const QString kIncompatible = QStringLiteral("Обновление несовместимо или срок публикации истёк");
const QString kUnsafe = QStringLiteral("Небезопасный состав обновления");

} // namespace

TEST_F(DesktopUpdateServiceTest, AManifestSignedWithTheReleaseKeyIsAccepted)
{
    const Json description = release();
    // The channel "host" and the current time are arguments, so the same signed text can be
    // accepted or refused depending on who asks and when.
    const DesktopRelease verified = verifyDesktopRelease(QString::fromUtf8(signedManifest(compactJsonBytes(description))),
                                                         relay.base(), QDateTime::currentDateTimeUtc(),
                                                         QStringLiteral("host"), trust());
    // The description must come back equal to what was signed; the accessors below are then read
    // from it.
    EXPECT_EQ(verified.description, description);
    EXPECT_EQ(verified.build(), 134);
    EXPECT_EQ(verified.version(), QStringLiteral("0.25.0"));
    EXPECT_EQ(verified.sha(), sha(archive));
    EXPECT_EQ(verified.size(), archive.size());
    EXPECT_EQ(verified.url(), QUrl(artifactUrl(sha(archive))));
}

TEST_F(DesktopUpdateServiceTest, TheSignatureCoversEveryByteOfThePayload)
{
    const QByteArray payload = compactJsonBytes(release());
    const QByteArray signature = SigningKey::shared().sign(payload);
    QByteArray altered = payload;
    // Overwrites the first character of the version, turning "0.25.0" into "1.25.0". The length
    // and the JSON stay valid, which leaves the old signature as the only thing that no longer
    // fits.
    altered[altered.indexOf("0.25.0")] = '1';
    // Builds the envelope by hand, because signedManifest would sign the bytes it is given and the
    // altered payload needs the signature of the original.
    const auto manifest = [](const QByteArray &bytes, const QByteArray &sign) {
        return QString::fromUtf8(compactJsonBytes(Json::object({{"payload", bytes.toBase64().toStdString()},
                                                                 {"signature", sign.toBase64().toStdString()}})));
    };
    const QString unsigned_ = QStringLiteral("Подпись обновления не подтверждена");
    const auto verify = [&](const QString &text, const UpdateTrust &with) {
        return failureOf([&] {
            verifyDesktopRelease(text, relay.base(), QDateTime::currentDateTimeUtc(), QStringLiteral("host"), with);
        });
    };
    EXPECT_EQ(verify(manifest(altered, signature), trust()), unsigned_) << "one altered byte";
    // The manifest here is the genuine one; only the modulus is empty. A missing key has to refuse
    // and must not turn the signature check off.
    EXPECT_EQ(verify(manifest(payload, signature), UpdateTrust{relay.base(), QByteArray()}), unsigned_)
        << "a build without a release key accepts nothing";
    QByteArray otherModulus = trust().modulus;
    // A last character of '1' becomes '3' and any other becomes '1', so the modulus differs
    // whatever the tests' key is, while its length stays the same.
    otherModulus[otherModulus.size() - 1] = otherModulus.back() == '1' ? '3' : '1';
    EXPECT_EQ(verify(manifest(payload, signature), UpdateTrust{relay.base(), otherModulus}), unsigned_)
        << "another key";
    // A missing signature, and below it one that is not base64, count as a malformed manifest,
    // which has a different text from a well-formed signature that does not match.
    EXPECT_EQ(verify(QStringLiteral("{\"payload\":\"e30=\"}"), trust()), QStringLiteral("Неверный манифест"));
    EXPECT_EQ(verify(QStringLiteral("{\"payload\":\"e30=\",\"signature\":\"***\"}"), trust()),
              QStringLiteral("Неверный манифест"));
    // Valid JSON, but a list where an object is required.
    EXPECT_EQ(verify(QStringLiteral("[1]"), trust()), QStringLiteral("Неверный манифест"));
    // One character over the limit. Spaces alone are not JSON either, so getting the size text
    // shows that the length is judged before the parsing.
    EXPECT_EQ(verify(QString(DesktopRelease::largestManifest + 1, QLatin1Char(' ')), trust()),
              QStringLiteral("Слишком большой манифест"));
}

TEST_F(DesktopUpdateServiceTest, AReleaseMustFitThisInstallationAndComeFromTheEndpoint)
{
    const QString digest = sha(archive);
    const QString origin = relay.base().toString();
    struct Case
    {
        const char *name;
        std::function<void(Json &)> change;
    };
    // Each case starts from a release that would pass and spoils one field. Several sit right at a
    // limit: the installed build is 133, so 132 is older and a minimum of 134 is out of reach; a
    // size of 0 and one byte over largestArchive fall just outside the range. An expiry equal to
    // the current second is already too late, and the clock moving on during the test cannot
    // change that.
    const std::vector<Case> cases = {
        {"another host", [&](Json &r) { r["url"] = toStd(QString(artifactUrl(digest)).replace("127.0.0.1", "localhost")); }},
        {"another port", [&](Json &r) { r["url"] = toStd(QString(artifactUrl(digest)).replace(QString::number(relay.port()), "1")); }},
        {"plain http", [&](Json &r) { r["url"] = toStd(QString(artifactUrl(digest)).replace("https:", "http:")); }},
        {"a query", [&](Json &r) { r["url"] = toStd(artifactUrl(digest) + "?x=1"); }},
        {"a fragment", [&](Json &r) { r["url"] = toStd(artifactUrl(digest) + "#top"); }},
        {"user information", [&](Json &r) { r["url"] = toStd(QString(artifactUrl(digest)).replace("https://", "https://ann@")); }},
        {"another path", [&](Json &r) { r["url"] = toStd(origin + "api/desktop-updates/artifacts/other.zip"); }},
        {"a path outside the endpoint", [&](Json &r) { r["url"] = toStd(QString(artifactUrl(digest)).replace("/tessary/", "/")); }},
        {"build 132", [](Json &r) { r["build"] = 132; }},
        {"needs build 134", [](Json &r) { r["min_build"] = 134; }},
        {"expired", [](Json &r) { r["expires"] = QDateTime::currentSecsSinceEpoch(); }},
        {"console channel", [](Json &r) { r["role"] = "control"; }},
        {"windows", [](Json &r) { r["platform"] = "windows"; }},
        {"two-part version", [](Json &r) { r["version"] = "0.25"; }},
        {"uppercase digest", [&](Json &r) { r["sha256"] = toStd(digest.toUpper()); }},
        {"build as text", [](Json &r) { r["build"] = "134"; }},
        {"empty archive", [](Json &r) { r["size"] = 0; }},
        {"too large an archive", [](Json &r) { r["size"] = DesktopRelease::largestArchive + 1; }},
        {"schema 2", [](Json &r) { r["schema"] = 2; }},
    };
    for (const Case &c : cases) {
        // A fresh description for every case keeps one case's change from reaching the next.
        Json description = release();
        c.change(description);
        EXPECT_EQ(refusal(description), kIncompatible) << c.name;
    }
    // The release is left untouched with its https address; only the endpoint's scheme changes.
    EXPECT_EQ(refusal(release(), QUrl(QString(origin).replace("https:", "http:"))), kIncompatible) << "an http endpoint";
}

TEST_F(DesktopUpdateServiceTest, EveryFileOfAReleaseMustBeSafeAndThePackageWhole)
{
    // A valid entry in itself, so a case that uses it under a bad name is refused for the name
    // alone.
    const Json entry = Json::object({{"size", 1}, {"sha256", toStd(sha("x"))}});
    struct Case
    {
        const char *name;
        std::function<void(Json &)> change;
        QString failure;
    };
    // The text expected shows which rule answers. Unsafe entries, an incomplete package and a file
    // list of the wrong shape each have their own.
    const std::vector<Case> cases = {
        {"a path with ..", [&](Json &f) { f["lib/../../etc/passwd"] = entry; }, kUnsafe},
        {"a negative size", [&](Json &f) { f["lib/a.so"] = Json::object({{"size", -1}, {"sha256", toStd(sha("x"))}}); }, kUnsafe},
        {"a short digest", [&](Json &f) { f["lib/a.so"] = Json::object({{"size", 1}, {"sha256", "abc"}}); }, kUnsafe},
        {"no main program", [](Json &f) { f.erase("tessary"); }, QStringLiteral("Неполный пакет приложения")},
        // An executable of another name would never replace the program people start.
        {"another main program", [&](Json &f) {
             // Without "tessary" the package is incomplete too, yet the unsafe text is expected:
             // the names are judged before the package is checked for its main program.
             f.erase("tessary");
             f["velmiran_desktop"] = entry;
         }, kUnsafe},
        {"too large in all", [&](Json &f) {
             // This file's size equals the whole package's limit, so it is the sum with the files
             // already in the release that goes over.
             f["lib/big.so"] = Json::object({{"size", DesktopRelease::largestPackage}, {"sha256", toStd(sha("x"))}});
         }, QStringLiteral("Неполный пакет приложения")},
        {"no files", [](Json &f) { f = Json::object(); }, QStringLiteral("Неверный состав обновления")},
        {"files as a list", [](Json &f) { f = Json::array(); }, QStringLiteral("Неверный состав обновления")},
    };
    for (const Case &c : cases) {
        Json description = release();
        // The change gets a reference to the "files" field itself, so a case can replace the whole
        // object, even with a list.
        c.change(description["files"]);
        EXPECT_EQ(refusal(description), c.failure) << c.name;
    }
}

TEST(SafeUpdatePath, OnlyThePackagesOwnPlaces)
{
    struct Case
    {
        QString path;
        bool allowed;
    };
    // The two long names mark the length limit: "lib/" is 4 characters, so 236 more make 240,
    // which is allowed, and 237 make 241, which is not. The folder matters as well as the name:
    // tessary.dll is accepted at the top and in lib, but not in bin. Empty, "." and ".." parts are
    // refused even where the path would end at an allowed file.
    const std::vector<Case> cases = {
        {"tessary", true},
        {"velmiran_desktop", false},
        {"data/app.so", true},
        {"data/icudtl.dat", true},
        {"lib/libQt6Core.so.6", true},
        {"lib/" + QString(236, 'a'), true},
        {"lib/" + QString(237, 'a'), false},
        {"data/assets/qml/Main.qml", true},
        {"tessary.dll", true},
        {"lib/tessary.dll", true},
        {"bin/tessary.dll", false},
        {"lib/../tessary", false},
        {"lib/./a.so", false},
        {"lib//a.so", false},
        {"lib/", false},
        {"/tessary", false},
        {"lib/a:b.so", false},
        {"lib\\a.so", false},
        {"lib/a\nb.so", false},
        {"", false},
        {"data/other.bin", false},
        {"assets/course.json", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(safeUpdatePath(c.path), c.allowed) << c.path.toStdString();
}

TEST_F(DesktopUpdateServiceTest, CheckReadsTheChannelsManifestOnlyFromTheEndpoint)
{
    std::unique_ptr<DesktopUpdateService> service(makeService());
    // Nothing published: none.
    relay.override("GET", QStringLiteral("/api/desktop-updates/linux/host/latest.json"), StandinReply::error(404, "нет"), 1);
    // A 404 is an ordinary answer that gives an empty optional, while the redirect below has to
    // end in a failure.
    EXPECT_FALSE(runSync(service->check(), 20000).has_value());
    // A redirect is not followed.
    StandinReply moved = StandinReply::text(302, "");
    // The redirect points to an address under the same endpoint, so it is refused for being a
    // redirect and not for leading elsewhere.
    moved.headers.append({"Location", artifactUrl(sha(archive)).toUtf8()});
    relay.override("GET", QStringLiteral("/api/desktop-updates/linux/host/latest.json"), moved, 1);
    const QString redirected = failureOf([&] { runSync(service->check(), 20000); });
    EXPECT_EQ(redirected, QStringLiteral("Сервер обновлений недоступен"));

    serveRelease(release());
    const auto found = runSync(service->check(), 20000);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->build(), 134);
    const auto asked = relay.requestsTo("GET", QStringLiteral("/api/desktop-updates/linux/host/latest.json"));
    // One request for each of the three checks: the 404, the redirect and the published release. A
    // retry or a remembered answer would change the count.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_TRUE(asked.back().bearer().isEmpty()) << "no session token goes to the update service";
}

TEST_F(DesktopUpdateServiceTest, TheManifestIsCappedAtTwoMebibytes)
{
    std::unique_ptr<DesktopUpdateService> service(makeService());
    const QByteArray manifest = signedManifest(compactJsonBytes(release()));
    // Spaces after the object keep it valid JSON at any length.
    const QByteArray exact = manifest + QByteArray(DesktopRelease::largestManifest - manifest.size(), ' ');
    // Exactly largestManifest bytes, the longest body that still passes.
    serveManifest(exact);
    EXPECT_TRUE(runSync(service->check(), 20000).has_value());
    serveManifest(exact + ' ');
    // One byte more fails during the fetch with the malformed text, not with the "too large" one
    // that verifyDesktopRelease gives when it is called directly.
    EXPECT_EQ(failureOf([&] { runSync(service->check(), 20000); }), QStringLiteral("Неверный манифест"));
}

TEST_F(DesktopUpdateServiceTest, DownloadStreamsTheArchiveAndChecksItsDigest)
{
    std::unique_ptr<DesktopUpdateService> service(makeService());
    // Built straight from the description, without a signature or verification, so the test
    // exercises the download alone.
    const DesktopRelease verified{release()};
    serveArchive(archive, sha(archive));
    QList<double> shares;
    const QString file = runSync(service->download(verified, [&shares](double share) { shares << share; }), 20000);
    // The archive is cached under its own digest, so the name already says which content the file
    // must hold.
    EXPECT_EQ(file, cache() + QLatin1Char('/') + sha(archive) + QStringLiteral(".zip"));
    EXPECT_EQ(temp.read(QStringLiteral("data/desktop-updates/") + sha(archive) + QStringLiteral(".zip")), archive);
    ASSERT_FALSE(shares.isEmpty());
    // Only the final share is fixed; how many reports come before it depends on how the body
    // arrives.
    EXPECT_DOUBLE_EQ(shares.last(), 1.0);
    // The partial file must be gone once the archive has its final name.
    EXPECT_FALSE(QFile::exists(file + QStringLiteral(".partial")));
    EXPECT_EQ(archiveRequests(), 1u);
    // Again: the cached archive, without a request.
    EXPECT_EQ(runSync(service->download(verified, nullptr), 20000), file);
    // The count staying at 1 is what proves the cache was used; the returned path would be the
    // same after a second download.
    EXPECT_EQ(archiveRequests(), 1u);
}

TEST_F(DesktopUpdateServiceTest, AWrongArchiveLeavesNothingBehind)
{
    std::unique_ptr<DesktopUpdateService> service(makeService());
    const DesktopRelease verified{release()};
    const QString file = cache() + QLatin1Char('/') + sha(archive) + QStringLiteral(".zip");
    struct Case
    {
        const char *name;
        StandinReply reply;
        QString failure;
    };
    QByteArray other = archive;
    // One byte differs and the length does not, so the size check passes and only the digest can
    // notice.
    other[10] = 'X';
    // A body that is too long is reported as a wrong size, but one cut to 100 bytes as a damaged
    // file. The two texts are not interchangeable here.
    const std::vector<Case> cases = {
        {"another archive of the same size", StandinReply::text(200, other, "application/zip"),
         QStringLiteral("Файл обновления повреждён")},
        {"a longer body", StandinReply::text(200, archive + "tail", "application/zip"),
         QStringLiteral("Размер обновления не совпадает")},
        {"a shorter body", StandinReply::text(200, archive.left(100), "application/zip"),
         QStringLiteral("Файл обновления повреждён")},
        {"not found", StandinReply::error(404, "нет"), QStringLiteral("Не удалось скачать обновление")},
    };
    for (const Case &c : cases) {
        // The reply is set for one request, and all cases share one digest and so one cache path.
        // A file left by one case could be taken for the cached archive in the next, which is why
        // both names are checked after each failure.
        relay.override("GET", QStringLiteral("/api/desktop-updates/artifacts/") + sha(archive) + QStringLiteral(".zip"),
                       c.reply, 1);
        EXPECT_EQ(failureOf([&] { runSync(service->download(verified, nullptr), 20000); }), c.failure) << c.name;
        EXPECT_FALSE(QFile::exists(file)) << c.name;
        EXPECT_FALSE(QFile::exists(file + QStringLiteral(".partial"))) << c.name;
    }
}

TEST_F(DesktopUpdateServiceTest, InstallHandsTheUpdaterExactlyItsArguments)
{
    std::unique_ptr<DesktopUpdateService> service(makeService());
    const DesktopRelease verified{release()};
    serveArchive(archive, sha(archive));
    const QString file = runSync(service->download(verified, nullptr), 20000);
    runSync(service->install(verified, file), 20000);

    const QStringList made = attempts();
    // The attempt's name is read from this list below, so the test stops here unless there is
    // exactly one.
    ASSERT_EQ(made.size(), 1);
    const QString attempt = cache() + QLatin1Char('/') + made.first();
    // \A and \z tie the pattern to the whole name; "$" would also accept a line break at the end.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\Ainstall-[0-9]{16,}\\z")).match(made.first()).hasMatch());
    const QStringList arguments = systemdRunArguments();
    ASSERT_EQ(arguments.size(), 9) << arguments.join(' ').toStdString();
    // The unit's number changes with each run, so it is taken from the third argument and then
    // used to build the expected list.
    const QString unit = arguments[2].mid(QStringLiteral("--unit=").size());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\Atessary-update-[0-9]{16,}\\z")).match(unit).hasMatch()) << unit.toStdString();
    // The comparison covers order as well as content. The unit appears twice, once for systemd-run
    // and once for the script, and both must be the same. The script and the request are both
    // taken from the attempt's own folder.
    EXPECT_EQ(arguments, QStringList({QStringLiteral("--user"), QStringLiteral("--collect"), QStringLiteral("--unit=") + unit,
                                      QStringLiteral("/usr/bin/python3"), attempt + QStringLiteral("/apply_linux.py"),
                                      QStringLiteral("--request"), attempt + QStringLiteral("/request.json"),
                                      QStringLiteral("--unit"), unit}));
    // The attempt holds byte-for-byte copies of the updater's files, and it is the copied script
    // that is started, not the one among the assets.
    for (const QString &name : DesktopUpdateService::updaterFiles()) {
        QFile source(QStringLiteral(TESSARY_ASSETS_DIR "/desktop_update/") + name);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_EQ(temp.read(QStringLiteral("data/desktop-updates/") + made.first() + QLatin1Char('/') + name),
                  source.readAll())
            << name.toStdString();
    }
    const Json request = parseJsonObject(temp.read(QStringLiteral("data/desktop-updates/") + made.first()
                                                   + QStringLiteral("/request.json")));
    EXPECT_EQ(request["release"], verified.description);
    EXPECT_EQ(request["archive"], toStd(file));
    EXPECT_EQ(request["target"], toStd(temp.path() + QStringLiteral("/install")));
    EXPECT_EQ(request["profile"], toStd(profile()));
    EXPECT_EQ(request["pid"], 4242);
    EXPECT_EQ(request["old_version"], "0.24.2+133");
    // With the six fields checked above, this count rules out any additional one.
    EXPECT_EQ(request.size(), 6u);
    // active.json lies beside the attempts and points to the result path inside this one, so the
    // result can be found without knowing the attempt's name.
    const Json active = parseJsonObject(temp.read(QStringLiteral("data/desktop-updates/active.json")));
    EXPECT_EQ(active, Json::object({{"result", toStd(attempt + QStringLiteral("/result.json"))}}));
}

namespace {

// An argument as the service manager hands it to the program it starts: "$$" is a "$",
// "$NAME" and "${NAME}" are that variable's value.
QString asTheServiceManagerStartsIt(const QString &argument)
{
    // Group 1 is whatever follows the "$"; group 2 holds a name in braces and group 3 a bare one.
    // A "$" followed by anything else, such as a space, does not match and stays as it is.
    static const QRegularExpression variable(QStringLiteral("\\$(\\$|\\{([A-Za-z_][A-Za-z0-9_]*)\\}|([A-Za-z_][A-Za-z0-9_]*))"));
    QString result;
    qsizetype done = 0;
    // Matches run left to right without overlapping, so "$$HOME" gives "$" followed by the plain
    // text "HOME", not the variable's value.
    for (auto it = variable.globalMatch(argument); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        result += argument.mid(done, match.capturedStart() - done);
        // In the other branch one of the two name groups is empty, so joining them gives the name.
        // An unset variable becomes an empty string.
        if (match.captured(1) == QLatin1String("$"))
            result += QLatin1Char('$');
        else
            result += qEnvironmentVariable((match.captured(2) + match.captured(3)).toUtf8().constData());
        done = match.capturedEnd();
    }
    // Adds the text after the last match, which is the whole argument when nothing matched.
    return result + argument.mid(done);
}

} // namespace

// A data folder whose name holds a "$" (a person's name may) reaches the updater as it is,
// not as the variable the service manager would put in its place.
TEST_F(DesktopUpdateServiceTest, AFolderNamedWithADollarSignReachesTheUpdaterUnchanged)
{
    // The name holds all three forms that would be replaced, and spaces too. Passed on as it is,
    // "$$" alone would already shrink to "$" and the path would no longer exist.
    const QString data = temp.path() + QStringLiteral("/$HOME ${USER} $$");
    QDir().mkpath(data + QStringLiteral("/studio"));
    // Built here and not by makeService(), because the data folder differs; the assets and target
    // folders must then be set before install.
    DesktopUpdateService service(data + QStringLiteral("/studio"), QStringLiteral("host"), trust());
    service.setAssetsDirectory(QStringLiteral(TESSARY_ASSETS_DIR));
    service.setTargetDirectory(temp.path() + QStringLiteral("/install"));
    const DesktopRelease verified{release()};
    serveArchive(archive, sha(archive));
    const QString file = runSync(service.download(verified, nullptr), 20000);
    runSync(service.install(verified, file), 20000);

    // Attempts are looked up through this service's cache, since the fixture's cache() belongs to
    // a different data folder.
    const QStringList made = QDir(service.cache()).entryList({QStringLiteral("install-*")}, QDir::Dirs);
    ASSERT_EQ(made.size(), 1);
    const QString attempt = service.cache() + QLatin1Char('/') + made.first();
    const QStringList arguments = systemdRunArguments();
    ASSERT_EQ(arguments.size(), 9) << arguments.join(' ').toStdString();
    // Arguments 4 and 6 are the script and the request, the two that carry the data folder's path.
    // They are compared after expansion, so the test does not depend on how they were escaped.
    EXPECT_EQ(asTheServiceManagerStartsIt(arguments[4]), attempt + QStringLiteral("/apply_linux.py"));
    EXPECT_EQ(asTheServiceManagerStartsIt(arguments[6]), attempt + QStringLiteral("/request.json"));
    EXPECT_TRUE(QFile::exists(asTheServiceManagerStartsIt(arguments[6])));
}

TEST_F(DesktopUpdateServiceTest, InstallRefusesAChangedOrExpiredArchiveAndReportsAFailedStart)
{
    std::unique_ptr<DesktopUpdateService> service(makeService());
    const DesktopRelease verified{release()};
    serveArchive(archive, sha(archive));
    const QString file = runSync(service->download(verified, nullptr), 20000);

    // The clock stands exactly at the expiry second, which already counts as expired even though
    // the download succeeded earlier.
    service->setClock([&] { return QDateTime::fromSecsSinceEpoch(verified.expires(), Qt::UTC); });
    EXPECT_EQ(failureOf(service->install(verified, file)), QStringLiteral("Публикация истекла. Повторите проверку."));
    // Back to the real time, so that the next refusal can only come from the changed archive.
    service->setClock(nullptr);

    QFile changed(file);
    // ReadWrite keeps the existing content, where WriteOnly would empty the file. One byte is
    // replaced at offset 5 and the size stays the same, so the digest has to catch it.
    ASSERT_TRUE(changed.open(QIODevice::ReadWrite));
    changed.seek(5);
    changed.write("Z");
    changed.close();
    EXPECT_EQ(failureOf(service->install(verified, file)), QStringLiteral("Повторная проверка пакета не прошла"));
    // Both refusals must come before anything is created or started.
    EXPECT_TRUE(attempts().isEmpty());
    EXPECT_TRUE(systemdRunArguments().isEmpty());

    // The damaged archive is replaced by a good one, so that install gets as far as starting the
    // service.
    QFile::remove(file);
    runSync(service->download(verified, nullptr), 20000);
    temp.write(QStringLiteral("systemd/fail-run"), "");
    const QString failure = failureOf(service->install(verified, file));
    EXPECT_EQ(failure, QStringLiteral("Не удалось запустить отдельную службу обновления"));
    EXPECT_EQ(attempts().size(), 1) << "a failed start leaves its attempt behind";
}
