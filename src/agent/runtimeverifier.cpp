/*
 * Checks a runtime on disk against a JSON record and gives the path of its executable only when
 * everything matches. verifyCodexPackage goes from cheap to costly: canonical root, manifest
 * members, listed names, the set of files on disk, then the size, mode and digest of each file.
 * verifyManagedCodex reads a small pin and hashes the one executable it names. Both are coroutines
 * that may suspend while hashing, so open descriptors belong to a local owner in the frame. The
 * first mismatch ends the check.
 */
#include "agent/runtimeverifier.h"

#include "agent/runtimeformatfailure.h"
#include "common/filepath.h"
#include "common/filedigest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSysInfo>

#include <cstdlib>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

// Generous for a manifest of thousands of files, small enough that a damaged or hostile
// file cannot make us read gigabytes into memory.
constexpr qint64 maxManifestBytes = 16 * 1024 * 1024;
// A pin is a handful of short fields, so its bound is far tighter than the manifest's.
constexpr qint64 maxPinBytes = 64 * 1024;

// The manifest is neither listed nor counted: checkListedNames refuses it as an entry and
// listInventory skips it at the top level.
const QString manifestName = QStringLiteral("package.json");

// Closes a descriptor when the frame that holds it ends, also across suspensions.
struct Descriptor
{
    // Stays negative when open() fails, and then nothing is closed.
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool isAsciiNameChar(QChar c, bool allowDot)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'
        || u == '-' || (allowDot && u == '.');
}

bool isReservedDeviceName(const QString &segment)
{
    // Windows reserves these names whatever the extension, so only the part before the first dot
    // counts: "nul.tar.gz" gives the stem "NUL" and is refused.
    const QString stem = segment.section(QLatin1Char('.'), 0, 0).toUpper();
    static const QSet<QString> plain = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                        QStringLiteral("NUL")};
    if (plain.contains(stem))
        return true;
    // COM1 to COM9 and LPT1 to LPT9. "com0" passes for its digit and "com10" for its stem of five
    // characters.
    return stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
        && stem[3] >= QLatin1Char('1') && stem[3] <= QLatin1Char('9');
}

QByteArray readBounded(const QString &path, qint64 limit, const QString &reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeFormatFailure(reason);
    // Asks for one byte more than allowed: a file of exactly `limit` bytes passes, while a longer
    // one shows itself without being read whole.
    QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit)
        throw RuntimeFormatFailure(reason);
    return bytes;
}

Json parseRecord(const QByteArray &bytes, const QString &reason)
{
    try {
        return parseJsonObject(bytes, reason);
    } catch (const Failure &) {
        throw RuntimeFormatFailure(reason);
    }
}

bool isTextEqual(const Json &object, const char *key, const char *expected)
{
    return object.contains(key) && object[key].is_string() && object[key].get<std::string>() == expected;
}

bool isNumberOne(const Json &object, const char *key)
{
    // 1.0 passes too, as the JSON library compares integer and floating numbers by value; the text
    // "1" does not.
    return object.contains(key) && object[key].is_number() && object[key] == 1;
}

void checkManifestMembers(const Json &manifest)
{
    const bool fitting = isNumberOne(manifest, "schema") && isTextEqual(manifest, "kind", "velmiran-codex-runtime")
        && isTextEqual(manifest, "platform", "linux")
        && isTextEqual(manifest, "architecture", nativeArchitecture().toStdString().c_str())
        && isTextEqual(manifest, "entrypoint", "codex") && manifest.contains("version")
        && manifest["version"].is_string();
    if (!fitting)
        throw RuntimeFormatFailure(runtimereason::incompatible);
    // Reading a missing key of a const Json is undefined, so this relies on readManifest having
    // proved that "files" is there and is an object.
    const Json &files = manifest["files"];
    for (const QString &required : runtimeRequirements(QStringLiteral("linux"))) {
        if (!files.contains(required.toStdString()))
            throw RuntimeFormatFailure(runtimereason::incompatible);
    }
}

void checkListedNames(const Json &files)
{
    for (const auto &entry : files.items()) {
        const QString key = fromStd(entry.key());
        if (key == manifestName)
            throw RuntimeFormatFailure(runtimereason::unsafeFilename);
        // split() keeps empty parts, so "/codex", "a//b" and "a/" each give an empty segment and
        // are refused, as ".." is for its leading dot.
        for (const QString &segment : key.split(QLatin1Char('/'))) {
            if (!safeRuntimeName(segment))
                throw RuntimeFormatFailure(runtimereason::unsafeFilename);
        }
    }
}

