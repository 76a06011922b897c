#include "hostscene.h"

#include "galleryrecord.h"

#include "agent/tessarycontroller.h"
#include "console/phonecontrols.h"
#include "relay-standin/routesseam.h"
#include "relay/networklink.h"
#include "usage/usageaccounting.h"

#include <QDir>

using namespace tessary;
using namespace tessary::test;

namespace {

// Devices made here are trusted, online and not revoked; they differ in id, name and kind alone.
Json device(const char *id, const char *name, const char *kind)
{
    return Json{{"id", id}, {"name", name}, {"kind", kind}, {"trusted", true}, {"revoked", false}, {"online", true}};
}

Json project(const char *id, const char *name, const char *directory, const char *thread)
{
    return Json{{"id", id}, {"name", name}, {"directory", directory}, {"thread_id", thread}};
}

Json message(const char *role, const char *text)
{
    return Json{{"role", role}, {"text", text}};
}

// The chats the host published (its controller's catalogue, Part of its snapshot).
Json publishedChats()
{
    // The project id comes from the controller's own function, so the fixture follows whatever
    // form the controller gives to the projects of VS Code chats.
    Json cafe = Json{{"id", "vs-cafe"},
                     {"project_id", toStd(TessaryController::vscodeProjectId(QStringLiteral("vs-cafe")))},
                     {"directory", "/home/anna/cafe"},
                     {"archived", false},
                     {"can_continue", true},
                     {"name", "Сайт кафе"},
                     {"updated_at", 1700000000},
                     {"status", "unknown"},
                     {"status_label", "Текущее выполнение в VS Code неизвестно"},
                     {"messages", Json::array({message("user", "Добавь страницу с ценами на выпечку"),
                                               message("assistant", "Страница с ценами готова, ссылка есть в меню.")})},
                     {"last_turn_status", "completed"}};
    // The time is a text here and a number of seconds in the other two chats, so both forms get
    // read. This text is the same moment as 1700000000. The chat also has no status members and
    // its last turn is still in progress.
    Json letter = Json{{"id", "vs-letter"},
                       {"project_id", toStd(TessaryController::vscodeProjectId(QStringLiteral("vs-letter")))},
                       {"directory", "/home/anna/letters"},
                       {"archived", false},
                       {"can_continue", false},
                       {"name", "Черновик письма"},
                       {"updated_at", "2023-11-14T22:13:20Z"},
                       {"messages", Json::array({message("user", "Напиши поставщику муки про новую поставку")})},
                       {"last_turn_status", "inProgress"}};
    // The only archived chat: it carries no project id and no messages.
    Json old = Json{{"id", "vs-old"},
                    {"directory", "/home/anna/old"},
                    {"archived", true},
                    {"can_continue", false},
                    {"name", "Старый эксперимент"},
                    {"updated_at", 1690000000},
                    {"messages", Json::array()},
                    {"last_turn_status", "interrupted"}};
    return Json::array({cafe, letter, old});
}

// The view of an idle, connected host. The members are set one by one on an object, so a later
// line with the same key would replace the earlier value.
Json hostView()
{
    Json view = Json::object();
    view["name"] = "Ноутбук Анны";
    view["online"] = true;
    view["codex_connected"] = true;
    view["busy"] = false;
    view["requests"] = Json::array();
    // The second project has the directory and thread of the published chat "vs-cafe", so that
    // chat is also reachable as an ordinary project; the other two chats have none here.
    view["projects"] = Json::array({project("alpha", "Заметки", "/home/anna/alpha", "thread-alpha"),
                                    project("cafe", "Сайт кафе", "/home/anna/cafe", "vs-cafe")});
    // The selected id and the thread id below belong together: "thread-alpha" is the thread of
    // project "alpha". Change both or neither.
    view["selected_id"] = "alpha";
    view["thread_id"] = "thread-alpha";
    view["full_access"] = true;
    view["relay_full_access"] = true;
    view["project_selection"] = true;
    view["relay_model_selection"] = true;
    view["file_transfer"] = true;
    view["relay_file_transfer"] = true;
    view["chat_attachments"] = true;
    view["security_core_required"] = false;
    view["messages"] = Json::array();
    view["vscode_chats"] = publishedChats();
    view["vscode_error"] = nullptr;
    view["vscode_checked_at"] = "2023-11-14T22:13:20.000Z";
    return view;
}

// Odd numbers give a request and even ones an answer, the same split archiveChat() uses for the
// roles. The texts repeat in fours: 1 takes asks[0], 2 takes answers[1], and 9 is back at asks[0]
// because 9 / 2 is 4 and 4 % 4 is 0. The number in the text keeps repeated messages apart.
QString longText(int number)
{
    static const char *asks[] = {"поправь шапку сайта", "добавь фото витрины", "проверь ссылки в меню",
                                 "сделай форму заказа торта"};
    static const char *answers[] = {"Шапка исправлена, логотип теперь по центру.",
                                    "Фото добавлены в раздел «Витрина».", "Все ссылки меню открываются.",
                                    "Форма заказа готова и отправляет письмо."};
    if (number % 2)
        return QStringLiteral("Сообщение %1: %2").arg(number).arg(QString::fromUtf8(asks[(number / 2) % 4]));
    return QStringLiteral("Сообщение %1: %2").arg(number).arg(QString::fromUtf8(answers[(number / 2) % 4]));
}

} // namespace

