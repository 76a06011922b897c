// "Задания по расписанию" over the real engine of a real controller whose agent is the
// scripted fake agent: a job added through the screen's dialog runs on time, the journal
// reads as the owner sees it, and an unknown outcome holds every run back until it is
// acknowledged.
#include "../agent/controlleragent.h"
#include "common/isotime.h"
#include "tools/automationengine.h"
#include "tools/automationsettingsstate.h"

#include "scopedzone.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// A key missing from the map gives an invalid QVariant, whose text is empty. A misspelt key
// therefore compares as "" instead of failing on its own.
QString field(const QVariant &entry, const char *key)
{
    return entry.toMap().value(QString::fromLatin1(key)).toString();
}

// The engine and the screen read the same test clock through one shared QDateTime, so a single
// assignment to *now moves both. The tests prepare projects, the journal and the agent first and
// call open() after that, except the last one, which starts with no project.
class AutomationSettingsTest : public ControllerAgent
{
protected:
    void SetUp() override
    {
        ControllerAgent::SetUp();
        // Test time stands still until a test assigns a new value through the pointer, so waiting
        // in spinUntil never makes a job due by itself.
        now = std::make_shared<QDateTime>(QDateTime::currentDateTimeUtc().addDays(1));
        // The lambda captures a copy of the shared pointer, not the fixture. The time stays alive
        // as long as the engine keeps the callback, and later changes to *now are seen through it.
        auto clock = now;
        controller->automations()->setClock([clock] { return *clock; });
    }
    void TearDown() override
    {
        // The screen was given a raw pointer to the controller, so it has to go before the base
        // class tears its own state down.
        screen.reset();
        ControllerAgent::TearDown();
    }

    void open()
    {
        screen = std::make_unique<AutomationSettingsState>();
        auto clock = now;
        // The clock is set before the controller, so whatever the screen reads on being attached
        // is already in test time. It gets the same instant as the engine, but expressed in the
        // local zone.
        screen->setClock([clock] { return clock->toLocalTime(); });
        screen->setController(controller.get());
    }

    // A journal on disk, as an earlier run of the program left it.
    void journal(const char *jobs, const char *runs)
    {
        // Both arguments are pasted in unquoted, so each must be the text of a complete JSON
        // array.
        dir.write(QStringLiteral("studio/automations.json"),
                  QByteArray(R"({"schema":1,"jobs":)") + jobs + R"(,"runs":)" + runs + "}");
    }

    // The agent answers every turn and ends it at once; a turn's id is its request's.
    void answeringAgent()
    {
        // The thread is fixed to th-1, so a job that is to finish with this agent must belong to
        // that thread. "$idText" stands here and in the turn's answer alike, which ties the
        // completion to the turn that was started.
        const Json ended = notification(
            "turn/completed", Json::parse(R"({"threadId":"th-1","turn":{"id":"$idText","status":"completed"}})"));
        startAgent(Json::array({answerRule("turn/start", turnResult("$idText"), Json::array({writeAction(ended)}))}));
    }

    std::shared_ptr<QDateTime> now;
    // Null until open() is called.
    std::unique_ptr<AutomationSettingsState> screen;
};

