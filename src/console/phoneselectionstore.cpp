/*
 * Keeps two small pieces of console state as JSON objects on disk. Both readers go through
 * readObject, which folds a missing file, a standard exception and a non-object into one empty
 * result, so they need a single test before falling back to defaults. Both writers check the
 * folder, build a complete object and hand it to writeQuietly. Nothing is cached: each read opens
 * its file anew, and neither file depends on the other.
 */
#include "console/phoneselectionstore.h"

#include "common/json.h"
#include "common/statefile.h"
#include "console/relayids.h"

#include <QDir>

namespace tessary {
namespace {

const QString linkRefused = QStringLiteral("Файл выбора пульта не должен быть ссылкой");

std::optional<Json> readObject(const QString &path)
{
    try {
        const std::optional<QByteArray> bytes = StateFile::read(path, linkRefused, 4 * StateFile::KiB);
        if (!bytes)
            return std::nullopt;
        Json value = parseJson(*bytes);
        // The readers call value() on the result without checking its type, so an array or a bare
        // string has to end as nullopt here.
        if (value.is_object())
            return value;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

Json textOrNull(const std::optional<QString> &value)
{
    return value ? Json(toStd(*value)) : Json(nullptr);
}

void writeQuietly(const QString &path, const Json &value)
{
    try {
        StateFile::rewriteInPlace(path, compactJsonBytes(value), linkRefused);
    } catch (const std::exception &) {
        // A lost memory of the selection only costs the person a choice at the next start.
    }
}

} // namespace

PhoneSelectionStore::PhoneSelectionStore(QString profileDirectory)
    : _directory(std::move(profileDirectory))
{
}

bool PhoneSelectionStore::profileExists() const
{
    // QDir takes an empty path for the current directory, so without the first test an unset
    // profile would pass as existing.
    return !_directory.isEmpty() && QDir(_directory).exists();
}

PhoneSelection PhoneSelectionStore::readSelection() const
{
    PhoneSelection selection;
    const std::optional<Json> saved = readObject(QDir(_directory).filePath(selectionName()));
    if (!saved)
        return selection;
    const Json host = saved->value("host", Json());
    // An absent host reads as null and is accepted as none chosen. With a host of "a/b" everything
    // stays empty; with "pc-1" and a project of 5 the result is the host alone.
    if (!host.is_null() && !(host.is_string() && RelayIds::safe(fromStd(host.get<std::string>()))))
        return selection;
    if (host.is_string())
        selection.host = fromStd(host.get<std::string>());
    const Json project = saved->value("project", Json());
    if (!project.is_null() && !project.is_string())
        return selection;
    if (project.is_string())
        selection.project = fromStd(project.get<std::string>());
    const Json conversation = saved->value("conversation_id", Json());
    if (conversation.is_string() && RelayIds::safe(fromStd(conversation.get<std::string>())))
        selection.conversation = fromStd(conversation.get<std::string>());
    return selection;
}

bool PhoneSelectionStore::readFullAccess() const
{
    const std::optional<Json> saved = readObject(QDir(_directory).filePath(accessName()));
    // A missing key reads as null, which differs from false and so gives true.
    return !saved || saved->value("full_access", Json()) != Json(false);
}

void PhoneSelectionStore::writeSelection(const PhoneSelection &selection) const
{
    if (!profileExists())
        return;
    Json value = Json::object();
    value["host"] = textOrNull(selection.host);
    value["project"] = textOrNull(selection.project);
    value["conversation_id"] = textOrNull(selection.conversation);
    writeQuietly(QDir(_directory).filePath(selectionName()), value);
}

void PhoneSelectionStore::writeFullAccess(bool fullAccess) const
{
    if (!profileExists())
        return;
    Json value = Json::object();
    value["full_access"] = fullAccess;
    writeQuietly(QDir(_directory).filePath(accessName()), value);
}

} // namespace tessary
