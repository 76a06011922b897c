// The studio hub as a person meets it, against the scripted fake agent: the real program on
// its own display, every control found by its role and name in the accessibility tree and
// used with a real click or keystroke; what the agent received is read from its log.

#include "hubscreen.h"
#include "runsync.h"

#include <QFileInfo>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kVersionName = QStringLiteral("Версия клиента 0.24.2, сборка 133");

Json writes(std::initializer_list<Json> messages)
{
    Json actions = Json::array();
    for (const Json &message : messages)
        actions.push_back(writeAction(message));
    return actions;
}

Json notice(const char *method, const Json &params)
{
    Json message = Json::object();
    message["method"] = method;
    message["params"] = params;
    return message;
}

Json turnStarted(const char *turn)
{
    return notice("turn/started", Json{{"threadId", "th-1"}, {"turn", Json{{"id", turn}, {"status", "inProgress"}}}});
}

Json turnCompleted(const char *turn)
{
    return notice("turn/completed", Json{{"threadId", "th-1"}, {"turn", Json{{"id", turn}, {"status", "completed"}}}});
}

Json agentMessage(const char *turn, const char *item, const char *text)
{
    Json message = Json{{"type", "agentMessage"}, {"id", item}, {"text", text}, {"phase", "final_answer"}};
    return notice("item/completed", Json{{"threadId", "th-1"}, {"turnId", turn}, {"item", message}});
}

Json agentRequest(int id, const char *method, Json params)
{
    params["threadId"] = "th-1";
    Json request = Json::object();
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    return request;
}

Json approval(int id, const char *command)
{
    return agentRequest(id, "item/commandExecution/requestApproval",
                        Json{{"turnId", "turn-1"}, {"reason", "Нужно запустить команду"}, {"command", command}});
}

// The answer to "turn/start", followed by `after`; with a gate, only once that file exists.
Json turnStart(const char *turn, Json after, const QString &gate = QString())
{
    Json actions = Json::array();
    if (!gate.isEmpty())
        actions.push_back(Json{{"waitForFile", gate.toStdString()}});
    actions.push_back(answerWith(Json{{"turn", Json{{"id", turn}, {"status", "inProgress"}}}}));
    for (const Json &action : after)
        actions.push_back(action);
    return rule("turn/start", actions, false);
}

// The sidebar's entry of a conversation.
ScreenQuery chat(const QString &title)
{
    return ScreenQuery::of(QStringLiteral("list item"), title);
}

// Creates a project through "Новая идея" as a person does.
void createProject(HubScreen &hub, const QString &name)
{
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.click(button(QStringLiteral("Новая идея"))));
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Название идеи")), name));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Создать проект"))));
    ASSERT_TRUE(screen.gone(dialog(QStringLiteral("Как назовём вашу идею?"))));
    ASSERT_TRUE(screen.find(chat(name)));
}

// Closes the read-only text dialog, checking its title and that its text holds `part`.
void readDetails(HubScreen &hub, const QString &title, const QString &part)
{
    AccessibleScreen &screen = hub.screen;
    const ScreenQuery details = dialog(title);
    ASSERT_TRUE(screen.find(details));
    const ScreenNode text = screen.find(ScreenQuery::ofRole(QStringLiteral("text")).in(details));
    EXPECT_TRUE(text.text.contains(part)) << text.text.toStdString();
    ASSERT_TRUE(screen.click(hub.steady(button(QStringLiteral("Понятно")).in(details))));
    EXPECT_TRUE(screen.gone(details));
}

} // namespace

