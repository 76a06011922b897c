/*
 * Builds the configuration that starts the document and browser tool servers, after checking the
 * installed files. For each kind a binding file in the data directory is read, its shape and
 * digest are checked, and then the files it lists and the interpreter are hashed. The digest also
 * names the runtime folder, so it goes into a path only after the shape check. A missing
 * installation gives nothing, a faulty one throws. The combined entry point turns those throws
 * into notices, so that trouble with one kind leaves the other kind's servers in place.
 */
#include "tools/toolbinding.h"

#include "common/crypto.h"
#include "common/exactjson.h"
#include "common/failure.h"
#include "common/filepath.h"
#include "common/pinnedfile.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

// What differs between the two installations.
struct ToolKind
{
    qint64 maxBindingBytes;
    const QStringList &fileNames;
    // For a wrong shape, then a digest that differs, then a file or interpreter that fails its
    // check. None ends in a full stop, as the notices add their own.
    QString malformedText;
    QString changedText;
    QString fileCheckText;
};

const ToolKind &documentKind()
{
    static const ToolKind kind{32000, ToolBinding::documentFileNames(),
                               QStringLiteral("Неполный комплект обработки документов"),
                               QStringLiteral("Изменился комплект обработки документов"),
                               QStringLiteral("Проверка обработки документов не пройдена")};
    return kind;
}

const ToolKind &browserKind()
{
    static const ToolKind kind{8192, ToolBinding::browserFileNames(),
                               QStringLiteral("Некорректная установка браузерных инструментов"),
                               QStringLiteral("Изменилась установка браузерных инструментов"),
                               QStringLiteral("Проверка браузерных инструментов не пройдена")};
    return kind;
}

const QString documentBindingText = QStringLiteral("Некорректная установка обработки документов");
// A binding that does not read as an object with a file map: an installation that was
// interrupted, or a file spoilt since.
const QString documentDamagedText = QStringLiteral(
    "Установка обработки документов повреждена: её описание испорчено. Установите обработку документов заново");
const QString browserPathText = QStringLiteral("Недопустимый путь браузерных инструментов");
// The same for the browser tools' binding.
const QString browserDamagedText = QStringLiteral(
    "Установка браузерных инструментов повреждена: её описание испорчено. Установите браузерные инструменты заново");
// browserDamagedText must end in exactly these words, or the notice would give the advice twice.
const QString browserReinstallText = QStringLiteral("Установите браузерные инструменты заново");