TEST_F(AutomationSettingsTest, AJobAddedThroughTheDialogRunsOnTime)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    controller->project()->title = QStringLiteral("Сайт пекарни");
    controller->activeThreadId = QStringLiteral("th-1");
    answeringAgent();
    open();
    EXPECT_TRUE(screen->canAdd());
    EXPECT_TRUE(screen->jobs().isEmpty());

    ASSERT_TRUE(screen->beginAdd());
    EXPECT_EQ(screen->draftChat(), QStringLiteral("Чат: Сайт пекарни"));
    // The draft proposes a first run 300 seconds after the test clock. It holds local time, hence
    // the conversion before comparing.
    EXPECT_EQ(screen->draftFirstTime().toUTC(), now->addSecs(300));
    // The text stops at the minute, while the draft time itself still carries the clock's seconds.
    EXPECT_EQ(screen->draftFirstText(), now->addSecs(300).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    // The last argument picks the repeat by position: 2 gives 1440 minutes, a day, and 1 gives 60
    // minutes in the dialog test below.
    ASSERT_TRUE(screen->create(QStringLiteral("Проверка сайта"), QStringLiteral("Проверь сайт"), 2))
        << screen->draftError().toStdString();
    screen->endAdd();
    EXPECT_TRUE(screen->error().isEmpty());

    ASSERT_EQ(screen->jobs().size(), 1);
    const QVariant card = screen->jobs().first();
    EXPECT_EQ(field(card, "title"), QStringLiteral("Проверка сайта"));
    EXPECT_EQ(field(card, "subtitle"), QStringLiteral("Включено · ") + AutomationSettingsState::localText(now->addSecs(300))
                                           + QStringLiteral(" · каждые 1440 мин\nПроверь сайт\nТекущий чат"));

    // Not yet due: nothing runs.
    runSync(controller->automations()->tick(), 15000);
    EXPECT_TRUE(requestsOf("turn/start").empty());
    *now = now->addSecs(301);
    // The clock is now 301 seconds on, one second past the first time of 300.
    runSync(controller->automations()->tick(), 15000);
    // The end of tick() is not the end of the turn: the completion arrives as a separate
    // notification, so the row is polled. The emptiness check comes first because first() on an
    // empty list is invalid.
    ASSERT_TRUE(spinUntil([&] { return !screen->runs().isEmpty() && field(screen->runs().first(), "title") ==
                                                                     QStringLiteral("Проверка сайта · Ответ получен"); }, 20000));
    // One request over both ticks. The assertion also guards the [0] on the next line.
    ASSERT_EQ(requestsOf("turn/start").size(), 1u);
    EXPECT_EQ(requestsOf("turn/start")[0]["params"]["input"][0]["text"], "Проверь сайт");
    // Only the ending is compared, because the line before it holds the run's start time.
    EXPECT_TRUE(field(screen->runs().first(), "subtitle").endsWith(QStringLiteral("\nРезультат поручения — в связанном чате.")));
    EXPECT_FALSE(screen->runs().first().toMap().value(QStringLiteral("unknown")).toBool());
}

// A run the previous process left running is unknown: it holds the job's switch, offers
// "Проверить", and only acknowledging it lets the next run start.
TEST_F(AutomationSettingsTest, AnUnknownRunHoldsEverythingUntilAcknowledged)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    controller->activeThreadId = QStringLiteral("th-1");
    // Due 600 seconds after the test clock; the step of 610 further down passes it.
    const QString due = isoUtc(now->addSecs(600));
    // The temporary byte array behind constData() lives until the whole call ends, which is long
    // enough because journal() joins the text before returning.
    journal(QStringLiteral(R"([{"id":"job-1","title":"Отчёт","prompt":"Собери отчёт","project_id":"project-1",
              "thread_id":"th-1","next_at":"%1","interval_seconds":3600,"enabled":true}])").arg(due).toUtf8().constData(),
            R"([{"id":"run-1","job_id":"job-1","title":"Отчёт","thread_id":"th-1","turn_id":null,
                 "due_at":"2026-01-01T10:00:00Z","started_at":"2026-01-01T10:00:05Z","status":"running"}])");
    answeringAgent();
    open();
    EXPECT_TRUE(screen->unresolved());
    ASSERT_EQ(screen->runs().size(), 1);
    // The journal says "running", yet the row reads as unknown after loading.
    EXPECT_EQ(field(screen->runs()[0], "title"), QStringLiteral("Отчёт · Результат неизвестен"));
    EXPECT_TRUE(screen->runs()[0].toMap().value(QStringLiteral("unknown")).toBool());
    ASSERT_EQ(screen->jobs().size(), 1);
    EXPECT_TRUE(field(screen->jobs()[0], "subtitle").startsWith(QStringLiteral("Результат неизвестен · ")));
    // The journal has this job enabled; the unresolved run makes its card show the switch off.
    EXPECT_FALSE(screen->jobs()[0].toMap().value(QStringLiteral("enabled")).toBool());

    // Switching it on is refused with the engine's words, and the switch stays off.
    screen->setJobEnabled(QStringLiteral("job-1"), true);
    EXPECT_EQ(screen->error(), QStringLiteral("Bad state: Сначала проверьте предыдущий результат"));
    EXPECT_FALSE(screen->jobs()[0].toMap().value(QStringLiteral("enabled")).toBool());
    // Deletion is held back too, otherwise the job would vanish while its outcome is still open.
    // The card must survive the refusal.
    screen->removeJob(QStringLiteral("job-1"));
    EXPECT_EQ(screen->error(), QStringLiteral("Bad state: Результат ещё не проверен"));
    ASSERT_EQ(screen->jobs().size(), 1);
    runSync(controller->automations()->tick(), 15000);
    EXPECT_TRUE(requestsOf("turn/start").empty());

    // Acknowledging rewrites the row's status and clears its flag, but the run stays in the list.
    screen->acknowledge(QStringLiteral("run-1"));
    EXPECT_TRUE(screen->error().isEmpty());
    EXPECT_FALSE(screen->unresolved());
    EXPECT_EQ(field(screen->runs()[0], "title"), QStringLiteral("Отчёт · Проверено владельцем"));
    EXPECT_FALSE(screen->runs()[0].toMap().value(QStringLiteral("unknown")).toBool());

    // The same call that was refused above now leaves no error.
    screen->setJobEnabled(QStringLiteral("job-1"), true);
    ASSERT_TRUE(screen->error().isEmpty()) << screen->error().toStdString();
    *now = now->addSecs(610);
    runSync(controller->automations()->tick(), 15000);
    // The acknowledged run remains, so the new one makes two, and it stands first because the
    // newest run leads the list.
    ASSERT_TRUE(spinUntil([&] { return screen->runs().size() == 2 && field(screen->runs().first(), "title") ==
                                                                         QStringLiteral("Отчёт · Ответ получен"); }, 20000));
    EXPECT_EQ(requestsOf("turn/start").size(), 1u);
}

