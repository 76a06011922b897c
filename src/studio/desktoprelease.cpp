/*
 * Decides whether a signed update manifest describes a release this program may install.
 * `verifyDesktopRelease` unwraps the outer JSON, checks the signature over the decoded payload
 * bytes, and only then parses that payload. The release must next match this program, channel,
 * time and endpoint, and its file list must pass path and size limits. Each failed stage throws
 * with its own text, and the typed getters rely on these checks having passed.
 */
#include "studio/desktoprelease.h"

#include "common/failurekinds.h"
#include "studio/desktopversion.h"

#include <QRegularExpression>

namespace tessary {

namespace {

const QString kBadManifest = QStringLiteral("Неверный манифест");
const QString kTooLarge = QStringLiteral("Слишком большой манифест");
const QString kUnsigned = QStringLiteral("Подпись обновления не подтверждена");
const QString kIncompatible = QStringLiteral("Обновление несовместимо или срок публикации истёк");
const QString kBadFiles = QStringLiteral("Неверный состав обновления");
const QString kUnsafeFiles = QStringLiteral("Небезопасный состав обновления");
const QString kIncomplete = QStringLiteral("Неполный пакет приложения");

bool isSha256(const Json &value)
{
    // Anchored with \z because $ would also accept a trailing newline. Uppercase digits are
    // refused, so a hash has one spelling and can be compared as text.
    static const QRegularExpression hex(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    return value.is_string() && hex.match(fromStd(value.get<std::string>())).hasMatch();
}

bool isInteger(const Json &value)
{
    return value.is_number_integer();
}

// Strict base64 of a manifest string; anything else ends the check.
QByteArray decodeBase64(const Json &value)
{
    if (!value.is_string())
        throw FormatFailure(kBadManifest);
    const QByteArray text = QByteArray::fromStdString(value.get<std::string>());
    // The default decoder skips invalid characters; this option makes it report them instead.
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw FormatFailure(kBadManifest);
    return *decoded;
}

Json member(const Json &object, const char *key)
{
    // A missing key yields a null value, which fails the type checks of the callers. Looking up an
    // absent key in a const object is undefined, hence the `contains` test first.
    return object.is_object() && object.contains(key) ? object[key] : Json();
}

// The archive's address: the endpoint's own origin and path, nothing else.
bool archiveAddressAllowed(const Json &value, const QUrl &base, const QString &sha)
{
    if (!value.is_string())
        return false;
    const QUrl url(fromStd(value.get<std::string>()), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || base.scheme() != QLatin1String("https"))
        return false;
    // The default port is filled in on both sides, so an explicit 443 equals an omitted port.
    if (url.scheme() != base.scheme() || url.host() != base.host() || url.port(443) != base.port(443))
        return false;
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    // The base path is joined as it stands and must end in a slash: "/" gives
    // "/api/desktop-updates/artifacts/", whereas "/hub" would give "/hubapi/". Including the hash
    // ties the address to the archive that the manifest describes.
    const QString expected = base.path(QUrl::FullyEncoded) + QStringLiteral("api/desktop-updates/artifacts/") + sha
                             + QStringLiteral(".zip");
    return url.path(QUrl::FullyEncoded) == expected;
}

bool compatible(const Json &release, const QUrl &base, const QDateTime &now, const QString &channel)
{
    if (!release.is_object())
        return false;
    const Json schema = member(release, "schema");
    if (!schema.is_number() || schema.get<double>() != 1)
        return false;
    if (member(release, "platform") != toStd(DesktopRelease::platform())
        || member(release, "arch") != toStd(DesktopRelease::architecture()) || member(release, "role") != toStd(channel))
        return false;
    const Json build = member(release, "build");
    const Json minimum = member(release, "min_build");
    const Json expires = member(release, "expires");
    // Types are settled before the typed reads below. A number written as 5.0 is not an integer
    // here and is refused.
    if (!isInteger(build) || !isInteger(minimum) || !isInteger(expires))
        return false;
    // With build 40 running, a release of build 40 or 41 passes and 39 does not, so no downgrade
    // is offered. A `min_build` of 41 would refuse this program as too old to update directly.
    if (build.get<qint64>() < DesktopVersion::build() || minimum.get<qint64>() > DesktopVersion::build())
        return false;
    // The expiry second itself already counts as expired.
    if (now.toSecsSinceEpoch() >= expires.get<qint64>())
        return false;
    static const QRegularExpression version(QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+\\z"));
    const Json text = member(release, "version");
    if (!text.is_string() || !version.match(fromStd(text.get<std::string>())).hasMatch())
        return false;
    const Json sha = member(release, "sha256");
    if (!isSha256(sha))
        return false;
    const Json size = member(release, "size");
    // An archive needs at least one byte, whereas a single file in the package may be empty.
    if (!isInteger(size) || size.get<qint64>() < 1 || size.get<qint64>() > DesktopRelease::largestArchive)
        return false;
    return archiveAddressAllowed(member(release, "url"), base, fromStd(sha.get<std::string>()));
}

void checkFiles(const Json &files)
{
    // A missing list arrives as null and fails the object test. Exactly 4000 entries still pass.
    if (!files.is_object() || files.empty() || files.size() > size_t(DesktopRelease::mostFiles))
        throw FormatFailure(kBadFiles);
    qint64 total = 0;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const Json &entry = it.value();
        const Json size = member(entry, "size");
        if (!safeUpdatePath(fromStd(it.key())) || !isInteger(size) || size.get<qint64>() < 0
            || !isSha256(member(entry, "sha256")))
            throw FormatFailure(kUnsafeFiles);
        // Checked one by one, so that no sum of huge sizes can wrap around.
        if (size.get<qint64>() > DesktopRelease::largestPackage - total)
            throw FormatFailure(kIncomplete);
        // The total never exceeds the limit, so the subtraction above cannot go negative. With
        // 734003000 bytes counted, a file of 200 fits exactly and one of 201 is refused.
        total += size.get<qint64>();
    }
    if (!files.contains(toStd(DesktopRelease::mainProgram())))
        throw FormatFailure(kIncomplete);
}

} // namespace

// This and the other getters use `at` and a typed read, which throw if the key is missing or has
// the wrong type; a verified description has them all.
qint64 DesktopRelease::build() const
{
    return description.at("build").get<qint64>();
}

QString DesktopRelease::sha() const
{
    return fromStd(description.at("sha256").get<std::string>());
}

qint64 DesktopRelease::size() const
{
    return description.at("size").get<qint64>();
}

QUrl DesktopRelease::url() const
{
    return QUrl(fromStd(description.at("url").get<std::string>()), QUrl::StrictMode);
}

QString DesktopRelease::version() const
{
    return fromStd(description.at("version").get<std::string>());
}

qint64 DesktopRelease::expires() const
{
    return description.at("expires").get<qint64>();
}

DesktopRelease verifyDesktopRelease(const QString &manifest, const QUrl &base, const QDateTime &now,
                                    const QString &channel, const UpdateTrust &trust)
{
    // Checked before parsing, so an oversized text costs no JSON or base64 work. The count is in
    // QString characters, not bytes.
    if (manifest.size() > DesktopRelease::largestManifest)
        throw FormatFailure(kTooLarge);
    const Json signedManifest = tryParseJson(manifest.toUtf8());
    if (!signedManifest.is_object())
        throw FormatFailure(kBadManifest);
    const QByteArray payload = decodeBase64(member(signedManifest, "payload"));
    const QByteArray signature = decodeBase64(member(signedManifest, "signature"));
    // The signature covers the exact decoded bytes, so parsing must wait until it holds, and the
    // JSON must not be rewritten before this check.
    if (!trust.verifies(payload, signature))
        throw FormatFailure(kUnsigned);
    const Json release = tryParseJson(payload);
    if (release.is_discarded())
        throw FormatFailure(kBadManifest);
    if (!compatible(release, base, now, channel))
        throw FormatFailure(kIncompatible);
    // An absent "files" member becomes null here and is refused as a bad file list.
    checkFiles(member(release, "files"));
    return DesktopRelease{release};
}

bool safeUpdatePath(const QString &path)
{
    if (path.isEmpty() || path.size() > 240)
        return false;
    for (const QChar character : path) {
        if (character == QLatin1Char('\\') || character == QLatin1Char(':') || character.unicode() < 32)
            return false;
    }
    // Empty parts catch a leading, trailing or doubled slash. This must run before the prefix
    // tests below, or "lib/../tessary" would pass as a library path.
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    static const QStringList named = {DesktopRelease::mainProgram(),          QStringLiteral("tessary_network.exe"),
                                      QStringLiteral("data/icudtl.dat"),      QStringLiteral("data/app.so"),
                                      QStringLiteral("data/windows-device-runtime.json"),
                                      QStringLiteral("data/pult-client.flag")};
    if (named.contains(path))
        return true;
    // The program's libraries, and the UI toolkit's assets of this build (its QML and
    // resources, laid out under "data/assets/").
    if (path.startsWith(QLatin1String("lib/")) || path.startsWith(QLatin1String("data/assets/")))
        return true;
    // Libraries of this kind are accepted at the top level only: "a.dll" passes, "plugins/a.dll"
    // does not. Anything unlisted is refused.
    return parts.size() == 1 && path.endsWith(QLatin1String(".dll"));
}

} // namespace tessary