HostScene::HostScene(GalleryRecord *record)
    : _record(record)
    , _auth(_relay)
    , _pairing(_relay, _auth)
    , _console(_relay, _auth)
    , _history(_relay)
{
    _relay.start();
    _pairing.devices = {device("phone-1", "Телефон Анны", "phone"), device("host-1", "Ноутбук Анны", "host")};
    _console.hosts["host-1"] = hostView();
    // The first two ids match published chats, so the list and the archive speak of the same
    // threads. "vs-old" is published but gets no archive here.
    archiveChat(QStringLiteral("vs-cafe"), QStringLiteral("Сайт кафе · меню и цены"), 130);
    archiveChat(QStringLiteral("vs-letter"), QStringLiteral("Черновик письма"), 6);
    archiveChat(QStringLiteral("vs-report"), QStringLiteral("Годовой отчёт"), 12);

    // The profile lives in the temporary folder, so it goes away with the scene.
    const QString profile = _data.path() + QStringLiteral("/control");
    QDir().mkpath(profile);
    _controller = std::make_unique<TessaryController>(profile);
    _link = std::make_unique<NetworkLink>(_controller.get(), _relay.base(), true);
    // The session's device id is that of the trusted phone put into the pairing list above.
    _link->setSession(_auth.issueSession(QStringLiteral("phone-1"), true), QStringLiteral("phone-1"),
                      QStringLiteral("net-1"), QStringLiteral("anna"), true);

    // The link's own services are kept except for the two usage hooks. They use the raw link
    // pointer, which stays valid for the controls because _link is declared before _controls and
    // so is destroyed after it.
    PhoneControls::Services services = PhoneControls::linkServices(_link.get());
    NetworkLink *link = _link.get();
    services.acquireUsage = [link]() -> QObject * { return UsageAccounting::acquire(link); };
    // The cast relies on getting back the object that acquireUsage returned.
    services.releaseUsage = [](QObject *ledger) { static_cast<UsageAccounting *>(ledger)->release(); };
    _controls = std::make_unique<PhoneControls>(_link.get(), services);
    PhoneControls::Timing timing;
    timing.openStepMs = 100;
    _controls->setTiming(timing);
    // Connected before start(), so a conversation shown early is not missed. The record's current
    // text is put in front, which keeps the folder command visible beside its result.
    connect(_controls.get(), &PhoneControls::showConversation, this, [this] {
        const QString opened = QStringLiteral("Разговор открыт: папка ") + _controls->projectValue();
        _record->add(_record->text().isEmpty() ? opened : _record->text() + QStringLiteral(" · ") + opened);
    });
    _controls->start();

    _host.setInterval(50);
    connect(&_host, &QTimer::timeout, this, &HostScene::carryOutCommands);
    _host.start();
}

// The controls are disposed of while the link, the controller and the relay still exist; the
// members are destroyed only after this body.
HostScene::~HostScene()
{
    _controls->dispose();
}

// The chat's history as a finished upload leaves it: the catalogue's record of it and its
// archived messages.
void HostScene::archiveChat(const QString &thread, const QString &title, int count)
{
    Json messages = Json::array();
    // Numbering starts at 1, so the first message is the user's, and an even count ends with an
    // answer. Item ids look like "vs-cafe-item-1".
    for (int number = 1; number <= count; ++number) {
        Json item = Json::object();
        item["item_id"] = toStd(thread + QStringLiteral("-item-%1").arg(number));
        item["role"] = number % 2 ? "user" : "assistant";
        item["text"] = toStd(longText(number));
        if (!(number % 2))
            item["phase"] = "final_answer";
        messages.push_back(item);
    }
    localrelay::RoutesSeam::archiveChat(_history, QStringLiteral("host-1"), thread, messages, Json(toStd(title)),
                                        Json("1700000100"));
}

// The host opens the folder a command names, as the real host would.
void HostScene::carryOutCommands()
{
    // _carriedOut is the index of the first command not yet dealt with, so each tick resumes there
    // and no command is carried out twice.
    for (std::size_t index = std::size_t(_carriedOut); index < _console.commands.size(); ++index) {
        const Json command = _console.commands[index];
        const QString id = fromStd(command.value("command_id", std::string()));
        const Json *job = _console.jobOf(id);
        // A command without a job ends the pass and is tried again on the next tick. With three
        // commands and no job for the second, _carriedOut stays at 1, and the third waits its
        // turn.
        if (!job)
            return;
        if (command.value("action", Json()) == Json("select_project")) {
            _record->add(QStringLiteral("Команда компьютеру: открыть папку ")
                         + fromStd(command.value("project_id", std::string())));
            _console.advance(id, QStringLiteral("completed"));
        }
        // Commands with another action are counted as well, but their jobs are not advanced.
        _carriedOut = int(index) + 1;
    }
}
