// "Помощник" and "Задания по расписанию" as a person meets them: the real program on a
// private display, reached from the hub's entries, driven through the accessibility tree,
// with the scripted fake agent behind it. Photographs go to tests/tools/screens.
#include "../studio/hubscreen.h"

#include <QFile>
#include <QRegularExpression>
#include <QThread>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kToolScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/tools/screens/");
const QString kIntroduction = QStringLiteral("Подключение Codex и модель для ваших проектов.");
const QString kHostUnavailable = QStringLiteral("Хост недоступен или занят. Пульт и сохранённые данные остаются доступны.");
const QString kAccountCheckFailed = QStringLiteral("Не удалось проверить вход Codex. Проверьте подключение.");

// A screen's title, in its bar.
ScreenQuery barTitle(const QString &name)
{
    return ScreenQuery::ofRole(QString()).named(name).in(ScreenQuery::ofRole(QStringLiteral("tool bar")));
}

ScreenQuery entry(const QString &name)
{
    return ScreenQuery::ofRole(QString()).named(name);
}

// One chat of the person's, open, whose thread the agent knows.
void writeChat(HubScreen &hub)
{
    QDir().mkpath(hub.dir.file("data/studio/projects/project-1"));
    hub.dir.write("data/studio/environment.json",
                  R"({"schema":2,"selectedId":"project-1","projects":[{"id":"project-1","name":"Сайт пекарни","threadId":"th-1"}]})");
}

void expectNoQmlFaults(HubScreen &hub)
{
    const QStringList faults = hub.screen.qmlWarnings();
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
}

using Way = AccessibleScreen::Way;

// The page scrolls under its bar and tabs: the wheel turns over the page until the node
// shows whole below them and has come to rest there, `first` way first, then back.
ScreenNode revealed(HubScreen &hub, const ScreenQuery &query, Way first = Way::Down)
{
    AccessibleScreen &screen = hub.screen;
    QRect page = screen.find(ScreenQuery::of(QStringLiteral("frame"), kHubTitle)).rect;
    if (const ScreenNode tabs = screen.look(ScreenQuery::ofRole(QStringLiteral("page tab list"))))
        page.setTop(tabs.rect.bottom() + 1);
    else if (const ScreenNode bar = screen.look(ScreenQuery::ofRole(QStringLiteral("tool bar"))))
        page.setTop(bar.rect.bottom() + 1);
    return screen.reveal(query, page, first, 60);
}

// A card above the part of the page on screen, brought down whole: its top and bottom show
// at once, and so does every line between them, which a search then finds or misses on
// screen, not scrolled away.
bool cardAbove(HubScreen &hub, const ScreenQuery &top, const ScreenQuery &bottom)
{
    return revealed(hub, bottom, Way::Up) && revealed(hub, top, Way::Up) && hub.screen.look(bottom);
}

bool enabled(const ScreenNode &node)
{
    return node.has(QStringLiteral("enabled"));
}

// A raised button reads as a button, not a word in its row: its fill stands apart from the
// panel around it (a grey fill on a white panel measures about 1.6 : 1 here; a flat one, 1).
// The photograph of it and its surroundings is judged as every other one.
void expectRaised(HubScreen &hub, const QString &name, const QString &photograph)
{
    constexpr int kMargin = 12;
    const ScreenNode node = hub.steady(button(name));
    ASSERT_TRUE(node);
    const QImage picture = hub.screen.photograph(node.rect.adjusted(-kMargin, -kMargin, kMargin, kMargin),
                                                 kToolScreens + photograph + QStringLiteral(".png"));
    ASSERT_FALSE(picture.isNull());
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    const QRgb fill = PhotoJudge::fill(image, QRect(kMargin + 4, kMargin + 4, node.rect.width() - 8, node.rect.height() - 8));
    const QRgb panel = PhotoJudge::fill(image, QRect(0, 0, 4, image.height()));
    EXPECT_GE(PhotoJudge::contrast(fill, panel), 1.2)
        << name.toStdString() << " shows no fill of its own: " << photograph.toStdString();
}

} // namespace