// How a job card and a journal row read, from the job and its newest run.
TEST_F(AutomationSettingsTest, JobCardsAndRunRowsReadAsTheOwnerSeesThem)
{
    // Times read in the owner's own zone, three hours east of UTC, as year-month-day and minute.
    ScopedZone zone("Europe/Moscow");
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    // A chat counts as current only if both project and thread match: "hourly-off" differs by
    // thread, "once-never" by project. Run r4 names a job that is not in the list, and its row
    // must still appear under its own title.
    journal(R"([
        {"id":"once-done","title":"A","prompt":"p","project_id":"project-1","thread_id":"th-1","next_at":"2026-05-01T10:00:00Z","interval_seconds":null,"enabled":false},
        {"id":"once-missed","title":"B","prompt":"p","project_id":"project-1","thread_id":"th-1","next_at":"2026-05-01T10:00:00Z","interval_seconds":null,"enabled":false},
        {"id":"hourly-off","title":"C","prompt":"p","project_id":"project-1","thread_id":"th-2","next_at":"2026-05-01T10:00:00Z","interval_seconds":3600,"enabled":false},
        {"id":"once-never","title":"D","prompt":"p","project_id":"project-2","thread_id":"th-1","next_at":"2026-05-01T10:00:00Z","interval_seconds":null,"enabled":false},
        {"id":"odd","title":"E","prompt":"p","project_id":"project-1","thread_id":"th-1","next_at":"2026-05-01T10:00:00Z","interval_seconds":359,"enabled":true}])",
            R"([
        {"id":"r1","job_id":"once-done","title":"A","thread_id":"th-1","status":"completed","started_at":"2026-04-01T08:00:00Z"},
        {"id":"r2","job_id":"once-missed","title":"B","thread_id":"th-1","status":"expired"},
        {"id":"r3","job_id":"hourly-off","title":"C","thread_id":"th-2","status":"failed","started_at":"not a time"},
        {"id":"r4","job_id":"gone","title":"F","thread_id":"th-1","status":"interrupted","started_at":"2026-04-02T08:00:00Z"}])");
    open();
    struct Card {
        const char *state;
        const char *repeat;
        const char *chat;
    };
    // Same order as the jobs above. A disabled one-off job takes its state from its last run,
    // completed or expired; the disabled hourly job reads as paused even though its run failed,
    // and so does a one-off that never ran. The interval is cut to whole minutes: 359 seconds give
    // 5, not 6.
    const std::vector<Card> cards = {
        {"Завершено", "разово", "Текущий чат"},
        {"Время пропущено", "разово", "Текущий чат"},
        {"На паузе", "каждые 60 мин", "Ждёт выбора своего чата"},
        {"На паузе", "разово", "Ждёт выбора своего чата"},
        {"Включено", "каждые 5 мин", "Текущий чат"},
    };
    const QVariantList jobs = screen->jobs();
    ASSERT_EQ(jobs.size(), int(cards.size()));
    // 10:00 UTC is 13:00 in the zone set above.
    const QString next = QStringLiteral("2026-05-01 13:00");
    for (size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(field(jobs[int(i)], "title").toStdString());
        EXPECT_EQ(field(jobs[int(i)], "subtitle"), QString::fromUtf8(cards[i].state) + QStringLiteral(" · ") + next
                                                       + QStringLiteral(" · ") + QString::fromUtf8(cards[i].repeat)
                                                       + QStringLiteral("\np\n") + QString::fromUtf8(cards[i].chat));
    }

    const QVariantList runs = screen->runs();
    ASSERT_EQ(runs.size(), 4);
    // The rows run opposite to the journal, from r4 back to r1.
    const QStringList titles = {QStringLiteral("F · Остановлено"), QStringLiteral("C · Ошибка выполнения"),
                                QStringLiteral("B · Время пропущено"), QStringLiteral("A · Ответ получен")};
    // A start time that is missing (r2) and one that cannot be parsed (r3) read alike; 08:00 UTC
    // becomes 11:00.
    const QStringList times = {QStringLiteral("2026-04-02 11:00"), QStringLiteral("Время неизвестно"),
                               QStringLiteral("Время неизвестно"), QStringLiteral("2026-04-01 11:00")};
    for (int i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(field(runs[i], "title"), titles[i]);
        EXPECT_EQ(field(runs[i], "subtitle"), times[i] + QStringLiteral("\nРезультат поручения — в связанном чате."));
    }
    EXPECT_EQ(AutomationSettingsState::runStatusText(QStringLiteral("accepted")), QStringLiteral("Запускается"));
    // A status the screen does not recognise asks for a check instead of passing as a success.
    EXPECT_EQ(AutomationSettingsState::runStatusText(QStringLiteral("something")), QStringLiteral("Требуется проверка"));
}

