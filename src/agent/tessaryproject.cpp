/*
 * Converts a project between the struct, the JSON entry of the projects file and a variant map.
 * Reading goes through fromJson, which checks fields as it copies them and throws Failure at the
 * first broken one, so the caller gets a whole project or none. Writing goes through toJson, which
 * cuts the conversation to its newest part, while toVariant passes it uncut. An optional without a
 * value becomes null in JSON and an invalid QVariant in the map.
 */
#include "agent/tessaryproject.h"

#include "common/exactpattern.h"
#include "common/failure.h"
#include "common/jsonvariant.h"

#include <QRegularExpression>

namespace tessary {

namespace {

Json optionalJson(const std::optional<QString> &value)
{
    return value ? Json(toStd(*value)) : Json(nullptr);
}

QVariant optionalVariant(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant();
}

// Must not return: after calling it, the readers below go on to dereference the found entry as a
// string.
[[noreturn]] void refuse(const char *key)
{
    throw Failure(QStringLiteral("Неверное поле проекта: %1").arg(QLatin1String(key)));
}

// A string, or none for null or a missing key; any other type breaks the rule.
std::optional<QString> optionalText(const Json &entry, const char *key)
{
    const auto found = entry.find(key);
    if (found == entry.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        refuse(key);
    return fromStd(found->get<std::string>());
}

// An empty string passes, so a project may have an empty name; an empty id is stopped afterwards
// by validId.
QString requiredText(const Json &entry, const char *key)
{
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string())
        refuse(key);
    return fromStd(found->get<std::string>());
}

} // namespace

bool TessaryProject::validId(const QString &id)
{
    // Built on the first call and shared by later ones. The + needs at least one character, which
    // rules out an empty id.
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[a-z0-9-]+"));
    return pattern.match(id).hasMatch();
}

Json TessaryProject::toJson() const
{
    Json entry = Json::object();
    entry["id"] = toStd(id);
    entry["name"] = toStd(name);
    entry["threadId"] = optionalJson(threadId);
    entry["title"] = optionalJson(title);
    entry["model"] = optionalJson(model);
    entry["effort"] = optionalJson(effort);
    entry["directory"] = optionalJson(directory);
    entry["previewPort"] = previewPort ? Json(*previewPort) : Json(nullptr);
    entry["exampleName"] = optionalJson(exampleName);
    Json last = Json::array();
    const size_t count = messages.is_array() ? messages.size() : 0;
    // Comparing before subtracting keeps the unsigned difference from wrapping: 250 messages give
    // first = 150 and save entries 150 to 249, while 40 messages give 0 and save them all.
    const size_t first = count > size_t(savedMessages) ? count - size_t(savedMessages) : 0;
    for (size_t i = first; i < count; ++i)
        last.push_back(messages[i]);
    entry["messages"] = std::move(last);
    return entry;
}

TessaryProject TessaryProject::fromJson(const Json &entry)
{
    if (!entry.is_object())
        throw Failure(QStringLiteral("Неверная запись проекта"));
    TessaryProject project;
    project.id = requiredText(entry, "id");
    if (!validId(project.id))
        refuse("id");
    project.name = requiredText(entry, "name");
    project.threadId = optionalText(entry, "threadId");
    project.title = optionalText(entry, "title");
    project.model = optionalText(entry, "model");
    project.effort = optionalText(entry, "effort");
    project.directory = optionalText(entry, "directory");
    project.exampleName = optionalText(entry, "exampleName");
    const auto port = entry.find("previewPort");
    // A port that is null or not an integer leaves the field empty; unlike a text field of the
    // wrong type, it does not refuse the entry.
    if (port != entry.end() && port->is_number_integer())
        project.previewPort = port->get<qint64>();
    const auto messages = entry.find("messages");
    // A missing key keeps the struct's empty array, but null is not an array and is refused.
    if (messages != entry.end()) {
        if (!messages->is_array())
            refuse("messages");
        for (const Json &message : *messages) {
            if (!message.is_object())
                refuse("messages");
        }
        project.messages = *messages;
    }
    return project;
}

QVariantMap TessaryProject::toVariant() const
{
    QVariantMap map;
    map.insert(QStringLiteral("id"), id);
    map.insert(QStringLiteral("name"), name);
    map.insert(QStringLiteral("directory"), optionalVariant(directory));
    map.insert(QStringLiteral("threadId"), optionalVariant(threadId));
    map.insert(QStringLiteral("model"), optionalVariant(model));
    map.insert(QStringLiteral("effort"), optionalVariant(effort));
    map.insert(QStringLiteral("title"), optionalVariant(title));
    map.insert(QStringLiteral("previewPort"), previewPort ? QVariant::fromValue(*previewPort) : QVariant());
    map.insert(QStringLiteral("exampleName"), optionalVariant(exampleName));
    map.insert(QStringLiteral("messages"), jsonToVariant(messages));
    return map;
}

} // namespace tessary
