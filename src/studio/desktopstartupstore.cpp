/*
 * Keeps the first-run choice as a small JSON object on disk, and works the choice out from
 * existing profile folders when that file is absent. Reading goes from the file through decode,
 * and damaged content throws instead of counting as no choice, so an existing setup is not taken
 * for a first run. Saving writes a new file, flushes it, sets its mode and then renames it over
 * the real name. The same exclusive create also seeds the studio's full-access switch.
 */
#include "studio/desktopstartupstore.h"

#include "common/failure.h"
#include "common/json.h"
#include "common/statefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tessary {

namespace {

const char kFileName[] = "desktop-startup.json";

// Reads errno, so it must run before another call can change it. The three-argument arg() fills
// all places in one pass, so a "%1" inside a path stays as it is.
QString systemFailure(const QString &what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

// Creates a file that must not exist yet (never through a link), writes it whole and
// flushes it to disk. Throws Failure(existsMessage) when something is already there.
void writeNewFile(const QString &path, const QByteArray &bytes, int mode, const QString &existsMessage)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST)
            throw Failure(existsMessage);
        throw Failure(systemFailure(QStringLiteral("Не удалось создать файл"), path));
    }
    // write may take fewer bytes than asked: if 40 of 100 are taken, the next round starts at byte
    // 40 and asks for the other 60.
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            // The text is built before close, which may overwrite errno.
            const QString message = systemFailure(QStringLiteral("Не удалось записать файл"), path);
            ::close(fd);
            throw Failure(message);
        }
        written += count;
    }
    const bool synced = ::fsync(fd) == 0;
    const QString message = systemFailure(QStringLiteral("Не удалось записать файл"), path);
    ::close(fd);
    if (!synced)
        throw Failure(message);
}

// Strict about the type: a 1 or a "true" in quotes is refused like a missing field.
bool isBool(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean();
}

// Returns none for a missing, mistyped or unknown value, which read turns into a Failure. Fields
// changed in encode have to be changed here too, or saved files stop being readable.
std::optional<DesktopStartupChoice> decode(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto schema = value.find("schema");
    if (schema == value.end() || !schema->is_number() || *schema != 1)
        return std::nullopt;
    const QString mode = jsonString(value, "mode");
    if (jsonString(value, "language") != QStringLiteral("ru")
        || (mode != QStringLiteral("assistant") && mode != QStringLiteral("control")))
        return std::nullopt;
    // Both fields must be known to be booleans before the get<bool> calls below.
    if (!isBool(value, "activation_complete") || !isBool(value, "full_access"))
        return std::nullopt;
    DesktopStartupChoice choice;
    choice.controlMode = mode == QStringLiteral("control");
    choice.activationComplete = value["activation_complete"].get<bool>();
    choice.fullAccess = value["full_access"].get<bool>();
    return choice;
}

} // namespace

DesktopStartupStore::DesktopStartupStore(QString dataDirectory)
    : _dataDirectory(std::move(dataDirectory))
{
}

QString DesktopStartupStore::filePath() const
{
    return _dataDirectory + QLatin1Char('/') + QLatin1String(kFileName);
}

QString DesktopStartupStore::alreadyChosenText()
{
    return QStringLiteral("Настройка уже создана в другом окне");
}

// The choice assistant(true) becomes mode "assistant", activation_complete false and full_access
// true.
QByteArray DesktopStartupStore::encode(const DesktopStartupChoice &choice)
{
    Json object = Json::object();
    object["schema"] = 1;
    object["language"] = "ru";
    object["mode"] = choice.controlMode ? "control" : "assistant";
    object["activation_complete"] = choice.activationComplete;
    object["full_access"] = choice.fullAccess;
    return compactJsonBytes(object);
}

