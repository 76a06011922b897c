/*
 * Reads conversations through the agent and cuts them down to what a history needs: one thread
 * with its user and agent messages, or a catalogue of "vscode" threads. The two readNative methods
 * bind their parameters into a job and pass it to OfflineHistoryWorker; given a bridge, the job
 * runs visibleThread or historyCatalog on it. Answers are checked as they arrive, and one of the
 * wrong shape throws FormatFailure. For a single thread the session journal on disk is consulted
 * too, because its last task event decides whether the last turn counts as still in progress.
 */
#include "agent/offlinehistoryreader.h"

#include "agent/codexbridge.h"
#include "agent/offlinehistoryworker.h"
#include "agent/projectfolders.h"
#include "agent/rpcfailure.h"
#include "agent/sessionjournal.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/filepath.h"
#include "common/statefile.h"

#include <QPointer>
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

// Compares text only. The added slash keeps "/a/bc" out of "/a/b", and the folder itself does not
// count as inside, so a caller that wants it included must test for equality as well.
bool inside(const QString &path, const QString &folder)
{
    return path.startsWith(folder + QLatin1Char('/'));
}

// Expects an item that reduceThread has let through, so whatever is not an agent message is
// treated as a user message. Of that only the text parts are kept, each rebuilt with just its type
// and text.
Json reduceItem(const Json &item)
{
    const QString type = jsonString(item, "type");
    Json reduced = Json::object();
    reduced["id"] = jsonMember(item, "id");
    reduced["type"] = jsonMember(item, "type");
    if (type == QLatin1String("agentMessage")) {
        reduced["text"] = jsonMember(item, "text");
        reduced["phase"] = jsonMember(item, "phase");
        return reduced;
    }
    Json content = Json::array();
    for (const Json &part : jsonList(item, "content")) {
        if (!part.is_object() || jsonString(part, "type") != QLatin1String("text"))
            continue;
        Json text = Json::object();
        text["type"] = "text";
        text["text"] = jsonMember(part, "text");
        content.push_back(std::move(text));
    }
    reduced["content"] = std::move(content);
    return reduced;
}

// The strings are taken by value, so the coroutine owns its copies while it is suspended and does
// not depend on the bound job staying alive.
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

// The agent lists every thread an app-server client starts as a "vscode" one; those this
// program started itself carry its own client name as their "originator" and are its own
// conversations, not chats from VS Code. Another client's thread, or one without an
// originator, stays.
bool ownThread(const Json &thread)
{
    return jsonMember(thread, "originator") == Json(toStd(CodexBridge::clientName()));
}

} // namespace

// Makes sure that the path the agent reports is this thread's own journal inside the profile, and
// returns it resolved. The name must end in the thread id and ".jsonl", and the file must not be a
// link. A path that cannot be resolved throws FileSystemFailure, while one that breaks a rule
// throws FormatFailure.
QString OfflineHistoryReader::checkedJournal(const Json &thread, const QString &threadId, const QString &profileFolder)
{
    // The profile is resolved too, because the journal is compared in resolved form: if the
    // profile were reached through a link, its unresolved path would not be a prefix of the
    // journal's.
    const std::optional<QString> profile = filepath::real(profileFolder);
    if (!profile)
        throw FileSystemFailure(QStringLiteral("%1: профиль Codex недоступен").arg(profileFolder));
    const Json path = jsonMember(thread, "path");
    if (!path.is_string())
        throw FormatFailure(kNoJournal);
    const QString journal = fromStd(path.get<std::string>());
    if (!journal.endsWith(threadId + QStringLiteral(".jsonl")) || StateFile::isSymlink(journal))
        throw FormatFailure(kNoJournal);
    const std::optional<QString> resolved = filepath::real(journal);
    if (!resolved)
        throw FileSystemFailure(QStringLiteral("%1: журнал сессии недоступен").arg(journal));
    // Judging the resolved path means that ".." or a linked parent folder leading out of the two
    // session folders is refused, even if the reported text looked right.
    if (!inside(*resolved, *profile + QStringLiteral("/sessions"))
        && !inside(*resolved, *profile + QStringLiteral("/archived_sessions")))
        throw FormatFailure(kOutsideProfile);
    return *resolved;
}

Json OfflineHistoryReader::reduceThread(const Json &thread, const QString &lastTaskEvent)
{
    Json turns = Json::array();
    const Json listed = jsonList(thread, "turns");
    // Finds the last entry that is an object, since others are dropped below: for two turns
    // followed by null it is 1, not 2. It stays -1 when there is none.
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
        reduced["id"] = jsonMember(turn, "id");
        // A journal whose last task event is a start has a turn still running, so the last turn is
        // marked inProgress whatever status the agent gave. Earlier turns keep theirs.
        reduced["status"] = lastTaskEvent == QLatin1String("task_started") && index == lastIndex
            ? Json("inProgress")
            : jsonMember(turn, "status");
        Json items = Json::array();
        for (const Json &item : jsonList(turn, "items")) {
            const QString type = jsonString(item, "type");
            if (item.is_object() && (type == QLatin1String("userMessage") || type == QLatin1String("agentMessage")))
                items.push_back(reduceItem(item));
        }
        reduced["items"] = std::move(items);
        turns.push_back(std::move(reduced));
    }
    Json result = Json::object();
    result["id"] = jsonMember(thread, "id");
    result["cwd"] = jsonMember(thread, "cwd");
    result["status"] = jsonMember(thread, "status");
    result["turns"] = std::move(turns);
    return result;
}