TEST(StudioHubScreen, TheWindowsFormFollowsItsWidthAndTheSignedOutCardWaitsForTheAccount)
{
    // The agent is connected but reports no account until it is asked again.
    Json rules = signedInHubRules();
    rules.insert(rules.begin(), rule("account/read", Json::array({answerWith(Json::parse(
                                                        R"({"account":null,"requiresOpenaiAuth":true})"))}),
                                     false));
    HubScreen hub;
    hub.fakeAgent(rules);
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;

    ASSERT_TRUE(screen.find(label(QStringLiteral("Остался вход в аккаунт"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Пароль вводится в браузере. Тессари его не получает."))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Войти через браузер"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Я вошёл — проверить"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Связь не установлена"))));
    hub.photograph("hub-signed-out");

    // From 900 pixels the chat list sits beside the dialog; below, it is in a drawer.
    ASSERT_TRUE(hub.resize(900));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Свернуть список чатов"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Новая идея"))));
    hub.photograph("hub-900");
    ASSERT_TRUE(hub.resize(899));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Список чатов"))));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Новая идея"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Список чатов"))));
    EXPECT_TRUE(hub.steady(button(QStringLiteral("Новая идея"))));
    hub.photograph("hub-899-drawer");
    ASSERT_TRUE(screen.key(QStringLiteral("Escape")));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Новая идея"))));

    // Above 650 pixels the bar holds the name and the version; at 650 the version moves
    // to a strip under the bar.
    ASSERT_TRUE(hub.resize(651));
    const ScreenQuery bar = ScreenQuery::ofRole(QStringLiteral("tool bar"));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Тессари")).in(bar)));
    EXPECT_TRUE(screen.find(label(kVersionName).in(bar)));
    hub.photograph("hub-651");
    ASSERT_TRUE(hub.resize(650));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Тессари"))));
    const ScreenNode barNode = screen.find(bar);
    const ScreenNode strip = screen.find(label(kVersionName));
    EXPECT_GE(strip.rect.top(), barNode.rect.bottom()) << "the version label sits under the bar";
    EXPECT_GT(strip.rect.center().x(), barNode.rect.center().x()) << "aligned right";
    hub.photograph("hub-650");

    // From 700 pixels the connection card is full; below, only its main button is left.
    ASSERT_TRUE(hub.resize(700));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Остался вход в аккаунт"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Как подключить аккаунт"))));
    ASSERT_TRUE(hub.resize(699));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Остался вход в аккаунт"))));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Я вошёл — проверить"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Войти через браузер"))));
    hub.photograph("hub-699-compact-card");

    // How to connect, then the account as the agent reports it now: the card goes.
    ASSERT_TRUE(hub.resize(1100));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Как подключить аккаунт"))));
    readDetails(hub, QStringLiteral("Как установить связь"), QStringLiteral("Пароль вводится в браузере."));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Я вошёл — проверить"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Остался вход в аккаунт"))));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Войти через браузер"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Отключить"))));
    hub.photograph("hub-signed-in");

    // No operable control on the hub is without a name.
    for (const QString role : {"push button", "check box", "list item", "combo box", "text", "slider"}) {
        for (const ScreenNode &node : screen.all(ScreenQuery::ofRole(role)))
            EXPECT_FALSE(node.name.isEmpty()) << role.toStdString() << " without a name at " << node.rect.x() << ","
                                              << node.rect.y();
    }
}

