#include "ownscene.h"

#include "galleryrecord.h"

#include "agentrules.h"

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

const QString kFakeAgent = QStringLiteral(TESSARY_FAKE_AGENT);
constexpr int kTurns = 60;

QByteArray journalLine(const char *type, const Json &payload)
{
    return compactJsonBytes(Json{{"timestamp", "2026-12-14T13:06:04.000Z"}, {"type", type}, {"payload", payload}}) + '\n';
}

Json userItem(const QString &id, const QString &text)
{
    return Json{{"type", "userMessage"},
                {"id", toStd(id)},
                {"content", Json::array({Json{{"type", "text"}, {"text", toStd(text)}}})}};
}

Json agentItem(const QString &id, const QString &text)
{
    return Json{{"type", "agentMessage"}, {"id", toStd(id)}, {"text", toStd(text)}, {"phase", "final_answer"}};
}

// A chat of `kTurns` finished turns, each a task and its answer: 120 messages.
Json cafeThread(const QString &folder, const QString &journal)
{
    static const char *asks[] = {"поправь шапку сайта", "добавь фото витрины", "проверь ссылки в меню",
                                 "сделай форму заказа торта"};
    static const char *answers[] = {"Шапка исправлена, логотип теперь по центру.",
                                    "Фото добавлены в раздел «Витрина».", "Все ссылки меню открываются.",
                                    "Форма заказа готова и отправляет письмо."};
    Json turns = Json::array();
    for (int turn = 0; turn < kTurns; ++turn) {
        const int number = 2 * turn + 1;
        Json items = Json::array();
        items.push_back(userItem(QStringLiteral("u%1").arg(turn),
                                 QStringLiteral("Сообщение %1: %2").arg(number).arg(QString::fromUtf8(asks[turn % 4]))));
        items.push_back(agentItem(QStringLiteral("a%1").arg(turn), QStringLiteral("Сообщение %1: %2")
                                                                       .arg(number + 1)
                                                                       .arg(QString::fromUtf8(answers[turn % 4]))));
        turns.push_back(Json{{"id", toStd(QStringLiteral("turn-%1").arg(turn))}, {"status", "completed"}, {"items", items}});
    }
    return Json{{"id", "vs-cafe"},          {"cwd", toStd(folder)},     {"status", Json{{"type", "notLoaded"}}},
                {"path", toStd(journal)},   {"name", "Сайт кафе"},      {"preview", nullptr},
                {"turns", turns}};
}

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
    if (!file.exists() && file.open(QIODevice::WriteOnly)) {
        file.write(journalLine("session_meta", Json{{"id", toStd(thread)}, {"originator", "codex_vscode"}, {"source", "vscode"}}));
        file.write(journalLine("event_msg", Json{{"type", "task_started"}, {"turn_id", "turn"}}));
        file.write(journalLine("event_msg", Json{{"type", "task_complete"}, {"turn_id", "turn"}}));
    }
    return path;
}

void OwnScene::writeScenario()
{
    const Json cafe = cafeThread(_cafe, journal(QStringLiteral("vs-cafe")));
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
    const Json rules = Json::array({answering("thread/list", list),
                                    answering("thread/read", Json{{"thread", cafe}}),
                                    answering("thread/resume", Json{{"thread", cafe}, {"model", "gpt-5.5"},
                                                                     {"reasoningEffort", "medium"}})});
    const QString scenario = _data.path() + QStringLiteral("/scenario.json");
    QFile file(scenario);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray::fromStdString(rules.dump()));
    qputenv("FAKE_AGENT_SCENARIO", scenario.toUtf8());
}

QCoro::Task<> OwnScene::connectAndList(QPointer<OwnScene> scene)
{
    TessaryController *controller = scene->_controller.get();
    QCoro::Task<> starting = controller->bridge->start(kFakeAgent, controller->profileDirectory);
    co_await starting;
    if (!scene)
        co_return;
    controller->connected = true;
    controller->authenticated = true;
    QCoro::Task<> listing = controller->refreshVscodeChats();
    co_await listing;
}

void OwnScene::followController()
{
    const auto selected = _controller->project();
    if (selected && selected->id.startsWith(QStringLiteral("vscode-")) && !_controller->switchingProject)
        _record->add(QStringLiteral("Открыт проект «") + selected->name + QStringLiteral("» · ")
                     + _controller->phase);
}