TEST(AssistantScreen, ConnectsDisconnectsAndReachesTheToolsFromTheHub)
{
    HubScreen hub;
    hub.screens = kToolScreens;
    hub.fakeAgent(signedInHubRules());
    ASSERT_TRUE(hub.open()) << hub.screen.problem().toStdString();
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи")), 30000));

    // "Настройки помощника" opens the settings page at its first section.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Настройки помощника"))));
    ASSERT_TRUE(screen.find(label(kIntroduction), 20000));
    EXPECT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("page tab"), QStringLiteral("Помощник"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Остаток лимитов Codex"))));
    // The agent answered the limits with none: no limit to list and no failure, only when
    // they were checked.
    EXPECT_TRUE(screen.find(label(QStringLiteral("Лимиты пока недоступны. Подключите Codex на компьютере."))));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("label")).containing(QStringLiteral("Проверено: "))));
    EXPECT_FALSE(screen.look(label(QStringLiteral("Не удалось обновить лимиты Codex")), 0));
    for (const QSize size : {QSize(1280, 800), QSize(900, 700)}) {
        ASSERT_TRUE(hub.resize(size.width(), size.height()));
        revealed(hub, label(QStringLiteral("Остаток лимитов Codex")));
        hub.photograph(QStringLiteral("assistant-no-limits-%1").arg(size.width()));
    }
    ASSERT_TRUE(hub.resize(1100, 760));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Аккаунт Codex"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Обновления приложения"))));
    for (const char *name : {"Задания по расписанию", "Отдельный браузер", "Telegram и WhatsApp"})
        EXPECT_TRUE(revealed(hub, entry(QString::fromUtf8(name)))) << name;

    // Connected and signed in: reconnect and disconnect only, and the model card.
    EXPECT_TRUE(revealed(hub, label(QStringLiteral("Codex подключён"))));
    EXPECT_TRUE(revealed(hub, button(QStringLiteral("Переподключить"))));
    EXPECT_FALSE(screen.look(button(QStringLiteral("Войти через браузер"))));
    EXPECT_FALSE(screen.look(button(QStringLiteral("Я вошёл — проверить"))));
    EXPECT_TRUE(revealed(hub, ScreenQuery::ofRole(QStringLiteral("combo box")).named(QStringLiteral("Модель"))));
    hub.photograph(QStringLiteral("assistant-connected"));

    ASSERT_TRUE(screen.click(revealed(hub, button(QStringLiteral("Отключить")))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Нет подключения")), 20000));
    EXPECT_TRUE(screen.waitFor(button(QStringLiteral("Подключить Codex")), enabled));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Отключить"))));
    hub.photograph(QStringLiteral("assistant-disconnected"));
    // The account card above says so at once; its next check, seconds later, fails without
    // an agent and adds its line there, moving every entry below. The page is used once it
    // shows that.
    const ScreenQuery accountLine = label(QStringLiteral("ann@example.com · plus"));
    const ScreenQuery signInOther = button(QStringLiteral("Войти в другой аккаунт"));
    ASSERT_TRUE(cardAbove(hub, accountLine, signInOther));
    EXPECT_TRUE(screen.find(label(kHostUnavailable)));
    EXPECT_TRUE(screen.find(label(kAccountCheckFailed)));

    // By hand: the path typed with blanks around it connects the same agent again.
    ASSERT_TRUE(screen.click(revealed(hub, entry(QStringLiteral("Ручная настройка Codex")))));
    const ScreenQuery path = ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Путь к Codex CLI"));
    ASSERT_TRUE(revealed(hub, path));
    ASSERT_TRUE(screen.typeInto(path, QStringLiteral("  ") + kHubFakeAgent + QStringLiteral("  ")));
    EXPECT_TRUE(revealed(hub, button(QStringLiteral("Официальная инструкция установки"))));
    hub.photograph(QStringLiteral("assistant-manual"));
    ASSERT_TRUE(screen.click(revealed(hub, button(QStringLiteral("Подключить Codex")))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex подключён")), 30000));
    EXPECT_TRUE(screen.waitFor(button(QStringLiteral("Отключить")), enabled, 20000));
    // Connected again: the account card's next check clears its failure and the limits are
    // read anew, each in its own time; the entries below stand still once both have come.
    ASSERT_TRUE(cardAbove(hub, accountLine, signInOther));
    EXPECT_TRUE(screen.gone(label(kHostUnavailable)));
    EXPECT_TRUE(screen.gone(label(kAccountCheckFailed)));
    EXPECT_TRUE(screen.waitFor(signInOther, enabled));
    ASSERT_TRUE(cardAbove(hub, label(QStringLiteral("Остаток лимитов Codex")), button(QStringLiteral("Обновить лимиты"))));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("label")).containing(QStringLiteral("Проверено: "))));

    // The separate browser's screen, today reached only from here, and back.
    ASSERT_TRUE(screen.click(revealed(hub, entry(QStringLiteral("Отдельный браузер")))));
    ASSERT_TRUE(screen.find(barTitle(QStringLiteral("Отдельный браузер")), 20000));
    hub.photograph(QStringLiteral("assistant-browser"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Назад"))));
    EXPECT_TRUE(screen.gone(barTitle(QStringLiteral("Отдельный браузер"))));
    EXPECT_TRUE(screen.find(entry(QStringLiteral("Отдельный браузер")), 20000));
    expectNoQmlFaults(hub);
}

// The limits as a person reads them: each limit by its name (the agent's id where it gave no
// name), the reset and the check to the millisecond in the person's own time zone; every
// card's heading in one size. At the studio's two widths.
TEST(AssistantScreen, TheLimitsCardNamesEachLimitAndEveryCardHeadsAlike)
{
    Json rules = signedInHubRules();
    rules.push_back(rule("account/rateLimits/read", Json::array({answerWith(Json::parse(R"({"rateLimitsByLimitId":{
        "codex":{"limitId":"codex","limitName":null,
                 "primary":{"usedPercent":40,"windowDurationMins":300,"resetsAt":1797253564},
                 "secondary":{"usedPercent":90,"windowDurationMins":10080}}}})"))})));
    HubScreen hub;
    hub.screens = kToolScreens;
    hub.fakeAgent(rules);
    // Three hours east of UTC: 13:06 UTC is 16:06 for this person.
    hub.environment.insert("TZ", "Europe/Moscow");
    ASSERT_TRUE(hub.open()) << hub.screen.problem().toStdString();
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи")), 30000));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Настройки помощника"))));
    ASSERT_TRUE(screen.find(label(kIntroduction), 20000));

    EXPECT_TRUE(screen.find(label(QStringLiteral("codex")), 20000));
    EXPECT_TRUE(screen.find(label(QStringLiteral("5 ч.: осталось 60%"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Обновление: 2026-12-14 16:06:04.000"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("7 дн.: осталось 10%"))));
    static const QRegularExpression checked(
        QStringLiteral("^Проверено: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?$"));
    const ScreenNode check = screen.find(ScreenQuery::ofRole(QStringLiteral("label")).containing(QStringLiteral("Проверено: ")));
    EXPECT_TRUE(checked.match(check.name).hasMatch()) << check.name.toStdString();

    for (const QSize size : {QSize(1280, 800), QSize(900, 700)}) {
        SCOPED_TRACE(size.width());
        ASSERT_TRUE(hub.resize(size.width(), size.height()));
        // One heading style: every card's heading stands as tall as the others.
        QList<int> heights;
        for (const char *heading : {"Остаток лимитов Codex", "Аккаунт Codex", "Обновления приложения", "Codex подключён"}) {
            const ScreenNode node = revealed(hub, label(QString::fromUtf8(heading)));
            EXPECT_TRUE(node) << heading;
            heights.append(node.rect.height());
        }
        EXPECT_EQ(heights.count(heights.first()), heights.size()) << "heights differ";
        revealed(hub, label(QStringLiteral("Остаток лимитов Codex")));
        hub.photograph(QStringLiteral("assistant-limits-%1").arg(size.width()));
        revealed(hub, label(QStringLiteral("Codex подключён")));
        hub.photograph(QStringLiteral("assistant-cards-%1").arg(size.width()));
    }
    expectNoQmlFaults(hub);
}

// A run the previous session left running is unknown: the journal offers "Проверить",
// and after the owner's confirmation the run reads as checked. A job added in the dialog
// joins the list.
TEST(AssistantScreen, AutomationsAddAJobAndAcknowledgeAnUnknownRun)
{
    HubScreen hub;
    hub.screens = kToolScreens;
    hub.fakeAgent(signedInHubRules());
    writeChat(hub);
    hub.dir.write("data/studio/automations.json", R"({"schema":1,"jobs":[{"id":"job-1","title":"Утренний отчёт",
        "prompt":"Собери отчёт о заказах","project_id":"project-1","thread_id":"th-1","next_at":"2026-01-01T06:00:00Z",
        "interval_seconds":86400,"enabled":true}],"runs":[{"id":"run-1","job_id":"job-1","title":"Утренний отчёт",
        "thread_id":"th-1","turn_id":null,"due_at":"2026-01-01T06:00:00Z","started_at":"2026-01-01T06:00:02Z",
        "status":"running"}]})");
    ASSERT_TRUE(hub.open()) << hub.screen.problem().toStdString();
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи")), 30000));

    ASSERT_TRUE(screen.click(button(QStringLiteral("Настройки помощника"))));
    ASSERT_TRUE(screen.find(label(kIntroduction), 20000));
    ASSERT_TRUE(screen.click(revealed(hub, entry(QStringLiteral("Задания по расписанию")))));
    ASSERT_TRUE(screen.find(barTitle(QStringLiteral("Задания по расписанию")), 20000));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Есть незавершённый или неизвестный запуск. Новые автоматические запуски ждут проверки."))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Утренний отчёт · Результат неизвестен"))));
    const ScreenNode job = screen.find(ScreenQuery::of(QStringLiteral("list item"), QStringLiteral("Утренний отчёт")));
    EXPECT_TRUE(job.description.startsWith(QStringLiteral("Результат неизвестен · "))) << job.description.toStdString();
    EXPECT_TRUE(job.description.endsWith(QStringLiteral("каждые 1440 мин\nСобери отчёт о заказах\nТекущий чат")));
    hub.photograph(QStringLiteral("automations-unknown"));
    expectRaised(hub, QStringLiteral("Проверить"), QStringLiteral("automations-check-button"));

    // The switch is refused while the result is unknown.
    ASSERT_TRUE(screen.click(ScreenQuery::ofRole(QStringLiteral("check box")).named(QStringLiteral("Включено: Утренний отчёт"))));
    EXPECT_TRUE(screen.find(entry(QStringLiteral("Bad state: Сначала проверьте предыдущий результат"))));

    // "Проверить" asks first; "Отмена" changes nothing.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Проверить"))));
    ASSERT_TRUE(screen.find(dialog(QStringLiteral("Проверка неизвестного результата"))));
    hub.photograph(QStringLiteral("automations-check-dialog"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Отмена"))));
    EXPECT_TRUE(screen.gone(dialog(QStringLiteral("Проверка неизвестного результата"))));
    EXPECT_TRUE(screen.find(button(QStringLiteral("Проверить"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Проверить"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Результат проверен"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Утренний отчёт · Проверено владельцем")), 20000));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Проверить"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Есть незавершённый или неизвестный запуск. Новые автоматические запуски ждут проверки."))));
    hub.photograph(QStringLiteral("automations-journal"));

    // A new job for the open chat.
    ASSERT_TRUE(screen.click(screen.waitFor(button(QStringLiteral("Добавить задание")), enabled)));
    ASSERT_TRUE(screen.find(dialog(QStringLiteral("Задание по расписанию"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Чат: Сайт пекарни"))));
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Название")),
                                QStringLiteral("Проверка сайта")));
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Что поручить помощнику")),
                                QStringLiteral("Проверь, что сайт открывается")));
    EXPECT_EQ(screen.find(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Название"))).description,
              QStringLiteral("14 / 120"));
    EXPECT_EQ(screen.find(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Что поручить помощнику"))).description,
              QStringLiteral("29 / 4000"));
    hub.photograph(QStringLiteral("automations-add-dialog"));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Создать и включить"))));
    EXPECT_TRUE(screen.gone(dialog(QStringLiteral("Задание по расписанию"))));
    const ScreenNode added = screen.find(ScreenQuery::of(QStringLiteral("list item"), QStringLiteral("Проверка сайта")));
    ASSERT_TRUE(added);
    EXPECT_TRUE(added.description.startsWith(QStringLiteral("Включено · "))) << added.description.toStdString();
    EXPECT_TRUE(added.description.endsWith(QStringLiteral(" · разово\nПроверь, что сайт открывается\nТекущий чат")));
    hub.photograph(QStringLiteral("automations-jobs"));

    // On disk for the engine: the job, enabled, for this chat.
    const QByteArray saved = hub.dir.read("data/studio/automations.json");
    EXPECT_TRUE(saved.contains("\"title\":\"Проверка сайта\"")) << saved.toStdString();
    EXPECT_TRUE(saved.contains("\"status\":\"acknowledged\""));
    expectNoQmlFaults(hub);
}