TEST(StudioHubScreen, NewIdeasFoldersAndADraftPerConversation)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    ASSERT_TRUE(QDir().mkpath(hub.dir.file("projects/garden")));
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Вы придумываете.\nПомощник разбирается с кодом."))));

    // A name of spaces only cannot be confirmed; Escape leaves without a project.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Новая идея"))));
    const ScreenQuery naming = dialog(QStringLiteral("Как назовём вашу идею?"));
    ASSERT_TRUE(screen.find(naming));
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Название идеи")), QStringLiteral("   ")));
    // Neither the button nor Enter confirms it (Qt 6.4 reports no disabled state to the
    // screen reader, so the test presses both).
    ASSERT_TRUE(screen.click(button(QStringLiteral("Создать проект"))));
    ASSERT_TRUE(screen.key(QStringLiteral("Return")));
    QThread::msleep(300);
    EXPECT_TRUE(screen.find(naming)) << "a blank name confirms nothing";
    hub.photograph("hub-new-idea-blank");
    ASSERT_TRUE(screen.key(QStringLiteral("Escape")));
    ASSERT_TRUE(screen.gone(naming));
    EXPECT_FALSE(hub.dir.read("data/studio/environment.json").contains("   "));

    createProject(hub, QStringLiteral("Сайт пекарни"));
    EXPECT_TRUE(hub.dir.read("data/studio/environment.json").contains("Сайт пекарни"));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Сайт пекарни"))));
    // Text typed before a new project is made is cleared, not kept as a draft.
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Будет стёрто")));
    createProject(hub, QStringLiteral("Расписание команды"));
    EXPECT_EQ(hub.taskText(), QString());

    // Each conversation keeps its own unsent text across switches in the sidebar.
    const auto composerHolds = [&](const char *text) {
        return screen.waitFor(taskField(), [text](const ScreenNode &node) { return node.text == QString::fromUtf8(text); });
    };
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Черновик расписания")));
    ASSERT_TRUE(screen.click(chat(QStringLiteral("Сайт пекарни"))));
    EXPECT_TRUE(composerHolds(""));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Сайт пекарни"))));
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Черновик для пекарни")));
    ASSERT_TRUE(screen.click(chat(QStringLiteral("Расписание команды"))));
    EXPECT_TRUE(composerHolds("Черновик расписания"));
    hub.photograph("hub-draft-restored");
    ASSERT_TRUE(screen.click(chat(QStringLiteral("Сайт пекарни"))));
    EXPECT_TRUE(composerHolds("Черновик для пекарни"));

    // A folder that is not there is refused in a snack bar; an existing one is attached.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Подключить папку"))));
    const ScreenQuery path = ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Полный путь к папке на компьютере"));
    ASSERT_TRUE(screen.typeInto(path, hub.dir.file("projects/missing")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Подключить"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Укажите существующую папку"))));
    hub.photograph("hub-missing-folder");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Подключить папку"))));
    ASSERT_TRUE(screen.typeInto(path, hub.dir.file("projects/garden")));
    ASSERT_TRUE(screen.key(QStringLiteral("Return")));
    EXPECT_TRUE(screen.find(label(QStringLiteral("garden"))));
    EXPECT_EQ(hub.taskText(), QString()) << "attaching a folder clears the composer";

    // The model chip opens the sheet of model and effort; a choice shows on the chip.
    ASSERT_TRUE(screen.click(button(QStringLiteral("gpt-b · Быстрый"))));
    const ScreenQuery effort = ScreenQuery::of(QStringLiteral("combo box"), QStringLiteral("Уровень рассуждения"));
    ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("combo box"), QStringLiteral("Модель"))));
    ASSERT_TRUE(screen.click(hub.steady(effort)));
    ASSERT_TRUE(screen.click(hub.steady(ScreenQuery::ofRole(QString()).named(QStringLiteral("Глубокий")))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("gpt-b · Глубокий"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Для следующих поручений. Глубина рассуждения не гарантирует качество ответа."))));
    hub.photograph("hub-model-sheet");
    ASSERT_TRUE(screen.key(QStringLiteral("Escape")));
    EXPECT_TRUE(screen.gone(effort));

    // The explanation strip tells each part.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Результат"))));
    readDetails(hub, QStringLiteral("Результат"), QStringLiteral("Текст «готово» ещё не доказывает"));

    // Narrow, the chat list is in the drawer, which closes once the switch is done.
    ASSERT_TRUE(hub.resize(899));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Список чатов"))));
    ASSERT_TRUE(screen.click(hub.steady(chat(QStringLiteral("Расписание команды")))));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Новая идея"))));
    EXPECT_TRUE(composerHolds("Черновик расписания"));
    hub.photograph("hub-899-switched");
}

TEST(StudioHubScreen, QueuedApprovalsAreAnsweredInOrderAndAQuestionWithEveryField)
{
    Json questions = Json::parse(R"([
        {"id":"q1","header":"Цвет","question":"Какой цвет сделать?",
         "options":[{"label":"Синий","description":"спокойный"},{"label":"Красный","description":"яркий"}]},
        {"id":"q2","header":"Ещё","question":"Что ещё учесть?"}])");
    Json rules = signedInHubRules();
    rules.push_back(turnStart("turn-1", writes({turnStarted("turn-1"), approval(0, "npm install"), approval(1, "npm test")})));
    rules.push_back(turnStart("turn-2", writes({turnStarted("turn-2"),
                                                 agentRequest(2, "item/tool/requestUserInput",
                                                              Json{{"turnId", "turn-2"}, {"itemId", "ask-1"},
                                                                   {"questions", questions}})})));
    // The first turn ends once both approvals are answered, the second with the answer.
    rules.push_back(rule("@response", Json::array(), false));
    rules.push_back(rule("@response", writes({agentMessage("turn-1", "m-1", "Пакеты поставлены."), turnCompleted("turn-1")}), false));
    rules.push_back(rule("@response", writes({agentMessage("turn-2", "m-2", "Сделаю синим."), turnCompleted("turn-2")}), false));
    HubScreen hub;
    hub.fakeAgent(rules);
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));

    // The first task goes without a project: "Мой первый проект" is made for it.
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Поставь пакеты и проверь")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex просит разрешение"))));
    // The project is named "Мой первый проект"; the list shows its chat's title.
    EXPECT_TRUE(hub.dir.read("data/studio/environment.json").contains("Мой первый проект"));
    EXPECT_TRUE(screen.find(chat(QStringLiteral("Поставь пакеты и проверь"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Остановить задачу"))));
    hub.photograph("hub-approval-first");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Посмотреть действие"))));
    readDetails(hub, QStringLiteral("Запрошенное действие"), QStringLiteral("npm install"));

    // Only the oldest request has a card; the next takes its place once it is answered.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Разрешить один раз"))));
    ASSERT_EQ(hub.waitForAnswers(1).size(), 1u);
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex просит разрешение"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Посмотреть действие"))));
    readDetails(hub, QStringLiteral("Запрошенное действие"), QStringLiteral("npm test"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Отклонить"))));
    const std::vector<Json> approvals = hub.waitForAnswers(2);
    ASSERT_EQ(approvals.size(), 2u);
    EXPECT_EQ(approvals[0].dump(), R"({"id":0,"result":{"decision":"accept"}})");
    EXPECT_EQ(approvals[1].dump(), R"({"id":1,"result":{"decision":"decline"}})");
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Codex просит разрешение"))));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("panel")).named(QStringLiteral("Итоговый ответ"))
                                .described(QStringLiteral("Пакеты поставлены."))));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Остановить задачу"))));

    // A question: "Позже" keeps it waiting; the answer carries every field as it stands.
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Выбери цвет")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex уточняет задачу"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Ответить"))));
    const ScreenQuery asking = dialog(QStringLiteral("Вопрос от Codex"));
    ASSERT_TRUE(screen.find(asking));
    ASSERT_TRUE(screen.click(hub.steady(button(QStringLiteral("Позже")).in(asking))));
    ASSERT_TRUE(screen.gone(asking));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Codex уточняет задачу"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Ответить"))));
    ASSERT_TRUE(screen.find(asking));
    const ScreenQuery firstAnswer = ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Ваш ответ")).in(asking).at(0);
    ASSERT_TRUE(screen.typeInto(firstAnswer, QStringLiteral("зелёный")));
    // An option replaces what was typed in its question's field.
    ASSERT_TRUE(screen.click(hub.steady(button(QStringLiteral("Синий — спокойный")).in(asking))));
    EXPECT_TRUE(screen.waitFor(firstAnswer, [](const ScreenNode &node) { return node.text == "Синий"; }));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Что ещё учесть?")).in(asking)));
    hub.photograph("hub-question");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Ответить")).in(asking)));
    EXPECT_TRUE(screen.gone(asking));
    const std::vector<Json> answers = hub.waitForAnswers(3);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].dump(), R"({"id":2,"result":{"answers":{"q1":{"answers":["Синий"]},"q2":{"answers":[""]}}}})");
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Codex уточняет задачу"))));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("panel")).described(QStringLiteral("Сделаю синим."))));
    hub.photograph("hub-answered");
}