Json readManifest(const QString &root)
{
    const QString path = root + QLatin1Char('/') + manifestName;
    if (!QFileInfo(path).isFile())
        throw RuntimeFormatFailure(runtimereason::manifestUnsafe);
    const Json manifest = parseRecord(readBounded(path, maxManifestBytes, runtimereason::manifestUnreadable),
                                      runtimereason::manifestUnreadable);
    if (!manifest.contains("files") || !manifest["files"].is_object())
        throw RuntimeFormatFailure(runtimereason::manifestUnreadable);
    return manifest;
}

struct DirClose
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};

// Only regular files and folders belong in a package; a link is never followed.
bool isFileOrFolder(DIR *dir, const char *name, bool &folder)
{
    struct stat info {};
    if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    folder = S_ISDIR(info.st_mode);
    return folder || S_ISREG(info.st_mode);
}

// Every regular file under `folder`, by its path relative to the package; links and
// other special entries are refused.
void listInventory(const QString &folder, const QString &prefix, QSet<QString> &inventory)
{
    std::unique_ptr<DIR, DirClose> dir(::opendir(QFile::encodeName(folder).constData()));
    if (!dir)
        throw RuntimeFormatFailure(runtimereason::unsafeEntity);
    QStringList subfolders;
    while (dirent *entry = ::readdir(dir.get())) {
        const QByteArray raw(entry->d_name);
        if (raw == "." || raw == "..")
            continue;
        bool isFolder = false;
        if (!isFileOrFolder(dir.get(), entry->d_name, isFolder))
            throw RuntimeFormatFailure(runtimereason::unsafeEntity);
        const QString name = QFile::decodeName(raw);
        // The kind of the entry was checked above, before this exception, so a manifest that is a
        // link is refused as well. A "package.json" in a subfolder counts as an ordinary file and
        // must be listed.
        if (isFolder)
            subfolders << name;
        else if (!(prefix.isEmpty() && name == manifestName))
            inventory.insert(prefix + name);
    }
    // Closed before descending, so one folder at a time is open however deep the tree goes.
    dir.reset();
    for (const QString &name : subfolders)
        listInventory(folder + QLatin1Char('/') + name, prefix + name + QLatin1Char('/'), inventory);
}

void checkInventory(const QString &root, const Json &files)
{
    QSet<QString> inventory;
    listInventory(root, QString(), inventory);
    // Keys and set entries are both unique, so equal counts together with every listed name being
    // found prove the two sets equal. An extra file is thus refused just as a missing one is.
    if (qsizetype(files.size()) != inventory.size())
        throw RuntimeFormatFailure(runtimereason::inventoryDiffers);
    for (const auto &entry : files.items()) {
        if (!inventory.contains(fromStd(entry.key())))
            throw RuntimeFormatFailure(runtimereason::inventoryDiffers);
    }
}

bool isFilePin(const Json &pin)
{
    return pin.is_object() && pin.contains("sha256") && isSha256Hex(pin["sha256"]) && pin.contains("size")
        && pin["size"].is_number_integer() && pin.contains("executable") && pin["executable"].is_boolean();
}

bool sizeMatches(const Json &size, off_t actual)
{
    // The JSON library holds a parsed non-negative integer as unsigned, so each kind is compared
    // in its own type. A size of -1 takes the second path and matches no file.
    if (size.is_number_unsigned())
        return size.get<std::uint64_t>() == std::uint64_t(actual);
    return size.get<std::int64_t>() == std::int64_t(actual);
}

// The arguments are taken by value, so they live in the coroutine frame and stay valid across the
// suspension at the hash.
QCoro::Task<> verifyPinnedFile(QString root, std::string key, Json pin)
{
    if (!isFilePin(pin))
        throw RuntimeFormatFailure(runtimereason::invalidFilePin);
    const QString path = root + QLatin1Char('/') + fromStd(key);
    Descriptor file;
    // O_NOFOLLOW covers only the last component; the inventory has already refused links among the
    // folders above it. Everything below asks this descriptor and not the path, so type, size,
    // mode and digest belong to one and the same file.
    file.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw RuntimeFormatFailure(runtimereason::fileDamaged);
    if (!sizeMatches(pin["size"], info.st_size))
        throw RuntimeFormatFailure(runtimereason::fileDamaged);
    // Any one of the three execute bits is enough: mode 0744 passes, 0644 does not.
    if (pin["executable"].get<bool>() && (info.st_mode & 0111) == 0)
        throw RuntimeFormatFailure(runtimereason::fileDamaged);
    const QString digest = co_await FileDigest::sha256Hex(file.fd, runtimereason::fileDamaged);
    if (digest != fromStd(pin["sha256"].get<std::string>()))
        throw RuntimeFormatFailure(runtimereason::fileDamaged);
}