// The screen's own refusals, and the engine's refusals of a new job in the dialog's words.
TEST_F(AutomationSettingsTest, TheDialogRefusesAChangedChatAPassedTimeAndAMissingChat)
{
    open();
    EXPECT_FALSE(screen->canAdd());
    EXPECT_FALSE(screen->beginAdd());
    // A refused beginAdd() reports through error(), whereas a refused create() below reports
    // through draftError().
    EXPECT_EQ(screen->error(), QStringLiteral("Bad state: Сначала откройте рабочий чат и подключите помощника"));

    addProject(QStringLiteral("project-1"));
    controller->notifyListeners();
    EXPECT_FALSE(screen->canAdd()) << "a project without a thread is no chat";

    addProject(QStringLiteral("project-2"), std::nullopt, QStringLiteral("th-2"));
    controller->notifyListeners();
    ASSERT_TRUE(screen->canAdd());
    ASSERT_TRUE(screen->beginAdd());
    EXPECT_EQ(screen->draftChat(), QStringLiteral("Чат: project-2"));

    // The first time passes while the dialog is open.
    *now = now->addSecs(600);
    // The draft still holds the proposed time of 300 seconds ahead, which the jump of 600 has left
    // 300 seconds in the past.
    EXPECT_FALSE(screen->create(QStringLiteral("t"), QStringLiteral("p"), 0));
    EXPECT_EQ(screen->draftError(), QStringLiteral("FormatException: Выберите будущее время"));
    const QDateTime later = now->toLocalTime().addSecs(3600);
    // The setter takes whole minutes, so seconds are dropped. An hour's lead loses less than a
    // minute and stays in the future.
    screen->setDraftFirstTime(later.date().year(), later.date().month(), later.date().day(), later.time().hour(),
                              later.time().minute());
    EXPECT_EQ(screen->draftFirstTime().time().second(), 0);

    // Another chat is opened meanwhile.
    controller->selectedId = QStringLiteral("project-1");
    // The draft belongs to the chat it was begun in, project-2, and is refused while another is
    // selected.
    EXPECT_FALSE(screen->create(QStringLiteral("t"), QStringLiteral("p"), 0));
    EXPECT_EQ(screen->draftError(), QStringLiteral("Bad state: Открытый чат изменился. Откройте форму заново."));
    controller->selectedId = QStringLiteral("project-2");
    // Returning to the first chat is enough: the draft and its time survived both refusals, and
    // success clears the old error.
    ASSERT_TRUE(screen->create(QStringLiteral("t"), QStringLiteral("p"), 1));
    EXPECT_TRUE(screen->draftError().isEmpty());
    screen->endAdd();
    ASSERT_EQ(screen->jobs().size(), 1);
    EXPECT_TRUE(field(screen->jobs()[0], "subtitle").contains(QStringLiteral(" · каждые 60 мин\n")));
    // Deleting needs no question.
    screen->removeJob(field(screen->jobs()[0], "id"));
    EXPECT_TRUE(screen->jobs().isEmpty());
    EXPECT_TRUE(screen->error().isEmpty());
}

} // namespace