TEST(StudioHubScreen, TheComposerRefusesFilesOutsideItsLimitsAndSaysWhy)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    // The stand-in file dialog answers with whatever this file names at that moment.
    hub.environment.insert("DESKTOP_STANDIN_OUTPUT_FILE", hub.dir.file("chosen.txt"));
    const auto sized = [&](const QString &name, qint64 size) {
        QFile file(hub.dir.file(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(size)) << name.toStdString();
        return hub.dir.file(name);
    };
    ASSERT_TRUE(QDir().mkpath(hub.dir.file("files")));
    const QString exactFile = sized("files/exact.bin", 26214400);
    const QString tooBig = sized("files/too-big.bin", 26214401);
    const QString empty = sized("files/empty.txt", 0);
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));

    const auto attach = [&](const QString &path) {
        hub.dir.write("chosen.txt", path.toUtf8());
        EXPECT_TRUE(screen.click(button(QStringLiteral("Прикрепить файл"))));
        // The stand-in dialog answers at once; the copy of 25 MiB takes a moment.
        QThread::msleep(800);
        EXPECT_TRUE(screen.gone(ScreenQuery::ofRole(QStringLiteral("progress bar"))));
    };
    const auto chips = [&] { return screen.all(ScreenQuery::ofRole(QStringLiteral("label")).containing(QStringLiteral("Прикреплён файл "))).size(); };
    const QString refused = QStringLiteral("Не удалось прикрепить файл: Выберите файл до 25 МиБ с обычным именем");

    // Resting on the button, the hand is told what it does.
    ASSERT_TRUE(screen.hover(screen.find(button(QStringLiteral("Прикрепить файл")))));
    EXPECT_EQ(screen.find(ScreenQuery::ofRole(QStringLiteral("tool tip"))).name, QStringLiteral("Прикрепить файл"));
    attach(exactFile);
    const ScreenNode chip = screen.find(label(QStringLiteral("Прикреплён файл exact.bin")));
    EXPECT_TRUE(chip);
    // The hand still rests on the button it pressed: its hint has done its work and does
    // not come over the new chip; once the hand leaves it for the chip, none shows there.
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole(QStringLiteral("tool tip")), 1500)) << "a hint hangs over the chip";
    ASSERT_TRUE(screen.hover(chip));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole(QStringLiteral("tool tip")), 1500)) << "a hint hangs over the chip";
    hub.photograph("hub-attachment-no-hint");
    // The copy is the person's alone: its folders 700, the file 600.
    const QString attachments = hub.dir.file("data/studio/desktop_attachments");
    const QStringList entries = QDir(attachments).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(entries.size(), 1);
    const auto owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
                       | QFile::ExeUser;
    EXPECT_EQ(QFile::permissions(attachments), owner);
    EXPECT_EQ(QFile::permissions(attachments + "/" + entries[0]), owner);
    const QString copy = attachments + "/" + entries[0] + "/exact.bin";
    EXPECT_EQ(QFile::permissions(copy), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    EXPECT_EQ(QFileInfo(copy).size(), 26214400);
    attach(tooBig);
    EXPECT_TRUE(screen.find(label(refused)));
    EXPECT_EQ(chips(), 1u);
    attach(empty);
    EXPECT_TRUE(screen.find(label(refused)));
    EXPECT_EQ(chips(), 1u);
    for (int n = 2; n <= 5; ++n)
        attach(sized(QStringLiteral("files/part-%1.txt").arg(n), 10));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Прикреплён файл part-5.txt"))));
    EXPECT_EQ(chips(), 5u);
    attach(sized("files/sixth.txt", 10));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Можно прикрепить до пяти файлов"))));
    EXPECT_EQ(chips(), 5u);
    hub.photograph("hub-attachments-five");

    // One removed makes room; an attachments folder that is a link is refused.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Убрать файл part-5.txt"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Прикреплён файл part-5.txt"))));
    const QString folder = hub.dir.file("data/studio/desktop_attachments");
    ASSERT_TRUE(QDir().rename(folder, hub.dir.file("elsewhere")));
    ASSERT_TRUE(QFile::link(hub.dir.file("elsewhere"), folder));
    attach(sized("files/linked.txt", 10));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Не удалось прикрепить файл: Недопустимая папка вложений"))));
    EXPECT_EQ(chips(), 4u);
    hub.photograph("hub-attachments-linked-folder");

    // The full-access switch says what a press does and keeps the choice.
    ASSERT_TRUE(screen.click(ScreenQuery::of(QStringLiteral("check box"), QStringLiteral("Полный доступ включён — выключить"))));
    EXPECT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("check box"), QStringLiteral("Полный доступ выключен — включить"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("С подтверждением действий"))));
    EXPECT_EQ(hub.dir.read("data/studio/desktop-input.json"), R"({"full_access":false})");
}