// The folder and preview are forced to text, while the id, name and update time pass through
// exactly as the agent sent them.
Json OfflineHistoryReader::catalogueEntry(const Json &thread, bool archived)
{
    Json entry = Json::object();
    entry["id"] = jsonMember(thread, "id");
    entry["cwd"] = toStd(jsonValueText(jsonMember(thread, "cwd")));
    entry["name"] = jsonMember(thread, "name");
    entry["preview"] = toStd(jsonValueText(jsonMember(thread, "preview")));
    entry["updatedAt"] = jsonMember(thread, "updatedAt");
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
    // A missing thread becomes an empty object, which then fails the id check below and gives the
    // same error as an answer about another thread.
    const Json thread = jsonMember(answer, "thread").is_null() ? Json::object() : jsonMember(answer, "thread");
    if (!thread.is_object())
        throw FormatFailure(kOtherThread);
    if (jsonMember(thread, "id") != Json(toStd(threadId)))
        throw FormatFailure(kOtherThread);
    // The check comes first and hands on the resolved path, so the events are read from the very
    // path that was checked.
    const QString journal = checkedJournal(thread, threadId, profileFolder);
    co_return reduceThread(thread, SessionJournal::lastTaskEvent(journal, false));
}

// Collects the threads page by page, first the active ones and then the archived, and marks each
// copy with _archived. The text in badPageText is used only when paging does not end properly; an
// answer without a list has its own fixed message.
QCoro::Task<Json> OfflineHistoryReader::vscodeThreads(CodexBridge *bridge, QString badPageText)
{
    // Ids are remembered across both rounds, so a thread listed in both appears once, as not
    // archived.
    QSet<QString> taken;
    Json threads = Json::array();
    // The bridge can be destroyed while a request is awaited. The pointer then turns null, and the
    // check after the await ends the loop before the next request would use a dead bridge.
    QPointer<CodexBridge> alive(bridge);
    for (const bool archived : {false, true}) {
        // Each round starts with no cursor and an empty set, because the active and archived lists
        // are paged separately.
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
            if (!alive)
                throw RpcFailure(QStringLiteral("Соединение закрыто"));
            const Json data = jsonMember(answer, "data");
            if (!data.is_array())
                throw FormatFailure(kNoCatalogue);
            for (const Json &thread : data) {
                const Json id = jsonMember(thread, "id");
                if (!thread.is_object() || !id.is_string() || taken.contains(jsonValueText(id))
                    || ownThread(thread))
                    continue;
                taken.insert(jsonValueText(id));
                Json copy = thread;
                copy["_archived"] = archived;
                threads.push_back(std::move(copy));
            }
            const Json next = jsonMember(answer, "nextCursor");
            // Paging ends normally when the answer carries no string cursor, for example null on
            // the last page.
            if (!next.is_string())
                break;
            const QString text = jsonValueText(next);
            // Stops paging that would not end by itself. A cursor seen before means a loop, and at
            // most 1000 cursors are followed, so one round asks for no more than 1001 pages.
            if (cursors.contains(text) || cursors.size() + 1 > kMaxCursors)
                throw FormatFailure(badPageText);
            cursors.insert(text);
            cursor = text;
        }
    }
    co_return threads;
}

QCoro::Task<Json> OfflineHistoryReader::historyCatalog(CodexBridge *bridge, QString excludedFolder)
{
    QCoro::Task<Json> listing = vscodeThreads(bridge, kBadPage);
    const Json threads = co_await listing;
    Json list = Json::array();
    for (const Json &thread : threads) {
        const QString directory = jsonValueText(jsonMember(thread, "cwd"));
        // The empty test matters: with an empty folder, inside would look for the prefix "/" and
        // drop every thread that has an absolute directory.
        if (!excludedFolder.isEmpty() && (directory == excludedFolder || inside(directory, excludedFolder)))
            continue;
        list.push_back(catalogueEntry(thread, jsonMember(thread, "_archived") == Json(true)));
    }
    co_return list;
}

QCoro::Task<Json> OfflineHistoryReader::readNativeVisibleThread(QString executable, QString workingDirectory,
                                                               QString threadId)
{
    // The profile folder is looked up here, where the environment belongs to the program.
    const QString profileFolder = SessionJournal::agentProfileFolder().value_or(QString());
    // The bind stores copies of the id and the folder and leaves one argument open, the bridge, to
    // be supplied when the job is called.
    OfflineHistoryWorker::Job job = std::bind(visibleThreadJob, threadId, profileFolder, std::placeholders::_1);
    QCoro::Task<Json> running = OfflineHistoryWorker::run(executable, workingDirectory, std::move(job));
    co_return co_await running;
}

QCoro::Task<Json> OfflineHistoryReader::readNativeHistoryCatalog(QString executable, QString workingDirectory,
                                                                QString excludedFolder)
{
    // No profile folder is needed here, as the catalogue is built from the agent's answers alone
    // and opens no journal.
    OfflineHistoryWorker::Job job = std::bind(catalogueJob, excludedFolder, std::placeholders::_1);
    QCoro::Task<Json> running = OfflineHistoryWorker::run(executable, workingDirectory, std::move(job));
    co_return co_await running;
}

} // namespace tessary
