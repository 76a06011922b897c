/*
 * Decides whether a chat may take a task, first from the agent's record and then from the session
 * journal on disk. require() answers by returning normally or by throwing the reason; it looks at
 * the disk only once the record shows nothing running. journalOf() finds the journal for it and
 * keeps the result inside the sessions folder, which require() resolves beforehand.
 */
#include "agent/vscodeidlecheck.h"

#include "agent/desktopplatform.h"
#include "agent/sessionjournal.h"
#include "agent/tessarycontroller.h"
#include "common/failurekinds.h"
#include "common/filepath.h"
#include "common/statefile.h"

#include <QDirIterator>
#include <QFileInfo>

namespace tessary {

namespace {

const QString kServiceChat = QStringLiteral("Этот служебный чат не принимает прямые поручения");
const QString kWorkingElsewhere = QStringLiteral("Этот чат выполняет задачу в другом окне. Дождитесь завершения");
const QString kNoSession = QStringLiteral("Не удалось проверить исходную сессию Codex");
const QString kBadId = QStringLiteral("Некорректный ID исходного чата");
const QString kTwoSessions = QStringLiteral("Найдены две исходные сессии");
const QString kSessionMissing = QStringLiteral("Исходная сессия недоступна; новый чат вместо неё не создаётся");
const QString kUnconfirmedEnd = QStringLiteral("У исходного чата нет подтверждённого завершения задачи");

bool isFinished(const QString &status)
{
    // Any other status, an empty one included, counts as unfinished.
    return status == QLatin1String("completed") || status == QLatin1String("failed")
        || status == QLatin1String("interrupted");
}

} // namespace

QString VscodeIdleCheck::journalOf(const Json &thread, const QString &root)
{
    const Json path = jsonMember(thread, "path");
    if (path.is_string()) {
        const QString journal = fromStd(path.get<std::string>());
        // A "path" that fails these checks is an error; the search by ID below is only for threads
        // without a string there.
        if (!QFileInfo::exists(journal) || StateFile::isSymlink(journal))
            throw FormatFailure(kSessionMissing);
        const std::optional<QString> resolved = filepath::real(journal);
        // The comparison uses the resolved path, so a linked folder on the way cannot lead outside
        // the root. The root must be resolved as well for this to hold.
        if (!resolved || !hostPathWithin(*resolved, root))
            throw FormatFailure(kSessionMissing);
        return *resolved;
    }
    const QString id = jsonValueText(jsonMember(thread, "id"));
    if (!jsonMember(thread, "id").is_string() || !TessaryController::validVscodeThreadId(id))
        throw FormatFailure(kBadId);
    std::optional<QString> chosen;
    const QString suffix = id + QStringLiteral(".jsonl");
    // Links are not followed: a journal reached only through a link is not one of ours.
    QDirIterator listing(root, QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (listing.hasNext()) {
        const QString candidate = listing.next();
        if (!candidate.endsWith(suffix) || !listing.fileInfo().isFile() || listing.fileInfo().isSymLink())
            continue;
        // The walk goes on after the first match, since only a complete one shows that the match
        // is unique. A second file ending in the same ID is refused, not chosen between.
        if (chosen)
            throw FormatFailure(kTwoSessions);
        const std::optional<QString> resolved = filepath::real(candidate);
        if (resolved && hostPathWithin(*resolved, root))
            chosen = candidate;
    }
    if (!chosen)
        throw FormatFailure(kSessionMissing);
    return *chosen;
}

void VscodeIdleCheck::require(const Json &thread)
{
    Json status = jsonMember(thread, "status");
    // The status comes either as a plain value or as an object with a "type"; both end up compared
    // below.
    if (status.is_object())
        status = jsonMember(status, "type");
    const Json turns = jsonList(thread, "turns");
    // Only an explicit false refuses; a thread without the key passes.
    if (jsonMember(thread, "canAcceptDirectInput") == Json(false))
        throw FormatFailure(kServiceChat);
    // One turn in progress is enough, whatever the thread's own status says, and "systemError" is
    // refused like a running task.
    bool running = status == Json("active") || status == Json("systemError");
    for (const Json &turn : turns)
        running = running || jsonMember(turn, "status") == Json("inProgress");
    if (running)
        throw FormatFailure(kWorkingElsewhere);

    const std::optional<QString> profile = SessionJournal::agentProfileFolder();
    if (!profile || !QFileInfo(*profile + QStringLiteral("/sessions")).isDir())
        throw FormatFailure(kNoSession);
    const std::optional<QString> root = filepath::real(*profile + QStringLiteral("/sessions"));
    if (!root)
        throw FormatFailure(kNoSession);
    const QString event = SessionJournal::lastTaskEvent(journalOf(thread, *root), true);
    // An end recorded in the journal settles it, without regard to the turns' statuses.
    if (event == QLatin1String("task_complete") || event == QLatin1String("turn_aborted"))
        return;
    // A start as the last event refuses even if the turns all read as finished.
    if (event == QLatin1String("task_started"))
        throw FormatFailure(kUnconfirmedEnd);
    // With no telling event the turns decide: "completed" and "failed" together pass, one unknown
    // status refuses, and so does a thread with no turns.
    bool allFinished = !turns.empty();
    for (const Json &turn : turns)
        allFinished = allFinished && isFinished(jsonString(turn, "status"));
    if (!allFinished)
        throw FormatFailure(kUnconfirmedEnd);
}

} // namespace tessary