TEST(StudioHubScreen, ASlowStartKeepsTheFieldAsItIsAndARefusedOneKeepsTheText)
{
    // The first start answers only when the test lets it; the second is refused.
    HubScreen hub;
    const QString gate = hub.dir.file("let-the-turn-start");
    Json rules = signedInHubRules();
    rules.push_back(turnStart("turn-1", writes({turnStarted("turn-1"), agentMessage("turn-1", "m-1", "Первая готова."),
                                                 turnCompleted("turn-1")}),
                              gate));
    rules.push_back(rule("turn/start", Json::array({refuseWith("Агент занят другой задачей")}), false));
    hub.fakeAgent(rules);
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));

    ASSERT_TRUE(hub.typeTask(QStringLiteral("Первая задача")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    // While the start is on its way the field is read only: keys change nothing.
    ASSERT_TRUE(screen.find(button(QStringLiteral("Отправляем…"))));
    const ScreenNode field = screen.find(taskField());
    EXPECT_TRUE(field.has(QStringLiteral("read only"))) << field.states.join(',').toStdString();
    ASSERT_TRUE(screen.click(field));
    ASSERT_TRUE(screen.type(QStringLiteral(" ещё")));
    EXPECT_EQ(hub.taskText(), QStringLiteral("Первая задача"));
    hub.photograph("hub-sending");
    hub.dir.write("let-the-turn-start", "");
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("panel")).described(QStringLiteral("Первая готова."))));
    EXPECT_TRUE(screen.waitFor(taskField(), [](const ScreenNode &node) { return node.text.isEmpty(); }));

    // A refused start keeps the task's text and shows why in the banner.
    ASSERT_TRUE(screen.find(button(QStringLiteral("Сделать"))));
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Вторая задача")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Агент занят другой задачей"))));
    EXPECT_EQ(hub.taskText(), QStringLiteral("Вторая задача"));
    hub.photograph("hub-error-banner");
    ASSERT_TRUE(screen.click(button(QStringLiteral("Подробности"))));
    readDetails(hub, QStringLiteral("Что случилось"), QStringLiteral("Агент занят другой задачей"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Скрыть сообщение"))));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Скрыть сообщение"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Агент занят другой задачей"))));
}

TEST(StudioHubScreen, AProjectWhoseFolderWasDeletedIsToldAndAnotherFolderIsAttachedFromTheBanner)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    ASSERT_TRUE(QDir().mkpath(hub.dir.file("projects/garden")));
    ASSERT_TRUE(QDir().mkpath(hub.dir.file("projects/orchard")));
    const QString garden = QFileInfo(hub.dir.file("projects/garden")).canonicalFilePath();
    const QString orchard = QFileInfo(hub.dir.file("projects/orchard")).canonicalFilePath();
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    const ScreenQuery path = ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Полный путь к папке на компьютере"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Подключить папку"))));
    ASSERT_TRUE(screen.typeInto(path, garden));
    ASSERT_TRUE(screen.key(QStringLiteral("Return")));
    ASSERT_TRUE(screen.find(label(QStringLiteral("garden"))));

    // The folder goes while the agent is away; connecting again still reaches the agent and
    // the banner says what happened and offers another folder.
    ASSERT_TRUE(QDir(garden).removeRecursively());
    ASSERT_TRUE(screen.click(button(QStringLiteral("Отключить"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Подключить Codex"))));
    const ScreenQuery gone = label(QStringLiteral("Папка проекта «garden» не найдена: её удалили или переместили. Выберите "
                                                  "другой проект в списке чатов или подключите папку заново."));
    ASSERT_TRUE(screen.find(gone));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Сначала познакомимся с вашим помощником"))));
    hub.photograph("hub-folder-gone");
    ASSERT_TRUE(hub.resize(480));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Подключить папку заново"))));
    hub.photograph("hub-folder-gone-480");
    ASSERT_TRUE(hub.resize(1100));

    ASSERT_TRUE(screen.click(button(QStringLiteral("Подключить папку заново"))));
    ASSERT_TRUE(screen.typeInto(path, orchard));
    ASSERT_TRUE(screen.key(QStringLiteral("Return")));
    EXPECT_TRUE(screen.find(label(QStringLiteral("orchard"))));
    EXPECT_TRUE(screen.gone(gone));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Подключить папку заново"))));

    // The agent worked only in folders that were there: its conversations began in the
    // first folder and then in the one attached from the banner.
    QStringList folders;
    for (const Json &start : hub.agentRequests("thread/start"))
        folders.append(QString::fromStdString(start["params"].value("cwd", "")));
    EXPECT_EQ(folders, (QStringList{garden, orchard}));
}

namespace {

// The agent's answer to "initialize", held until the test creates `gate`.
Json heldInitialize(const QString &gate)
{
    Json rules = signedInHubRules();
    rules.insert(rules.begin(), rule("initialize",
                                     Json::array({Json{{"waitForFile", gate.toStdString()}, {"ms", 300000}},
                                                  answerWith(Json::object())}),
                                     false));
    return rules;
}

// Waits until the fake agent has received a request of this method.
bool agentAsked(const HubScreen &hub, const std::string &method)
{
    return spinUntil([&] { return !hub.agentRequests(method).empty(); }, 30000);
}

} // namespace

TEST(StudioHubScreen, TheWindowOpensWhileTheAgentIsStillConnectingAndShowsTheConnection)
{
    // No switch: the runtime package the build lays beside the program lets the studio
    // connect on its own, and the window does not wait for it.
    HubScreen hub;
    const QString gate = hub.dir.file("let-the-agent-answer");
    hub.fakeAgent(heldInitialize(gate));
    hub.environment.remove("TESSARY_AUTOCONNECT");
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;

    // The agent has not answered: the hub is up and says that it is connecting.
    ASSERT_TRUE(agentAsked(hub, "initialize"));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Подключаем…"))));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QString()).named(QStringLiteral("Подключаем Codex"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Сначала познакомимся с вашим помощником"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Новая идея"))));
    EXPECT_TRUE(hub.agentRequests("account/read").empty());
    hub.photograph("hub-connecting");

    hub.dir.write("let-the-agent-answer", "");
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Подключаем…"))));
    EXPECT_FALSE(hub.agentRequests("account/read").empty());
}

TEST(StudioHubScreen, AskedToConnectOutrightTheStudioWaitsForTheAgentBehindTheLoadingWindow)
{
    HubScreen hub;
    const QString gate = hub.dir.file("let-the-agent-answer");
    hub.fakeAgent(heldInitialize(gate));
    ASSERT_TRUE(hub.screen.start(kHubProgram, {}, QStringLiteral("tessary"), hub.environment));

    // Start-up is inside the connection now, and the agent holds its answer.
    ASSERT_TRUE(agentAsked(hub, "initialize"));
    EXPECT_TRUE(hub.screen.display().waitForWindow(QStringLiteral("startupLoading"), 30000));
    EXPECT_FALSE(hub.screen.display().waitForWindow(QStringLiteral("studio"), 0));

    hub.dir.write("let-the-agent-answer", "");
    ASSERT_TRUE(hub.screen.display().waitForWindow(QStringLiteral("studio"), 30000));
    EXPECT_TRUE(hub.screen.find(label(QStringLiteral("Codex на связи")), 20000));
}

// A browser tools installation whose binding was spoilt (cut short, or a number no reader
// takes) keeps no one from their chats: the thread starts without the browser, the hub says
// once what is wrong and what to do, and a task is answered.
TEST(StudioHubScreen, ADamagedBrowserInstallationIsLeftOutAndTheChatGoesOn)
{
    const QString said = QStringLiteral(
        "Установка браузерных инструментов повреждена: её описание испорчено. Установите браузерные инструменты "
        "заново. Чаты работают без браузерных инструментов.");
    for (const QByteArray &binding : {QByteArray("{"), QByteArray(R"({"schema":1e400})")}) {
        SCOPED_TRACE(binding.toStdString());
        Json rules = signedInHubRules();
        rules.push_back(turnStart("turn-1", writes({turnStarted("turn-1"), agentMessage("turn-1", "m-1", "Страница готова."),
                                                     turnCompleted("turn-1")})));
        HubScreen hub;
        hub.fakeAgent(rules);
        hub.dir.write("data/browser/mcp-binding.json", binding);
        ASSERT_TRUE(hub.open());
        AccessibleScreen &screen = hub.screen;
        ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));

        // A new idea starts its thread: the notice stands on the hub, and the agent stays.
        createProject(hub, QStringLiteral("Сайт пекарни"));
        ASSERT_TRUE(screen.find(label(said)));
        EXPECT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
        if (binding == "{")
            hub.photograph("hub-browser-tools-left-out");

        ASSERT_TRUE(hub.typeTask(QStringLiteral("Сделай страницу с ценами")));
        ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
        ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("panel")).described(QStringLiteral("Страница готова."))));
        const std::vector<Json> starts = hub.agentRequests("thread/start");
        ASSERT_FALSE(starts.empty());
        for (const Json &start : starts)
            EXPECT_FALSE(start["params"].contains("config")) << "the browser was given to the agent";
        EXPECT_EQ(hub.agentRequests("initialize").size(), 1u) << "the agent was started again";
    }
}