QString textOf(const Json &value)
{
    return fromStd(value.get<std::string>());
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// Throws a plain runtime_error, not a Failure, so browserToolsConfig shows its general text and
// this English message stays out of the notice.
[[noreturn]] void fileSystemError(const QString &what, const QString &path)
{
    throw std::runtime_error(what.toStdString() + " " + path.toStdString() + ": " + std::strerror(errno));
}

// Closes the file on every way out, exceptions included; a negative number means nothing was
// opened. Copying is off, since two owners would close the same number twice.
class Descriptor
{
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// The binding file's bytes when it is a regular file (not a link) of at most `limit`
// bytes; none otherwise. A file that cannot be read fails with `unreadableText`.
std::optional<QByteArray> readBindingFile(const QString &path, qint64 limit, const QString &unreadableText)
{
    struct stat info;
    Descriptor fd(PinnedFile::openRegular(path, &info));
    if (fd.get() < 0 || info.st_size > limit)
        return std::nullopt;
    // Room for one byte past the limit shows a file that grew after its size was taken: with a
    // limit of 8192, reading 8193 bytes means refusal.
    QByteArray bytes(qsizetype(limit + 1), Qt::Uninitialized);
    qsizetype total = 0;
    while (total < bytes.size()) {
        const ssize_t count = ::read(fd.get(), bytes.data() + total, size_t(bytes.size() - total));
        // A signal can interrupt a read before any data arrives; the read is then repeated.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw Failure(unreadableText);
        if (count == 0)
            break;
        total += count;
    }
    if (total > limit)
        return std::nullopt;
    bytes.truncate(total);
    return bytes;
}

// The binding's object; text that is not a JSON object fails with `damagedText`.
Json parseBinding(const QByteArray &bytes, const QString &damagedText)
{
    Json binding = tryParseJson(bytes);
    if (!binding.is_object())
        throw Failure(damagedText);
    return binding;
}

// Equal counts together with every wanted name present leave no room for an extra file, because
// the wanted names are distinct.
bool hasExactlyNames(const Json &files, const QStringList &names)
{
    if (!files.is_object() || files.size() != size_t(names.size()))
        return false;
    return std::all_of(names.begin(), names.end(), [&](const QString &name) { return files.contains(toStd(name)); });
}

// Schema, digest form, interpreter path and exact file list.
bool isWellFormed(const Json &binding, const QStringList &names)
{
    const auto python = binding.find("python");
    // The tests run in order, so the path is read as text only once "python" is known to be there
    // and to be a string. A missing schema or file map becomes null and so fails.
    return binding.value("schema", Json()) == 1 && PinnedFile::isHexDigest(binding.value("digest", Json()))
           && python != binding.end() && python->is_string() && QDir::isAbsolutePath(textOf(*python))
           && hasExactlyNames(binding.value("files", Json()), names);
}

void checkShape(const Json &binding, const ToolKind &kind)
{
    if (!isWellFormed(binding, kind.fileNames))
        throw Failure(kind.malformedText);
    // Comes second, as it relies on both keys being present. The digest is computed again from the
    // file map, so an edited hash no longer fits the recorded digest.
    if (ToolBinding::fileMapDigest(binding["files"]) != textOf(binding["digest"]))
        throw Failure(kind.changedText);
}

// One listed file or the interpreter: the expected digest's form, a regular file at the
// path itself, no link anywhere on the way, and the content's SHA-256.
QCoro::Task<bool> fileMatches(QString path, Json expected)
{
    // GCC 12 destroys temporaries inside a co_await expression twice: awaited tasks are locals.
    QCoro::Task<bool> checking
        = PinnedFile::matches(std::move(path), std::move(expected), QStringLiteral("Не удалось прочитать файл"));
    co_return co_await std::move(checking);
}

// The binding is taken by value because the reference to its file map must stay valid across each
// suspension. Files are checked one at a time, and the first mismatch ends the check.
QCoro::Task<> checkFiles(Json binding, QString runtimeFolder, QString failureText)
{
    const Json &files = binding["files"];
    for (auto it = files.begin(); it != files.end(); ++it) {
        QCoro::Task<bool> checking = fileMatches(runtimeFolder + QLatin1Char('/') + fromStd(it.key()), it.value());
        const bool matches = co_await std::move(checking);
        if (!matches)
            throw Failure(failureText);
    }
    // The interpreter has an absolute path of its own, so it is checked apart from the runtime
    // folder's files; a missing hash arrives as null.
    QCoro::Task<bool> checking = fileMatches(textOf(binding["python"]), binding.value("python_sha256", Json()));
    const bool interpreterMatches = co_await std::move(checking);
    if (!interpreterMatches)
        throw Failure(failureText);
}

Json serverEntry(const Json &python, const QStringList &arguments)
{
    Json args = Json::array();
    for (const QString &argument : arguments)
        args.push_back(toStd(argument));
    Json entry = Json::object();
    entry["command"] = python;
    entry["args"] = args;
    entry[ToolBinding::approvalModeKey] = ToolBinding::approvalMode;
    return entry;
}

Json singleServer(const char *name, Json entry)
{
    Json servers = Json::object();
    servers[name] = std::move(entry);
    Json config = Json::object();
    config["mcp_servers"] = std::move(servers);
    return config;
}

// Whether the document binding path names something to check; a dangling link names nothing.
bool documentBindingPresent(const QString &path)
{
    struct stat info;
    // stat follows links, so a link to a file counts as present here and readBindingFile then
    // refuses it, while a directory counts as nothing installed.
    if (::stat(encoded(path).constData(), &info) == 0)
        return !S_ISDIR(info.st_mode);
    // A missing path, or a parent that is not a folder, means not installed; other errors, such as
    // denied access, are failures.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw Failure(documentBindingText);
}

// Whether anything at all is at the browser binding path, links included.
bool browserBindingPresent(const QString &path)
{
    struct stat info;
    // lstat looks at the link itself, so even a dangling link or a directory counts as present and
    // is then refused on reading, unlike for documents.
    if (::lstat(encoded(path).constData(), &info) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw Failure(browserKind().malformedText);
}

// One configuration holding the first one's servers, then the second one's.
Json mergedServers(const std::optional<Json> &first, const std::optional<Json> &second)
{
    Json servers = Json::object();
    // Pointers spare copying the configurations. On an equal server name the later part would win;
    // the two names used here differ.
    for (const std::optional<Json> *part : std::array{&first, &second}) {
        if (!*part)
            continue;
        const Json &entries = (**part).at("mcp_servers");
        for (auto it = entries.begin(); it != entries.end(); ++it)
            servers[it.key()] = it.value();
    }
    Json config = Json::object();
    config["mcp_servers"] = std::move(servers);
    return config;
}

QString chatsGoOnNotice(const QString &problem)
{
    return problem + QStringLiteral(". Чаты работают без обработки документов.");
}

// The browser's own refusals name only what is wrong; the notice adds what to do.
QString browserChatsGoOnNotice(const QString &problem)
{
    // browserDamagedText already ends in the advice and gets only the closing sentence;
    // browserPathText gets the advice first.
    const QString action = problem.endsWith(browserReinstallText) ? QString() : QStringLiteral(". ") + browserReinstallText;
    return problem + action + QStringLiteral(". Чаты работают без браузерных инструментов.");
}

// The runtime folder with its links resolved; a folder that cannot be resolved (a missing
// one) fails with the file system's own error.
QString resolvedFolder(const QString &path)
{
    const std::optional<QString> resolved = filepath::real(path);
    if (!resolved)
        fileSystemError(QStringLiteral("Cannot resolve"), path);
    return *resolved;
}

} // namespace

const QStringList &ToolBinding::documentFileNames()
{
    static const QStringList names = {
        QStringLiteral("entry.py"), QStringLiteral("host/__init__.py"),
        QStringLiteral("host/file_dispatch/__init__.py"), QStringLiteral("host/file_dispatch/core.py"),
        QStringLiteral("host/executor/__init__.py"), QStringLiteral("host/executor/files.py"),
        QStringLiteral("host/executor/protocol.py"), QStringLiteral("host/file_control.py"),
        QStringLiteral("host/photo_control.py"), QStringLiteral("host/documents/__init__.py"),
        QStringLiteral("host/documents/__main__.py"), QStringLiteral("host/documents/calculation.py"),
        QStringLiteral("host/documents/core.py"), QStringLiteral("host/documents/delivery.py"),
        QStringLiteral("host/documents/formats.py"), QStringLiteral("host/documents/mcp.py"),
        QStringLiteral("host/documents/office_worker.py"), QStringLiteral("host/documents/rpc.py"),
        QStringLiteral("host/documents/sandbox.py"), QStringLiteral("host/documents/saving.py"),
    };
    return names;
}

const QStringList &ToolBinding::browserFileNames()
{
    static const QStringList names = {
        QStringLiteral("entry.py"), QStringLiteral("host/__init__.py"),
        QStringLiteral("host/browser/__init__.py"), QStringLiteral("host/browser/core.py"),
        QStringLiteral("host/browser/cli.py"), QStringLiteral("host/browser/mcp.py"),
    };
    return names;
}

// Sorting first makes the digest independent of the order in which the binding lists its files.
// The kind of sorting matters beyond ASCII: U+1F600 starts with the unit D83D and so comes before
// U+FF5E, although its UTF-8 bytes sort after.
QString ToolBinding::fileMapDigest(const Json &files)
{
    QList<std::pair<QString, const Json *>> entries;
    for (auto it = files.begin(); it != files.end(); ++it)
        entries.append({fromStd(it.key()), &it.value()});
    // QString compares UTF-16 code units.
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    Json sorted = Json::object();
    for (const auto &[key, value] : entries)
        sorted[toStd(key)] = *value;
    return resourceHash(exactJson(sorted));
}

QCoro::Task<std::optional<Json>> ToolBinding::documentBinding(QString dataDirectory)
{
    const QString bindingPath = dataDirectory + QStringLiteral("/documents/binding.json");
    if (!documentBindingPresent(bindingPath))
        co_return std::nullopt;
    const auto bytes = readBindingFile(bindingPath, documentKind().maxBindingBytes, documentBindingText);
    if (!bytes)
        throw Failure(documentBindingText);
    Json binding = parseBinding(*bytes, documentDamagedText);
    // Tested before the shape, so that a binding without a file map asks for a fresh installation
    // instead of being called incomplete.
    if (!jsonIsObject(binding, "files"))
        throw Failure(documentDamagedText);
    checkShape(binding, documentKind());
    // The digest is known to be hexadecimal by now, so it cannot add a slash or dots to the path.
    const QString runtimeFolder = dataDirectory + QStringLiteral("/runtime/document-tools/") + textOf(binding["digest"]);
    co_await checkFiles(binding, runtimeFolder, documentKind().fileCheckText);
    // These two keys go into the returned object only, after the digest check; documentToolsConfig
    // reads them for the command line.
    binding["entry"] = toStd(runtimeFolder + QStringLiteral("/entry.py"));
    binding["root"] = toStd(dataDirectory + QStringLiteral("/documents"));
    co_return binding;
}

QCoro::Task<std::optional<Json>> ToolBinding::documentToolsConfig(QString profileDirectory)
{
    // The data directory is the folder above the profile, so profiles side by side share one
    // installation.
    const std::optional<Json> binding = co_await documentBinding(filepath::lexicalParent(profileDirectory));
    if (!binding)
        co_return std::nullopt;
    QStringList arguments;
    // -I starts Python isolated, without its environment variables or the user's own packages.
    arguments << QStringLiteral("-I") << textOf((*binding)["entry"]) << QStringLiteral("--root")
              << textOf((*binding)["root"]) << QStringLiteral("--mcp");
    co_return singleServer("velmiran_documents", serverEntry((*binding)["python"], arguments));
}

QCoro::Task<std::optional<Json>> ToolBinding::browserOnlyToolsConfig(QString profileDirectory)
{
    const QString dataDirectory = filepath::normalisedAbsolute(filepath::lexicalParent(profileDirectory));
    const QString bindingPath = dataDirectory + QStringLiteral("/browser/mcp-binding.json");
    if (!browserBindingPresent(bindingPath))
        co_return std::nullopt;
    const ToolKind &kind = browserKind();
    const auto bytes = readBindingFile(bindingPath, kind.maxBindingBytes, kind.malformedText);
    if (!bytes)
        throw Failure(kind.malformedText);
    const Json binding = parseBinding(*bytes, browserDamagedText);
    checkShape(binding, kind);
    const QString runtimeFolder = dataDirectory + QStringLiteral("/runtime/browser-tools/") + textOf(binding["digest"]);
    // The two paths differ when a link lies anywhere on the way, which is refused; a missing
    // folder throws from resolvedFolder instead.
    if (resolvedFolder(runtimeFolder) != filepath::normalisedAbsolute(runtimeFolder))
        throw Failure(browserPathText);
    co_await checkFiles(binding, runtimeFolder, kind.fileCheckText);
    QStringList arguments;
    arguments << QStringLiteral("-I") << runtimeFolder + QStringLiteral("/entry.py") << QStringLiteral("--root")
              << dataDirectory + QStringLiteral("/browser") << QStringLiteral("--requests")
              << dataDirectory + QStringLiteral("/browser/mcp-requests");
    co_return singleServer("velmiran_browser", serverEntry(binding["python"], arguments));
}

// Awaits the browser tools, then the documents, each in a try of its own, so a failure of one
// becomes a notice and the other is still checked. With neither installed, the configuration stays
// unset and there is no notice.
QCoro::Task<ThreadTools> ToolBinding::browserToolsConfig(QString profileDirectory)
{
    ThreadTools tools;
    std::optional<Json> browser;
    try {
        // The directory is copied, not moved, because the document check below needs it again.
        QCoro::Task<std::optional<Json>> browsing = browserOnlyToolsConfig(profileDirectory);
        browser = co_await browsing;
    } catch (const Failure &failure) {
        // A Failure brings its own text into the notice; other exceptions give the general one.
        tools.browserNotice = browserChatsGoOnNotice(failure.message());
    } catch (const std::exception &) {
        tools.browserNotice = browserChatsGoOnNotice(browserKind().fileCheckText);
    }
    std::optional<Json> documents;
    try {
        QCoro::Task<std::optional<Json>> checking = documentToolsConfig(profileDirectory);
        documents = co_await checking;
    } catch (const Failure &failure) {
        tools.documentNotice = chatsGoOnNotice(failure.message());
    } catch (const std::exception &) {
        tools.documentNotice = chatsGoOnNotice(documentKind().fileCheckText);
    }
    if (browser || documents)
        tools.config = mergedServers(browser, documents);
    co_return tools;
}

std::optional<QString> ThreadTools::notice() const
{
    // Both problems are joined in one line, the browser's first; the result is empty when neither
    // kind had one.
    if (browserNotice && documentNotice)
        return *browserNotice + QLatin1Char(' ') + *documentNotice;
    return browserNotice ? browserNotice : documentNotice;
}

// Forwards to the member of the same name; its failures pass through to the caller.
QCoro::Task<std::optional<Json>> documentBinding(QString dataDirectory)
{
    co_return co_await ToolBinding::documentBinding(std::move(dataDirectory));
}

QCoro::Task<ThreadTools> browserToolsConfig(QString profileDirectory)
{
    QCoro::Task<ThreadTools> configuring = ToolBinding::browserToolsConfig(std::move(profileDirectory));
    co_return co_await configuring;
}

} // namespace tessary
