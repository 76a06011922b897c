#include "agent/offlinehistoryreader.h"

#include "agent/codexbridge.h"
#include "agent/offlinehistoryworker.h"
#include "agent/projectfolders.h"
#include "agent/sessionjournal.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/filepath.h"
#include "common/statefile.h"

#include <QSet>

#include <functional>

namespace tessary {

namespace {

const QString kOtherThread = QStringLiteral("Изменился исходный разговор");
const QString kNoJournal = QStringLiteral("Исходный журнал истории недоступен");
const QString kOutsideProfile = QStringLiteral("Исходный журнал вне профиля Codex");
const QString kNoCatalogue = QStringLiteral("Каталог Codex недоступен");
const QString kBadPage = QStringLiteral("Неверная страница каталога");
constexpr int kMaxCursors = 1000;

Json member(const Json &object, const char *key)
{
    if (!object.is_object())
        return Json();
    const auto found = object.find(key);
    return found == object.end() ? Json() : *found;
}

Json listOf(const Json &object, const char *key)
{
    const Json value = member(object, key);
    return value.is_array() ? value : Json::array();
}

// A value as the catalogue keeps it: text as it is, nothing as "", anything else as JSON.
Json asText(const Json &value)
{
    if (value.is_string())
        return value;
    if (value.is_null())
        return "";
    return compactJson(value);
}

bool inside(const QString &path, const QString &folder)
{
    return path.startsWith(folder + QLatin1Char('/'));
}

Json reduceItem(const Json &item)
{
    const QString type = jsonString(item, "type");
    Json reduced = Json::object();
    reduced["id"] = member(item, "id");
    reduced["type"] = member(item, "type");
    if (type == QLatin1String("agentMessage")) {
        reduced["text"] = member(item, "text");
        reduced["phase"] = member(item, "phase");
        return reduced;
    }
    Json content = Json::array();
    for (const Json &part : listOf(item, "content")) {
        if (!part.is_object() || jsonString(part, "type") != QLatin1String("text"))
            continue;
        Json text = Json::object();
        text["type"] = "text";
        text["text"] = member(part, "text");
        content.push_back(std::move(text));
    }
    reduced["content"] = std::move(content);
    return reduced;
}

QCoro::Task<Json> visibleThreadJob(QString threadId, QString profileFolder, CodexBridge *bridge)
{
    QCoro::Task<Json> reading = OfflineHistoryReader::visibleThread(bridge, threadId, profileFolder);
    co_return co_await reading;
}

QCoro::Task<Json> catalogueJob(QString excludedFolder, CodexBridge *bridge)
{
    QCoro::Task<Json> listing = OfflineHistoryReader::historyCatalog(bridge, excludedFolder);
    co_return co_await listing;
}

} // namespace

QString OfflineHistoryReader::checkedJournal(const Json &thread, const QString &threadId, const QString &profileFolder)
{
    const std::optional<QString> profile = filepath::real(profileFolder);
    if (!profile)
        throw FileSystemFailure(QStringLiteral("%1: профиль Codex недоступен").arg(profileFolder));
    const Json path = member(thread, "path");
    if (!path.is_string())
        throw FormatFailure(kNoJournal);
    const QString journal = fromStd(path.get<std::string>());
    if (!journal.endsWith(threadId + QStringLiteral(".jsonl")) || StateFile::isSymlink(journal))
        throw FormatFailure(kNoJournal);
    const std::optional<QString> resolved = filepath::real(journal);
    if (!resolved)
        throw FileSystemFailure(QStringLiteral("%1: журнал сессии недоступен").arg(journal));
    if (!inside(*resolved, *profile + QStringLiteral("/sessions"))
        && !inside(*resolved, *profile + QStringLiteral("/archived_sessions")))
        throw FormatFailure(kOutsideProfile);
    return *resolved;
}

Json OfflineHistoryReader::reduceThread(const Json &thread, const QString &lastTaskEvent)
{
    Json turns = Json::array();
    const Json listed = listOf(thread, "turns");
    qsizetype lastIndex = -1;
    for (qsizetype index = 0; index < qsizetype(listed.size()); ++index) {
        if (listed[index].is_object())
            lastIndex = index;
    }
    for (qsizetype index = 0; index < qsizetype(listed.size()); ++index) {
        const Json &turn = listed[index];
        if (!turn.is_object())
            continue;
        Json reduced = Json::object();
        reduced["id"] = member(turn, "id");
        reduced["status"] = lastTaskEvent == QLatin1String("task_started") && index == lastIndex
            ? Json("inProgress")
            : member(turn, "status");
        Json items = Json::array();
        for (const Json &item : listOf(turn, "items")) {
            const QString type = jsonString(item, "type");
            if (item.is_object() && (type == QLatin1String("userMessage") || type == QLatin1String("agentMessage")))
                items.push_back(reduceItem(item));
        }
        reduced["items"] = std::move(items);
        turns.push_back(std::move(reduced));
    }
    Json result = Json::object();
    result["id"] = member(thread, "id");
    result["cwd"] = member(thread, "cwd");
    result["status"] = member(thread, "status");
    result["turns"] = std::move(turns);
    return result;
}

Json OfflineHistoryReader::catalogueEntry(const Json &thread, bool archived)
{
    Json entry = Json::object();
    entry["id"] = member(thread, "id");
    entry["cwd"] = asText(member(thread, "cwd"));
    entry["name"] = member(thread, "name");
    entry["preview"] = asText(member(thread, "preview"));
    entry["updatedAt"] = member(thread, "updatedAt");
    entry["_archived"] = archived;
    return entry;
}

QCoro::Task<Json> OfflineHistoryReader::visibleThread(CodexBridge *bridge, QString threadId, QString profileFolder)
{
    Json params = Json::object();
    params["threadId"] = toStd(threadId);
    params["includeTurns"] = true;
    QCoro::Task<Json> reading = bridge->request(QStringLiteral("thread/read"), params);
    const Json answer = co_await reading;
    const Json thread = member(answer, "thread").is_null() ? Json::object() : member(answer, "thread");
    if (!thread.is_object())
        throw FormatFailure(kOtherThread);
    if (member(thread, "id") != Json(toStd(threadId)))
        throw FormatFailure(kOtherThread);
    const QString journal = checkedJournal(thread, threadId, profileFolder);
    co_return reduceThread(thread, SessionJournal::lastTaskEvent(journal, false));
}

QCoro::Task<Json> OfflineHistoryReader::historyCatalog(CodexBridge *bridge, QString excludedFolder)
{
    QSet<QString> taken;
    Json list = Json::array();
    for (const bool archived : {false, true}) {
        QSet<QString> cursors;
        std::optional<QString> cursor;
        while (true) {
            Json params = Json::object();
            params["limit"] = 100;
            params["sourceKinds"] = Json::array({"vscode"});
            params["archived"] = archived;
            if (cursor)
                params["cursor"] = toStd(*cursor);
            QCoro::Task<Json> listing = bridge->request(QStringLiteral("thread/list"), params);
            const Json answer = co_await listing;
            const Json data = member(answer, "data");
            if (!data.is_array())
                throw FormatFailure(kNoCatalogue);
            for (const Json &thread : data) {
                const Json id = member(thread, "id");
                if (!thread.is_object() || !id.is_string())
                    continue;
                const QString key = fromStd(id.get<std::string>());
                if (taken.contains(key))
                    continue;
                taken.insert(key);
                const Json folder = asText(member(thread, "cwd"));
                const QString directory = fromStd(folder.get<std::string>());
                if (!excludedFolder.isEmpty() && (directory == excludedFolder || inside(directory, excludedFolder)))
                    continue;
                list.push_back(catalogueEntry(thread, archived));
            }
            const Json next = member(answer, "nextCursor");
            if (!next.is_string())
                break;
            const QString text = fromStd(next.get<std::string>());
            if (cursors.contains(text) || cursors.size() + 1 > kMaxCursors)
                throw FormatFailure(kBadPage);
            cursors.insert(text);
            cursor = text;
        }
    }
    co_return list;
}

QCoro::Task<Json> OfflineHistoryReader::readNativeVisibleThread(QString executable, QString workingDirectory,
                                                               QString threadId)
{
    // The profile folder is looked up here, where the environment belongs to the program.
    const QString profileFolder = SessionJournal::agentProfileFolder().value_or(QString());
    OfflineHistoryWorker::Job job = std::bind(visibleThreadJob, threadId, profileFolder, std::placeholders::_1);
    QCoro::Task<Json> running = OfflineHistoryWorker::run(executable, workingDirectory, std::move(job));
    co_return co_await running;
}

QCoro::Task<Json> OfflineHistoryReader::readNativeHistoryCatalog(QString executable, QString workingDirectory,
                                                                QString excludedFolder)
{
    OfflineHistoryWorker::Job job = std::bind(catalogueJob, excludedFolder, std::placeholders::_1);
    QCoro::Task<Json> running = OfflineHistoryWorker::run(executable, workingDirectory, std::move(job));
    co_return co_await running;
}

} // namespace tessary
