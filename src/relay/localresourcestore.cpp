/*
 * Keeps the folder grants of one network and device in a JSON file and answers browsing requests
 * from them. addRoot() resolves and checks a folder before storing it. browse() reads the settings
 * afresh for each request, finds the granted folder by its id, opens it from "/" step by step
 * without following links, and returns one sorted page of names. The open descriptor is handed
 * from step to step, so the listing is made from the folder that was checked and not from a path
 * looked up a second time.
 */
#include "relay/localresourcestore.h"

#include "common/crypto.h"
#include "common/failurekinds.h"
#include "common/filepath.h"
#include "common/statefile.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tessary {
namespace {

// Both the text given to StateFile and the mark by which settings() and save() recognise its
// refusal, so the comparison depends on one shared string.
const QString unsafeConfig = QStringLiteral("unsafe_config");
const QString separateFolder = QStringLiteral("Выберите отдельную папку документов");
const QString apartFromProfile = QStringLiteral("Выберите папку документов, отдельно от профиля приложения");
const QString tooManyRoots = QStringLiteral("Разрешено до16 папок");
const QString tooLargeFolder = QStringLiteral("Каталог слишком большой; выберите более узкую папку");
constexpr qint64 configLimit = StateFile::MiB;

const QSet<QString> systemFolders = {QStringLiteral("/"), QStringLiteral("/etc"), QStringLiteral("/proc"),
                                     QStringLiteral("/sys"), QStringLiteral("/dev"), QStringLiteral("/run")};

QString lastSegment(const QString &path)
{
    return path.section(QLatin1Char('/'), -1);
}

bool inside(const QString &path, const QString &folder)
{
    // The slash keeps neighbours apart: "/home/anna" starts with "/home/ann" but is not inside it.
    // "/" already ends with one and gets no second.
    return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

std::optional<struct stat> linkStat(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

// The segments of a relative path asked for by another device; empty ones are dropped.
QStringList relativeSegments(const Json &value)
{
    const FormatFailure invalid(QStringLiteral("invalid_relative_path"));
    if (!value.is_string())
        throw invalid;
    const QString path = fromStd(value.get<std::string>());
    if (path.size() > LocalResourceStore::maxPathLength || path.contains(QLatin1Char('\\'))
        || path.contains(QLatin1Char(':')) || path.contains(QChar(0)) || path.startsWith(QLatin1Char('/')))
        throw invalid;
    QStringList segments;
    // "a//b/" gives "a" and "b"; an empty path gives no segments and means the granted folder
    // itself.
    for (const QString &segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // One test refuses ".", ".." and hidden names, so a path cannot climb out of the granted
        // folder.
        if (segment.startsWith(QLatin1Char('.')))
            throw invalid;
        segments << segment;
    }
    return segments;
}

// An open folder, closed when it goes out of scope.
class Folder
{
public:
    explicit Folder(int fd = -1)
        : _fd(fd)
    {
    }
    // The source is left with -1, so a descriptor has one owner and is closed once.
    Folder(Folder &&other) noexcept
        : _fd(std::exchange(other._fd, -1))
    {
    }
    Folder &operator=(Folder &&other) noexcept
    {
        // Without this test a move onto itself would close the descriptor and lose it.
        if (this != &other) {
            close();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    ~Folder() { close(); }

    int fd() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // Hands the descriptor over (to fdopendir).
    int release() { return std::exchange(_fd, -1); }

private:
    void close()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    int _fd;
};

// One step down from an open folder, never through a link: the folder opened is the one
// the name named at that moment, and everything below is reached through it. A name that
// is swapped for a link after any earlier look changes nothing here.
Folder openStep(int parent, const QString &name)
{
    // O_NOFOLLOW guards only the last component, which is enough because callers pass a single
    // segment. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    return Folder(::openat(parent, QFile::encodeName(name).constData(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
}

QString unavailable()
{
    return QStringLiteral("Папка недоступна: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
}

// A granted folder, opened from "/" one real folder at a time: its stored path is the
// resolved one, so a link anywhere on the way means the folder has changed.
Folder openRoot(const QString &root)
{
    Folder current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        throw Failure(unavailable());
    for (const QString &segment : root.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // The child is opened before the assignment closes its parent, so the parent's descriptor
        // is still valid for openat().
        current = openStep(current.fd(), segment);
        if (!current.valid()) {
            // A link refused by the open flags shows as ELOOP or ENOTDIR, and a file in the
            // folder's place as ENOTDIR. Other errors, such as a missing folder, keep the system's
            // text.
            if (errno == ELOOP || errno == ENOTDIR)
                throw FormatFailure(QStringLiteral("root_changed"));
            throw Failure(unavailable());
        }
    }
    return current;
}

// Each step is a folder of its own, not a link.
Folder walk(Folder root, const QStringList &segments)
{
    for (const QString &segment : segments) {
        root = openStep(root.fd(), segment);
        // Any step that cannot be opened gives this code, a missing folder as well as a link.
        if (!root.valid())
            throw FormatFailure(QStringLiteral("directory_link_denied"));
    }
    return root;
}

struct Entry
{
    QString name;
    bool directory = false;
    qint64 size = 0;
};

// One page of an open folder's visible entries after `after`, sorted by name (UTF-16
// code units), with one entry more than the page when there is one. Each entry's type is
// read through the folder without following links: a link is neither folder nor file.
std::vector<Entry> pageOf(Folder folder, const QString &after, int limit)
{
    // fdopendir() takes over the descriptor only when it succeeds, so it is released from Folder
    // afterwards; on failure Folder still closes it.
    DIR *dir = ::fdopendir(folder.fd());
    if (!dir)
        throw Failure(QStringLiteral("Не удалось открыть папку: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    folder.release();
    std::vector<Entry> kept;
    int seen = 0;
    const auto byName = [](const Entry &a, const Entry &b) { return a.name < b.name; };
    while (const dirent *item = ::readdir(dir)) {
        const QByteArray raw(item->d_name);
        if (raw == "." || raw == "..")
            continue;
        // Counted before any filtering, so hidden and skipped entries count too. This bounds the
        // work of one request: readdir() gives no useful order, and each page needs a full scan.
        if (++seen > LocalResourceStore::maxEntries) {
            ::closedir(dir);
            throw FormatFailure(tooLargeFolder);
        }
        const QString name = QFile::decodeName(raw);
        // `after` itself is left out, so a page starts just past the last name of the one before.
        // An empty `after` leaves out nothing.
        if (name.startsWith(QLatin1Char('.')) || name <= after || name.size() > LocalResourceStore::maxNameLength)
            continue;
        struct stat info {};
        // An entry that vanished since readdir() is skipped like a link, socket or device.
        if (::fstatat(::dirfd(dir), raw.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
            || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)))
            continue;
        const Entry entry{name, S_ISDIR(info.st_mode), qint64(info.st_size)};
        // Only the smallest limit + 1 names are held at a time: with a limit of 20, a 22nd entry
        // pushes out the largest, and 21 remain. Memory does not grow with the folder.
        kept.insert(std::upper_bound(kept.begin(), kept.end(), entry, byName), entry);
        if (int(kept.size()) > limit + 1)
            kept.pop_back();
    }
    ::closedir(dir);
    return kept;
}

} // namespace

LocalResourceStore::LocalResourceStore(QString profileDirectory, QString key)
    : _profile(std::move(profileDirectory))
    , _key(std::move(key))
{
}

QString LocalResourceStore::root() const
{
    // The key contains "/", which would add a folder level if it were used as it is.
    return QDir(_profile).absoluteFilePath(QStringLiteral("device-resources/") + resourceHash(_key.toUtf8()));
}

QString LocalResourceStore::config() const
{
    return root() + QStringLiteral("/access.json");
}

Json LocalResourceStore::defaults()
{
    Json settings = Json::object();
    settings["voice_messages"] = false;
    settings["roots"] = Json::array();
    return settings;
}

Json LocalResourceStore::settings() const
{
    const QString path = config();
    // Looked at before reading, so a link is refused whatever it points to.
    if (StateFile::isSymlink(path))
        throw FormatFailure(unsafeConfig);
    // A file that cannot be read as settings is reported as what it is, never repaired.
    try {
        const std::optional<QByteArray> bytes = StateFile::read(path, unsafeConfig, configLimit);
        // No file means nothing has been granted yet, which is not an error.
        return bytes ? parseJsonObject(*bytes, StateFile::notJsonText(path)) : defaults();
    } catch (const Failure &failure) {
        // The refusal code stays a plain FormatFailure. Any other Failure becomes
        // DamagedResourceSettings with its message kept, so callers can tell the two apart.
        if (failure.message() == unsafeConfig)
            throw FormatFailure(unsafeConfig);
        throw DamagedResourceSettings(failure.message());
    }
}

void LocalResourceStore::save(const Json &settings) const
{
    const QString folder = root();
    if (!QDir().mkpath(folder))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(folder));
    try {
        // The file lists folders of this computer: owner-only, like every fact about it.
        StateFile::replaceOwnerOnly(config(), compactJsonBytes(settings), unsafeConfig, QStringLiteral(".new"));
    } catch (const Failure &failure) {
        if (failure.message() == unsafeConfig)
            throw FormatFailure(unsafeConfig);
        throw;
    }
}

Json LocalResourceStore::roots(const Json &settings) const
{
    // A missing or null "roots" is an empty list, but any other type is damage: treating it as
    // empty would let addRoot() overwrite it.
    const auto found = settings.find("roots");
    if (found == settings.end() || found->is_null())
        return Json::array();
    if (!found->is_array())
        throw DamagedResourceSettings(StateFile::notJsonText(config()));
    return *found;
}

void LocalResourceStore::addRoot(const QString &path) const
{
    const std::optional<QString> resolved = filepath::real(path);
    if (!resolved)
        throw Failure(unavailable());
    const auto info = linkStat(*resolved);
    // The resolved path is judged, so a link with a harmless name does not hide a system folder or
    // a dotted one behind it.
    if (lastSegment(*resolved).startsWith(QLatin1Char('.')) || systemFolders.contains(*resolved) || !info
        || !S_ISDIR(info->st_mode))
        throw FormatFailure(separateFolder);
    // A profile folder that cannot be resolved, for instance because it does not exist yet, is
    // compared by its normalised path.
    const QString profile = filepath::real(_profile).value_or(filepath::normalisedAbsolute(_profile));
    // Checked both ways: with a profile in "/home/ann/app", granting "/home/ann/app/x" would
    // expose part of it, and granting "/home/ann" all of it.
    if (inside(*resolved, profile) || inside(profile, *resolved))
        throw FormatFailure(apartFromProfile);
    // Read afresh and written back whole, so keys other than "roots" survive.
    Json current = settings();
    Json list = roots(current);
    if (list.size() >= size_t(maxRoots))
        throw FormatFailure(tooManyRoots);
    for (const Json &granted : list) {
        if (granted.is_object() && granted.value("path", Json()) == Json(toStd(*resolved)))
            return;
    }
    Json entry = Json::object();
    // Other devices name the folder by this id in "file.list"; its path is not sent to them.
    entry["id"] = toStd(deviceRandom(18));
    entry["path"] = toStd(*resolved);
    entry["name"] = toStd(lastSegment(*resolved));
    list.push_back(entry);
    current["roots"] = list;
    save(current);
}

Json LocalResourceStore::browse(const QString &action, const Json &arguments) const
{
    // Read for each request, so a folder closed on the card is refused from the next request on.
    const Json current = settings();
    if (action == QLatin1String("file.resources"))
        return listResources(current);
    if (action == QLatin1String("file.list"))
        return listFolder(current, arguments);
    throw FormatFailure(QStringLiteral("unsupported_file_action"));
}

Json LocalResourceStore::listResources(const Json &settings) const
{
    Json list = Json::array();
    for (const Json &granted : roots(settings)) {
        if (!granted.is_object())
            continue;
        Json item = Json::object();
        // Only the id and name go out, and the path stays here. A missing one is sent as null.
        item["id"] = granted.value("id", Json());
        item["name"] = granted.value("name", Json());
        list.push_back(item);
    }
    Json result = Json::object();
    result["roots"] = list;
    result["read_only"] = true;
    return result;
}

Json LocalResourceStore::listFolder(const Json &settings, const Json &arguments) const
{
    static const QSet<QString> allowed = {QStringLiteral("resource"), QStringLiteral("path"), QStringLiteral("after"),
                                          QStringLiteral("limit")};
    if (!arguments.is_object())
        throw FormatFailure(QStringLiteral("invalid_relative_path"));
    // An unknown argument is refused instead of ignored.
    for (const auto &[key, value] : arguments.items()) {
        if (!allowed.contains(fromStd(key)))
            throw FormatFailure(QStringLiteral("invalid_relative_path"));
    }
    const Json resource = arguments.value("resource", Json());
    Json granted;
    for (const Json &candidate : roots(settings)) {
        // The id must be a string, so a request without "resource" cannot match an entry that has
        // no id either.
        if (resource.is_string() && candidate.is_object() && candidate.value("id", Json()) == resource)
            granted = candidate;
    }
    if (granted.is_null())
        throw FormatFailure(QStringLiteral("local_root_not_granted"));
    const QStringList segments = relativeSegments(arguments.value("path", Json("")));
    const QString stored = jsonString(granted, "path");
    const std::optional<QString> resolved = filepath::real(stored);
    if (!resolved)
        throw Failure(unavailable());
    // A stored path was fully resolved when granted. If it now resolves elsewhere, a link has
    // appeared on the way, and the grant no longer describes the same folder.
    if (stored.isEmpty() || *resolved != stored)
        throw FormatFailure(QStringLiteral("root_changed"));
    // openRoot() checks for links again while opening, because the path may change after the
    // comparison above.
    Folder folder = walk(openRoot(stored), segments);

    const Json after = arguments.value("after", Json(""));
    const Json limit = arguments.value("limit", Json(pageLimit));
    // A limit of 1 to 20 is accepted; 0, 21, 2.5 or "5" is refused, not clamped.
    if (!after.is_string() || !limit.is_number_integer() || limit.get<qint64>() < 1 || limit.get<qint64>() > pageLimit)
        throw FormatFailure(QStringLiteral("invalid_page"));
    const int size = int(limit.get<qint64>());
    const std::vector<Entry> page = pageOf(std::move(folder), fromStd(after.get<std::string>()), size);

    Json entries = Json::array();
    for (int index = 0; index < int(page.size()) && index < size; ++index) {
        Json item = Json::object();
        item["name"] = toStd(page[index].name);
        item["directory"] = page[index].directory;
        item["size"] = page[index].size;
        entries.push_back(item);
    }
    Json result = Json::object();
    result["entries"] = entries;
    // The extra entry is not sent; it only shows that more follows. With a limit of 20 and 21
    // entries kept, "next" is the 20th name, which the device sends back as "after". With exactly
    // 20 left it is null, and the listing ends.
    result["next"] = int(page.size()) > size ? Json(toStd(page[size - 1].name)) : Json(nullptr);
    result["read_only"] = true;
    return result;
}

} // namespace tessary