void checkManagedPin(const Json &pin)
{
    // Each member is tested for presence and type before it is read, so the order of the terms
    // matters. "executable" must be exactly the digest followed by "/codex", which leaves the pin
    // no way to name a path elsewhere.
    const bool fitting = isNumberOne(pin, "schema") && isTextEqual(pin, "platform", "linux") && pin.contains("sha256")
        && isSha256Hex(pin["sha256"]) && pin.contains("version") && pin["version"].is_string()
        && !pin["version"].get<std::string>().empty() && pin.contains("executable")
        && pin["executable"].is_string()
        && pin["executable"].get<std::string>() == pin["sha256"].get<std::string>() + "/codex";
    if (!fitting)
        throw RuntimeFormatFailure(runtimereason::invalidPin);
}

} // namespace

bool safeRuntimeName(const QString &segment)
{
    // The first character may not be a dot, which rules out ".", ".." and hidden names in one
    // test.
    if (segment.isEmpty() || !isAsciiNameChar(segment[0], false))
        return false;
    for (QChar c : segment) {
        if (!isAsciiNameChar(c, true))
            return false;
    }
    // Windows drops a trailing dot, so "codex." and "codex" would name the same file there.
    if (segment.endsWith(QLatin1Char('.')))
        return false;
    return !isReservedDeviceName(segment);
}

QStringList runtimeRequirements(const QString &platform)
{
    if (platform != QLatin1String("linux"))
        return {};
    // Written as manifest keys, relative and with forward slashes, because checkManifestMembers
    // looks them up as they stand.
    return {QStringLiteral("codex"),           QStringLiteral("codex-code-mode-host"),
            QStringLiteral("rg"),              QStringLiteral("codex-package.json"),
            QStringLiteral("codex-resources/bwrap"), QStringLiteral("codex-path/rg")};
}

QString nativeArchitecture()
{
#if defined(__x86_64__)
    return QStringLiteral("x64");
#elif defined(__aarch64__)
    return QStringLiteral("arm64");
#else
    // Qt's own word for the processor; the manifest's "architecture" must equal it exactly.
    return QSysInfo::buildCpuArchitecture();
#endif
}

bool isSha256Hex(const Json &value)
{
    if (!value.is_string())
        return false;
    const std::string &text = value.get_ref<const std::string &>();
    if (text.size() != 64)
        return false;
    // Uppercase is refused because digests are compared as plain text, and the managed folder is
    // named by the digest.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

QCoro::Task<QString> verifyCodexPackage(QString packageDirectory)
{
    if (!filepath::isCanonical(packageDirectory))
        throw RuntimeFormatFailure(runtimereason::rootNotCanonical);
    const QString root = QDir::cleanPath(QFileInfo(packageDirectory).absoluteFilePath());
    const Json manifest = readManifest(root);
    checkManifestMembers(manifest);
    const Json files = manifest["files"];
    // Names are checked before any of them is joined to the root, and the inventory before the
    // hashing, so a wrong set of files is refused without reading their contents.
    checkListedNames(files);
    checkInventory(root, files);
    // One file after another, so only one descriptor is held for hashing at a time.
    for (const auto &entry : files.items())
        co_await verifyPinnedFile(root, entry.key(), entry.value());
    co_return root + QStringLiteral("/codex");
}

QCoro::Task<QString> verifyManagedCodex(QString managedDirectory)
{
    const QString pinPath = managedDirectory + QStringLiteral("/active.json");
    if (!filepath::isCanonical(managedDirectory) || !QFileInfo(pinPath).isFile())
        throw RuntimeFormatFailure(runtimereason::pathNotRegular);
    const Json pin = parseRecord(readBounded(pinPath, maxPinBytes, runtimereason::invalidPin), runtimereason::invalidPin);
    checkManagedPin(pin);
    const std::string sha256 = pin["sha256"].get<std::string>();
    // Built from the digest; checkManagedPin has shown that the pin's "executable" says the same.
    const QString executable = managedDirectory + QLatin1Char('/') + fromStd(sha256) + QStringLiteral("/codex");
    Descriptor file;
    file.fd = ::open(QFile::encodeName(executable).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    // The file may already be open when one of these tests fails; the Descriptor closes it as the
    // exception leaves.
    if (!filepath::isCanonical(executable) || file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw RuntimeFormatFailure(runtimereason::checksumMismatch);
    const QString digest = co_await FileDigest::sha256Hex(file.fd, runtimereason::checksumMismatch);
    if (digest != fromStd(sha256))
        throw RuntimeFormatFailure(runtimereason::checksumMismatch);
    co_return executable;
}

} // namespace tessary