bool DesktopStartupStore::profilePresent(const QString &profileDirectory)
{
    static const char *const markers[] = {"environment.json", "network-session.json", "node-turn.json"};
    for (const char *marker : markers) {
        // A link to a file counts, a folder of that name does not.
        if (QFileInfo(profileDirectory + QLatin1Char('/') + QLatin1String(marker)).isFile())
            return true;
    }
    return false;
}

// The studio folder is asked first, so it wins when both profiles exist. Both inferred choices
// have activationComplete set, so activationPending() is false and an old installation does not
// open as the setup wizard.
std::optional<DesktopStartupChoice> DesktopStartupStore::inferred() const
{
    if (profilePresent(_dataDirectory + QStringLiteral("/studio")))
        return DesktopStartupChoice{false, true, false};
    if (profilePresent(_dataDirectory + QStringLiteral("/control")))
        return DesktopStartupChoice{true, true, false};
    return std::nullopt;
}

std::optional<DesktopStartupChoice> DesktopStartupStore::read() const
{
    const QString path = filePath();
    const QString linkText = QStringLiteral("Настройки запуска являются ссылкой. Исходные данные сохранены.");
    StateFile::refuseSymlink(path, linkText);
    // A folder under the file's name is treated like a missing file.
    if (!StateFile::exists(path) || QFileInfo(path).isDir())
        return inferred();
    const auto bytes = StateFile::read(path, linkText, 4 * StateFile::KiB);
    if (!bytes)
        return inferred();
    const auto choice = decode(parseJson(*bytes, StateFile::notJsonText(path)));
    if (!choice)
        throw Failure(QStringLiteral("Настройки запуска повреждены. Профиль не сброшен."));
    return choice;
}

QCoro::Task<> DesktopStartupStore::save(DesktopStartupChoice choice) const
{
    // Copies only: the store may be gone when chmod returns.
    const QString path = filePath();
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // replaces the old file in one step.
    const QString temporary = path + QStringLiteral(".new");
    if (!QDir().mkpath(_dataDirectory))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(_dataDirectory));
    StateFile::refuseSymlink(path, QStringLiteral("Небезопасный файл настроек запуска"));
    const QString unfinished = QStringLiteral("Незавершённое сохранение настроек. Профиль не изменён.");
    if (StateFile::exists(temporary))
        throw Failure(unfinished);
    // Created with mode 600 already; the chmod below keeps the promise even under an odd umask.
    writeNewFile(temporary, encode(choice), 0600, unfinished);
    // Tasks are made in locals first: GCC 12 mishandles temporaries inside a co_await.
    auto protecting = StateFile::chmod(QStringLiteral("600"), temporary);
    // Throwing here or at the rename leaves the ".new" file in place, and the next save then stops
    // at the check above.
    if (co_await protecting != 0)
        throw Failure(QStringLiteral("Не удалось защитить настройки запуска"));
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0)
        throw Failure(systemFailure(QStringLiteral("Не удалось сохранить файл"), path));
}

QCoro::Task<> DesktopStartupStore::saveUnlessChosen(DesktopStartupChoice choice) const
{
    // read() also returns inferred choices, so an existing profile refuses the save just as a
    // saved file does. A Failure from a damaged file stops the save as well.
    if (read())
        throw Failure(alreadyChosenText());
    auto saving = save(choice);
    co_await saving;
}

void DesktopStartupStore::initializePermissions(const QString &profileDirectory,
                                                const DesktopStartupChoice &choice) const
{
    const QString path = profileDirectory + QStringLiteral("/desktop-input.json");
    // A present file is left alone whatever it holds, so a later change to the switch survives
    // further calls.
    if (StateFile::exists(path))
        return;
    if (!QDir().mkpath(profileDirectory))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(profileDirectory));
    Json object = Json::object();
    object["full_access"] = choice.fullAccess;
    try {
        writeNewFile(path, compactJsonBytes(object), 0644, QString());
    } catch (const Failure &) {
        // Someone wrote it between the check and the create: theirs stays.
        if (!StateFile::exists(path))
            throw;
    }
}

} // namespace tessary
