/*
 * Runs the workspace controller against a fake agent whose answers come from a scenario file
 * written here. The constructor creates the folders, journals and scenario and sets the
 * environment first, because an agent process inherits the environment it is started with.
 * connectAndList() then starts the agent and asks for the chat list, finishing after the
 * constructor has returned. Each change of the controller passes through followController(), which
 * records an opened VS Code project.
 */
#include "ownscene.h"

#include "galleryrecord.h"

#include "agentrules.h"
#include "vscodecafechat.h"

#include "agent/codexbridge.h"
#include "agent/offlinehistoryworker.h"
#include "agent/tessarycontroller.h"
#include "relay/networklink.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

using namespace tessary;
using namespace tessary::test;

namespace {

// The path is a string literal the build passes in as a macro; without the macro this does not
// compile.
const QString kFakeAgent = QStringLiteral(TESSARY_FAKE_AGENT);

// The preview is a Json and not a text because it may be null, as it is for the first chat. The
// source is "vscode" for all entries, so it is the originator that sets the studio's own
// conversation apart.
Json listed(const char *id, const QString &folder, const char *name, const Json &preview, const char *originator,
            const QString &journal)
{
    return Json{{"id", id},         {"cwd", toStd(folder)}, {"name", name},
                {"preview", preview}, {"updatedAt", 1700000000}, {"originator", originator},
                {"source", "vscode"}, {"path", toStd(journal)}};
}

// Every request of `method` is answered with `result`.
Json answering(const char *method, const Json &result)
{
    return rule(method, Json::array({answerWith(result)}), true);
}

} // namespace

// The controller's project root is the parent of both chat folders. The connection to
// followController() is made before the coroutine starts, so changes made while connecting are
// seen too.
OwnScene::OwnScene(GalleryRecord *record)
    : _record(record)
{
    _codexHome = _data.path() + QStringLiteral("/codex");
    _cafe = _data.path() + QStringLiteral("/work/cafe");
    _letters = _data.path() + QStringLiteral("/work/letters");
    for (const QString &folder : {_codexHome + QStringLiteral("/sessions"), _cafe, _letters})
        QDir().mkpath(folder);
    // The agent's profile folder, for the agents this program starts and its journal checks.
    qputenv("CODEX_HOME", _codexHome.toUtf8());
    // Has to come after the folders are set, since it writes their paths into the scenario, and
    // before connectAndList() starts the agent.
    writeScenario();

    const QString profile = _data.path() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    _controller = std::make_unique<TessaryController>(profile);
    _controller->enginePath = kFakeAgent;
    _controller->projectRoots = {_data.path() + QStringLiteral("/work")};
    _link = std::make_unique<NetworkLink>(_controller.get(), QUrl(QStringLiteral("http://127.0.0.1:9/tessary/")));
    connect(_controller.get(), &TessaryController::changed, this, &OwnScene::followController);
    connectAndList(this);
}

// The controller is disposed of first, then events are processed until no offline worker is left.
// The wait is bounded: 100 rounds of up to 50 ms, about 5 seconds, and a round ends sooner when no
// events are pending.
OwnScene::~OwnScene()
{
    _controller->dispose();
    // No private agent of a history read outlives the window.
    for (int round = 0; round < 100 && OfflineHistoryWorker::running() > 0; ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Each chat's session journal ends with a finished task: VS Code is done with it.
QString OwnScene::journal(const QString &thread) const
{
    const QString folder = _codexHome + QStringLiteral("/sessions/2026/12/14");
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/rollout-2026-12-14T13-06-04-") + thread + QStringLiteral(".jsonl");
    QFile file(path);
    // An existing journal is left as it is, so asking twice for one thread, as writeScenario()
    // does for "vs-cafe", gives the same path and a single set of lines.
    if (!file.exists() && file.open(QIODevice::WriteOnly)) {
        file.write(sessionJournalLine("session_meta", Json{{"id", toStd(thread)}, {"originator", "codex_vscode"}, {"source", "vscode"}}));
        // The start and the end carry the same turn id; that is what makes the task a finished
        // one.
        file.write(sessionJournalLine("event_msg", Json{{"type", "task_started"}, {"turn_id", "turn"}}));
        file.write(sessionJournalLine("event_msg", Json{{"type", "task_complete"}, {"turn_id", "turn"}}));
    }
    return path;
}

void OwnScene::writeScenario()
{
    // This one thread answers both reading and resuming. The rules go by method and not by thread
    // id, so a read of "vs-letter" gets the café thread too.
    const Json cafe = cafeChatThread(_cafe, journal(QStringLiteral("vs-cafe")));
    const Json list = Json{{"data", Json::array({listed("vs-cafe", _cafe, "Сайт кафе", nullptr, "codex_vscode",
                                                        journal(QStringLiteral("vs-cafe"))),
                                                 listed("vs-letter", _letters, "Письмо поставщику",
                                                        "Напиши поставщику муки", "codex_vscode",
                                                        journal(QStringLiteral("vs-letter"))),
                                                 // The studio's own conversation: never a VS Code chat.
                                                 listed("own-notes", _data.path() + QStringLiteral("/studio/projects/p-1"),
                                                        "Заметки студии", "Запиши заметку", "ai_tessary",
                                                        journal(QStringLiteral("own-notes")))})},
                           {"nextCursor", nullptr}};
    // The list's null cursor says there is no further page, so one request gives the whole list.
    const Json rules = Json::array({answering("thread/list", list),
                                    answering("thread/read", Json{{"thread", cafe}}),
                                    answering("thread/resume", Json{{"thread", cafe}, {"model", "gpt-5.5"},
                                                                     {"reasoningEffort", "medium"}})});
    const QString scenario = _data.path() + QStringLiteral("/scenario.json");
    QFile file(scenario);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray::fromStdString(rules.dump()));
    // The file is closed when this function returns, so it is complete before the agent is
    // started.
    qputenv("FAKE_AGENT_SCENARIO", scenario.toUtf8());
}

// Static and given a guarded pointer, because the scene may be destroyed while the coroutine is
// suspended. Nothing touches the scene after the second wait, so one check is enough.
QCoro::Task<> OwnScene::connectAndList(QPointer<OwnScene> scene)
{
    TessaryController *controller = scene->_controller.get();
    QCoro::Task<> starting = controller->bridge->start(kFakeAgent, controller->profileDirectory);
    co_await starting;
    if (!scene)
        co_return;
    // Both flags are set by hand, as no sign-in takes place here, and they are set before the
    // chats are requested.
    controller->connected = true;
    controller->authenticated = true;
    QCoro::Task<> listing = controller->refreshVscodeChats();
    co_await listing;
}

// The signal comes for many kinds of change, so the record gets a line only when a project with
// the "vscode-" prefix is selected and the switch to it is over. A later change with the same
// project selected adds another line.
void OwnScene::followController()
{
    const auto selected = _controller->project();
    if (selected && selected->id.startsWith(QStringLiteral("vscode-")) && !_controller->switchingProject)
        _record->add(QStringLiteral("Открыт проект «") + selected->name + QStringLiteral("» · ")
                     + _controller->phase);
}
