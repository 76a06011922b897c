// The console screen's commands against the stand-in relay over real HTTP: a task keeps
// its command id while the same task is retried, attachments travel with it, folder and
// model changes end with their jobs (or, unlisted, as unknown), stops and answers go to
// the chosen folder's one running job, a task refused before it ran gives its words back,
// and a send that cannot reach the relay says so until the relay is reached again.
#include "phonefixture.h"

#include "console/phonetaskstop.h"
#include "scopedenv.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// Both relay.override() and posted() take this path, so a test fakes and counts posts at the same
// address. It belongs to host-1's folder alpha; tasks for a folder the host has not switched to go
// to /api/commands instead.
const QString conversationPath = QStringLiteral("/api/conversations/conv-host-1-alpha/commands");

// Returns the keys in the order the object iterates them. The expected lists below are not
// alphabetical, so a comparison pins the order of the fields in a body as well as the absence of
// extra ones.
std::vector<std::string> keysOf(const Json &object)
{
    std::vector<std::string> keys;
    for (const auto &[key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// Builds a job as the relay lists it, with an empty detail. The command id is derived from the job
// id, so job-a gets "task-job-a"; a test that needs the job to belong to a command the screen
// really sent must overwrite command_id afterwards.
Json job(const char *id, const char *host, const char *project, const char *state)
{
    return Json::object({{"id", id}, {"host_id", host}, {"project_id", project}, {"command_id", std::string("task-") + id},
                         {"state", state}, {"detail", ""}});
}

} // namespace

// Adds to the fixture a way to read back what the screen posted and a timer that can act as the
// host. Unless that timer is started, a job moves on only when a test calls console.advance() or
// edits the job list, which lets tests look at the screen while a command is still queued.
class PhoneCommandsTest : public PhoneFixture
{
protected:
    // Plays the host: every folder command the relay holds is carried out a moment later.
    void hostFollowsFolderCommands()
    {
        hostTimer.setInterval(20);
        QObject::connect(&hostTimer, &QTimer::timeout, [this] {
            for (const Json &command : console.commands) {
                const QString id = fromStd(command.value("command_id", std::string()));
                const Json *job = console.jobOf(id);
                // Only a queued folder change is completed. The state check keeps later ticks from
                // completing the same command again, since console.commands still holds it, and
                // the null check covers a command for which no job is listed. Model changes and
                // tasks are left alone.
                if (command.value("action", Json()) == Json("select_project") && job && (*job)["state"] == "queued")
                    console.advance(id, QStringLiteral("completed"));
            }
        });
        hostTimer.start();
    }
    // Opening a chat reports its failure through the awaited task, so the tests compare this
    // result with the expected words. The task is taken by value and moved on because a QCoro task
    // cannot be copied.
    QString openFailure(QCoro::Task<bool> opening) { return failureOf(std::move(opening)); }

    // Idle until a test starts it. It is a member here, so it is destroyed before the fixture's
    // console that its handler uses.
    QTimer hostTimer;
    // Gives the bodies posted to one path, oldest first, over the whole test. Posts answered by an
    // override are included, so a refused try counts too; tests therefore compare counts taken
    // before and after, or look at back() for the newest.
    std::vector<Json> posted(const QString &path) const
    {
        std::vector<Json> bodies;
        for (const StandinRequest &request : relay.requestsTo("POST", path))
            bodies.push_back(request.json());
        return bodies;
    }
};

// Each case spoils the first post in one way, sends the same text again and compares the ids of
// the last two posts. After a time-out, an unreadable 200 or a 500 the relay may have taken the
// task, so the id must survive. A 4xx is a definite refusal, so the next send is a new task.
TEST_F(PhoneCommandsTest, RetriedTaskKeepsItsIdUntilTheRelayRefusesIt)
{
    startScreen();
    const StandinReply timeout = StandinReply::stalled();
    struct Case
    {
        const char *name;
        StandinReply reply;
        // One flag states three expectations: the id is still held after the failure, the account
        // change is blocked, and the second post carries the first one's id.
        bool sameId;
    };
    const std::vector<Case> cases = {
        {"time-out", timeout, true},
        {"garbled answer", StandinReply::text(200, "<html>"), true},
        {"server error", StandinReply::error(500, QStringLiteral("Ошибка сервера")), true},
        {"400", StandinReply::error(400, QStringLiteral("Некорректный запрос")), false},
        {"401", StandinReply::error(401, QStringLiteral("Войдите снова")), false},
        {"403", StandinReply::error(403, QStringLiteral("Нет доступа")), false},
        {"404", StandinReply::error(404, QStringLiteral("Разговор не найден")), false},
        {"409", StandinReply::error(409, QStringLiteral("Компьютер занят")), false},
        {"422", StandinReply::error(422, QStringLiteral("Некорректная команда")), false},
    };
    int round = 0;
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        // Only the stalled reply gets the short 400 ms limit, so its time-out comes quickly while
        // the other cases keep 15 seconds. The name is wrapped in QByteArray because comparing two
        // char pointers would compare addresses, not text.
        link->setCallLimits(Millis(12000), Millis(QByteArray(each.name) == "time-out" ? 400 : 15000));
        // The final 1 limits the override to a single post, so the retry below gets the relay's
        // ordinary answer.
        relay.override("POST", conversationPath, each.reply, 1);
        controls->setComposer(QStringLiteral("Задача %1").arg(++round));
        runSync(controls->send());
        EXPECT_FALSE(controls->error().isEmpty());
        EXPECT_EQ(controls->commandId().has_value(), each.sameId);
        EXPECT_EQ(link->accountChangeBlocked(), each.sameId);
        // The long limit must be back before the retry, or in the time-out case the good answer
        // would also have just 400 ms to arrive.
        link->setCallLimits(Millis(12000), Millis(15000));
        runSync(controls->send());
        const auto tries = relay.requestsTo("POST", conversationPath);
        // Guards the subtraction below: with fewer than two posts, size() - 2 would wrap around
        // and index far out of range.
        ASSERT_GE(tries.size(), 2u);
        // The request list grows over all cases and is not cleared, so this round's pair is the
        // last two entries.
        const Json first = tries[tries.size() - 2].json();
        const Json second = tries.back().json();
        EXPECT_EQ(first["command_id"] == second["command_id"], each.sameId);
        // A task id is 32 characters with no prefix, unlike folder and model commands, whose ids
        // begin with "select-" and "model-".
        EXPECT_EQ(second["command_id"].get<std::string>().size(), 32u);
        EXPECT_EQ(controls->composer(), QString());
        EXPECT_FALSE(controls->commandId());
        EXPECT_FALSE(link->accountChangeBlocked());
    }
    // The relay made one job per id it was given, never one per post.
    EXPECT_EQ(console.jobs().size(), cases.size());
}

// A task that cannot have reached the host holds nothing: a signature that failed before
// anything was posted frees the account at once. One that may have reached it (the relay
// failed to answer) is held for a retry under its id until the person empties the field
// or picks another computer; nothing is sent again by itself.
TEST_F(PhoneCommandsTest, OnlyATaskThatMayHaveReachedTheHostHoldsTheAccount)
{
    // Set before the screen starts, so the first state it reads already asks for a signature. In
    // this fixture signing fails, which stops the send before any request is made.
    console.hosts["host-1"]["security_core_required"] = true;
    startScreen();
    controls->setComposer(QStringLiteral("Подпиши и отправь"));
    runSync(controls->send());
    EXPECT_FALSE(controls->error().isEmpty());
    EXPECT_TRUE(posted(conversationPath).empty()) << "nothing went out";
    EXPECT_FALSE(controls->commandId());
    EXPECT_FALSE(link->accountChangeBlocked());
    EXPECT_EQ(controls->composer(), QStringLiteral("Подпиши и отправь"));

    console.hosts["host-1"]["security_core_required"] = false;
    // The screen learns of the changed host only by polling; without this the next send would
    // still try to sign.
    poll();
    struct Case
    {
        const char *name;
        std::function<void()> leave;
    };
    // The two ways a person gives up a held task. The first uses two spaces rather than an empty
    // string, so a field with only blanks must count as emptied.
    const std::vector<Case> cases = {
        {"the field emptied", [this] { controls->setComposer(QStringLiteral("  ")); }},
        {"another computer", [this] { controls->changeHost(QStringLiteral("host-2")); }},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        // A 502 leaves it open whether the relay took the task, so it belongs with the failures
        // that keep the id.
        relay.override("POST", conversationPath, StandinReply::error(502, QStringLiteral("Шлюз недоступен")), 1);
        controls->setComposer(QStringLiteral("Собери отчёт"));
        runSync(controls->send());
        ASSERT_TRUE(controls->commandId());
        EXPECT_TRUE(link->accountChangeBlocked());
        // Counted after the failed send, so this is the number that must not grow once the person
        // has left the task. The list also contains the earlier cases' posts.
        const std::size_t tries = posted(conversationPath).size();
        each.leave();
        EXPECT_FALSE(controls->commandId());
        EXPECT_FALSE(link->accountChangeBlocked());
        // Gives pending work a chance to run, so that a resend started by leaving the task would
        // show up in the count below.
        settle();
        EXPECT_EQ(posted(conversationPath).size(), tries) << "nothing resent";
        // Returns to host-1 so that the next case sends to conversationPath again, even after the
        // case that moved to host-2.
        controls->changeHost(QStringLiteral("host-1"));
        settle();
    }
}

TEST_F(PhoneCommandsTest, TaskWithOnlyAttachmentsSendsAnEmptyTextAndTheTransferIds)
{
    startScreen();
    runSync(controls->attachFile());
    runSync(controls->attachFile());
    ASSERT_EQ(controls->attached().size(), 2u);
    // Copied before the send, because a confirmed send empties the attached list and the ids are
    // still needed for the comparison.
    const Json attachments = controls->attached();

    runSync(controls->send());

    const std::vector<Json> bodies = posted(conversationPath);
    ASSERT_EQ(bodies.size(), 1u);
    // No host or folder is named here, as the conversation in the path settles both. The text key
    // is present even though the text is empty.
    EXPECT_EQ(keysOf(bodies[0]), std::vector<std::string>({"command_id", "text", "attachments", "full_access"}));
    EXPECT_EQ(bodies[0]["text"], "");
    // Just the transfer ids travel, in the order the files were attached.
    EXPECT_EQ(bodies[0]["attachments"], Json::array({attachments[0]["id"], attachments[1]["id"]}));
    EXPECT_TRUE(controls->attached().empty());
    const Json transfer = relay.state().transfers.begin()->second.item;
    EXPECT_EQ(transfer["direction"], "to_host");
    EXPECT_EQ(transfer["host_id"], "host-1");
}

TEST_F(PhoneCommandsTest, AttachmentsAreChosenWithTheDialogProgramAndLimitedToFive)
{
    // The non-ASCII name and content check that the path survives the trip through the dialog
    // program's output and comes back as the attachment's name.
    const QString chosen = temp.path() + QStringLiteral("/отчёт.txt");
    QFile file(chosen);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("квартальный отчёт");
    file.close();
    ScopedEnv path("PATH", QByteArray(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins:") + qgetenv("PATH"));
    // The path is followed by a newline. The expected name below has none, so the screen must drop
    // it before using the path.
    ScopedEnv output("DESKTOP_STANDIN_OUTPUT", chosen.toUtf8() + '\n');
    PhoneControls::Services made = services();
    made.chooseFile = nullptr;   // the screen's own chooser: the dialog program
    // The chooser is handed over in the constructor, so the screen is built here with the changed
    // services. Timing, start and the first settling, which a test otherwise leaves to
    // startScreen(), therefore follow by hand.
    controls = std::make_unique<PhoneControls>(link.get(), made);
    controls->setTiming(timing);
    controls->start();
    settle();

    for (int i = 0; i < 5; ++i)
        runSync(controls->attachFile());
    // Five is the last allowed number: all five are taken without an error, and the sixth below is
    // refused.
    ASSERT_EQ(controls->attached().size(), 5u);
    EXPECT_EQ(controls->attached()[0]["name"], "отчёт.txt");
    EXPECT_TRUE(controls->error().isEmpty());

    ScopedEnv cancel("DESKTOP_STANDIN_EXIT", "3");   // a sixth would fail loudly if the dialog opened
    runSync(controls->attachFile());
    // The limit's own message, not a dialog failure, shows that the count is checked before the
    // dialog program is run.
    EXPECT_EQ(controls->error(), QStringLiteral("Можно прикрепить до 5 файлов к сообщению"));
    EXPECT_EQ(controls->attached().size(), 5u);
    EXPECT_FALSE(controls->uploading());
}

TEST_F(PhoneCommandsTest, FailedUploadSaysSoAndAttachesNothing)
{
    startScreen();
    // The file is chosen normally; the failure comes when the transfer is created. Its words must
    // appear after the screen's own prefix, and the upload status must not be left showing.
    relay.override("POST", QStringLiteral("/api/transfers"), StandinReply::error(500, QStringLiteral("Хранилище занято")), 1);
    runSync(controls->attachFile());
    EXPECT_EQ(controls->error(), QStringLiteral("Не удалось прикрепить файл: Хранилище занято"));
    EXPECT_TRUE(controls->attached().empty());
    EXPECT_TRUE(controls->uploadStatus().isEmpty());
}

TEST_F(PhoneCommandsTest, FullAccessTravelsOnlyWhereTheHostAndTheRelayAllowIt)
{
    startScreen();
    struct Case
    {
        // The expected value is the logical AND of the first three. For example, a wish the host
        // allows but the relay does not, {true, true, false}, sends false; the field stays in the
        // body either way.
        bool wish, host, relayAllows, sent;
    };
    const Case cases[] = {{true, true, true, true},    {true, true, false, false}, {true, false, true, false},
                          {false, true, true, false}, {false, false, false, false}};
    int round = 0;
    for (const Case &each : cases) {
        SCOPED_TRACE(round);
        console.hosts[QStringLiteral("host-1")]["full_access"] = each.host;
        console.hosts[QStringLiteral("host-1")]["relay_full_access"] = each.relayAllows;
        // The poll comes before the wish is set, so that the screen already knows this round's
        // permissions when it decides what to send.
        poll();
        controls->setFullAccess(each.wish);
        controls->setComposer(QStringLiteral("Задача %1").arg(++round));
        runSync(controls->send());
        EXPECT_EQ(posted(conversationPath).back()["full_access"], each.sent);
    }
}

// A task the relay took may still be refused by the host, stopped or left unconfirmed: the
// console follows its job and says how it ended, in the host's words when it gave some.
TEST_F(PhoneCommandsTest, ATaskThatDidNotCompleteSaysHowItEndedOnTheScreen)
{
    startScreen();
    struct Case
    {
        const char *state;
        QString detail;
        QString error;
        QString notice;
    };
    const QString repeated = QStringLiteral("Повторная доставка отклонена. Проверьте состояние.");
    const QString stopped = QStringLiteral("Задача остановлена. Файлы могли измениться");
    // The state picks the line: failed and unknown go to the error, interrupted goes to the
    // notice, and completed says nothing even when the host sent a detail. For failed and
    // interrupted, a detail from the host replaces the default sentence.
    const std::vector<Case> cases = {
        {"failed", repeated, repeated, QString()},
        {"failed", QString(), QStringLiteral("Компьютер не выполнил поручение. Проверьте его состояние."), QString()},
        {"unknown", QString(), QStringLiteral("Результат поручения неизвестен. Проверьте состояние компьютера."), QString()},
        {"interrupted", stopped, QString(), stopped},
        {"interrupted", QString(), QString(), QStringLiteral("Задача остановлена")},
        {"completed", QStringLiteral("Codex закончил. Посмотрите результат"), QString(), QString()},
    };
    int round = 0;
    for (const Case &each : cases) {
        SCOPED_TRACE(round);
        controls->setComposer(QStringLiteral("Задача %1").arg(++round));
        runSync(controls->send());
        // The console finds a job by the command id the screen made up, while sentJob() holds the
        // id the relay gave the job. The test therefore goes from the posted body to the job and
        // then to its id.
        const QString command = fromStd(posted(conversationPath).back()["command_id"].get<std::string>());
        ASSERT_TRUE(console.jobOf(command));
        EXPECT_EQ(controls->sentJob(), fromStd((*console.jobOf(command))["id"].get<std::string>()));
        // From the second round on, this shows that sending clears what the previous case left on
        // the screen.
        EXPECT_EQ(controls->error(), QString()) << "the last task's end is not this one's";
        EXPECT_EQ(controls->notice(), QString());
        // A running job is shown first, so the endings below belong to a task that ran; one that
        // fails without having run takes a different path, which the next test covers.
        console.advance(command, QStringLiteral("running"));
        poll();
        EXPECT_EQ(controls->notice(), QString());
        console.advance(command, QString::fromLatin1(each.state), each.detail);
        poll();
        EXPECT_EQ(controls->error(), each.error);
        EXPECT_EQ(controls->notice(), each.notice);
        EXPECT_FALSE(controls->sentJob()) << "an ended job is followed no longer";
        // What the screen said stays until the next task goes out.
        poll();
        EXPECT_EQ(controls->error(), each.error);
        EXPECT_EQ(controls->notice(), each.notice);
    }
}

// The computer refuses a task before running it ("Компьютер занят"): the words go back to
// the field, after anything typed there meanwhile; a task that ran and then failed, or
// that ended otherwise, leaves the field as it is.
TEST_F(PhoneCommandsTest, ATaskRefusedBeforeItRanGivesItsWordsBack)
{
    startScreen();
    struct Case
    {
        const char *ran;   // a state the job passed through first, or none
        const char *state;
        QString typedMeanwhile;
        QString field;
    };
    const QString task = QStringLiteral("Собери отчёт");
    // The words come back only for a failed job the screen never saw running: queued to failed, or
    // accepted to failed. In the third row the task is put first, then a blank line, then the
    // newer text, so nothing typed is lost. Unknown and interrupted tasks may have had an effect,
    // so their words are not offered again.
    const std::vector<Case> cases = {
        {nullptr, "failed", QString(), task},
        {"accepted", "failed", QString(), task},
        {nullptr, "failed", QStringLiteral("И ещё"), task + QStringLiteral("\n\nИ ещё")},
        {"running", "failed", QString(), QString()},
        {nullptr, "unknown", QString(), QString()},
        {nullptr, "interrupted", QString(), QString()},
        {nullptr, "completed", QString(), QString()},
    };
    int round = 0;
    for (const Case &each : cases) {
        SCOPED_TRACE(++round);
        controls->setComposer(task);
        runSync(controls->send());
        ASSERT_EQ(controls->composer(), QString());
        const QString command = fromStd(posted(conversationPath).back()["command_id"].get<std::string>());
        if (each.ran) {
            console.advance(command, QString::fromLatin1(each.ran));
            // The screen must see the intermediate state. If the job went from running to failed
            // between two polls, this case could not be told apart from a refusal.
            poll();
        }
        // Set after the send has emptied the field, as if typed while the job was pending. An
        // empty value stands for typing nothing.
        controls->setComposer(each.typedMeanwhile);
        // All cases get the same detail, so the state and the history decide whether the words
        // return, not the message.
        console.advance(command, QString::fromLatin1(each.state), QStringLiteral("Компьютер занят"));
        poll();
        EXPECT_EQ(controls->composer(), each.field);
        // Clears returned words so that the next round starts with an empty field.
        controls->setComposer(QString());
    }

    // The person went to another folder meanwhile: the words wait in the first folder's draft.
    controls->setComposer(task);
    runSync(controls->send());
    const QString command = fromStd(posted(conversationPath).back()["command_id"].get<std::string>());
    // Taken before the folder changes, because afterwards conversationKey() would name beta's
    // conversation and the draft would be looked up in the wrong place.
    const QString key = controls->conversationKey();
    runSync(controls->chooseDirectory(QStringLiteral("beta")));
    console.advance(command, QStringLiteral("failed"), QStringLiteral("Компьютер занят"));
    poll();
    // The field now belongs to beta, so the refused words must not appear in it.
    EXPECT_EQ(controls->composer(), QString());
    EXPECT_EQ(controls->draft(key), task);
}

// A send whose connection the relay drops says why on the error line, the task kept in
// the field, until a poll begun after it reaches the relay again; a refusal the relay
// itself gave stays until the next task.
TEST_F(PhoneCommandsTest, ASendsLostLinkIsShownUntilTheLinkIsBack)
{
    startScreen();
    StandinReply dropped;
    dropped.drop = true;
    controls->setComposer(QStringLiteral("Собери отчёт"));
    // Qt sends again once on a kept connection the server closed: every try is dropped.
    relay.override("POST", conversationPath, dropped, 3);
    runSync(controls->send());
    const QString lost = controls->error();
    EXPECT_TRUE(lost.contains(QStringLiteral("VELMIRAN"))) << lost.toStdString();
    EXPECT_EQ(controls->composer(), QStringLiteral("Собери отчёт"));
    // Makes the next poll fail as well. That failure has a line of its own, connectionError(), and
    // must not replace or clear the send's error.
    relay.override("GET", QStringLiteral("/api/me"), dropped, 3);
    poll();
    EXPECT_FALSE(controls->connectionError().isEmpty());
    EXPECT_EQ(controls->error(), lost) << "a poll that did not reach the relay took the line away";
    // How many of the three drops one poll uses up depends on Qt's own resend: if the poll above
    // took two, one is left for the next. The loop polls until the link is back, at most three
    // more times.
    for (int round = 0; round < 3 && !controls->connectionError().isEmpty(); ++round)
        poll();
    ASSERT_TRUE(controls->connectionError().isEmpty());
    EXPECT_EQ(controls->error(), QString());
    EXPECT_EQ(controls->composer(), QStringLiteral("Собери отчёт"));

    // Here the relay did answer, so a working link proves nothing about the refusal, and the poll
    // below must leave the words in place.
    relay.override("POST", conversationPath, StandinReply::error(422, QStringLiteral("Некорректная команда")), 1);
    runSync(controls->send());
    EXPECT_EQ(controls->error(), QStringLiteral("Некорректная команда"));
    poll();
    EXPECT_EQ(controls->error(), QStringLiteral("Некорректная команда"));
}

TEST_F(PhoneCommandsTest, RetryGoesToTheConversationTheFirstSendWasAddressedTo)
{
    startScreen();
    relay.override("POST", conversationPath, StandinReply::error(500, QStringLiteral("Ошибка сервера")), 1);
    controls->setComposer(QStringLiteral("Собери сайт"));
    runSync(controls->send());
    // The id held after the 500; the retry must carry it although the screen has moved to another
    // conversation by then.
    const std::string id = posted(conversationPath).back()["command_id"];

    Json other = Json::object({{"host_id", "host-1"}, {"project_id", "beta"}});
    console.conversations.put(QStringLiteral("conv-elsewhere"), other);
    // The relay now names a different conversation as the current one. If the retry took its
    // address from the screen's present state, the old id would arrive in a conversation that has
    // never seen it, and the first one could no longer recognise the repeat.
    console.current = QStringLiteral("conv-elsewhere");
    poll();
    runSync(controls->send());

    const std::vector<Json> bodies = posted(conversationPath);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["command_id"], id);
    EXPECT_TRUE(posted(QStringLiteral("/api/conversations/conv-elsewhere/commands")).empty());
}

TEST_F(PhoneCommandsTest, ConfirmedSendReleasesItsIdAndTheGuardEvenWhenTheTextChangedMeanwhile)
{
    startScreen();
    // The handler runs while send() is still waiting for its answer, which makes it the place to
    // change the field mid-flight. The reply is a plain success.
    relay.override("POST", conversationPath, [this](const StandinRequest &) {
        controls->setComposer(QStringLiteral("Следующая мысль"));   // typed while the task was on its way
        return StandinReply::json(Json::object({{"job_id", "job-77"}, {"state", "queued"}}));
    }, 1);
    controls->setComposer(QStringLiteral("Первая задача"));
    runSync(controls->send());

    // The id must be released because the post was confirmed, whatever the field holds now. If the
    // release depended on the field still matching the sent text, the account would stay blocked
    // here.
    EXPECT_FALSE(controls->commandId());
    EXPECT_FALSE(controls->accountBusy());
    EXPECT_FALSE(link->accountChangeBlocked());
    // Only the sent text may be cleared; what was typed meanwhile stays.
    EXPECT_EQ(controls->composer(), QStringLiteral("Следующая мысль"));
    // The new text is a new task with a new id.
    runSync(controls->send());
    const std::vector<Json> bodies = posted(conversationPath);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0]["command_id"], bodies[1]["command_id"]);
    EXPECT_EQ(bodies[1]["text"], "Следующая мысль");
}

TEST_F(PhoneCommandsTest, ChoosingTheAlreadySelectedFolderOnlySetsTheSharedSelection)
{
    startScreen();
    runSync(controls->chooseDirectory(QStringLiteral("alpha")));
    // The host is already in alpha, so it needs no command. What remains is the selection shared
    // through the relay, which stays pending until the next poll sends it.
    EXPECT_TRUE(posted(QStringLiteral("/api/commands")).empty());
    EXPECT_TRUE(controls->selectionPending());
    poll();
    ASSERT_EQ(console.selects.size(), 1u);
    EXPECT_EQ(console.selects[0]["_conversation"], "conv-host-1-alpha");
    EXPECT_FALSE(controls->selectionPending());
    EXPECT_EQ(console.current, QStringLiteral("conv-host-1-alpha"));
}

TEST_F(PhoneCommandsTest, HostWithoutFolderSwitchingGetsTheFolderWithTheNextTask)
{
    // This host cannot change folder on command, so the choice is kept on the screen and goes out
    // with the next task.
    console.hosts[QStringLiteral("host-1")]["project_selection"] = false;
    startScreen();
    runSync(controls->chooseDirectory(QStringLiteral("beta")));
    EXPECT_EQ(controls->error(),
              QStringLiteral("Обновите компьютерный хост: пока папка переключается только при отправке поручения."));
    EXPECT_EQ(controls->project(), QStringLiteral("beta"));
    // No command was sent, so there is no job to wait for and the screen must not be held.
    EXPECT_FALSE(controls->switching());
    poll();
    // The host still reports its old folder, and the poll must not put the person's choice back to
    // it.
    EXPECT_EQ(controls->project(), QStringLiteral("beta"));

    controls->setComposer(QStringLiteral("  Начни с README  "));
    runSync(controls->send());
    const std::vector<Json> bodies = posted(QStringLiteral("/api/commands"));
    ASSERT_EQ(bodies.size(), 1u);
    // With no conversation in the path, the body has to name the host and the folder. The text is
    // sent without its outer spaces.
    EXPECT_EQ(keysOf(bodies[0]),
              std::vector<std::string>({"command_id", "host_id", "project_id", "text", "full_access"}));
    EXPECT_EQ(bodies[0]["host_id"], "host-1");
    EXPECT_EQ(bodies[0]["project_id"], "beta");
    EXPECT_EQ(bodies[0]["text"], "Начни с README");
}

TEST_F(PhoneCommandsTest, FolderCommandEndsWithItsJob)
{
    startScreen();
    struct Case
    {
        const char *state;
        const char *detail;
        QString error;
    };
    // A detail from the host is shown as it is; without one, each unsuccessful end gives the same
    // general message. The completed case has to be last: it moves the host to beta, which the
    // checks after the loop rely on, while the others leave alpha selected so that beta can be
    // chosen again.
    const Case cases[] = {
        {"failed", "Папка удалена", QStringLiteral("Папка удалена")},
        {"interrupted", "", QStringLiteral("Не удалось открыть папку")},
        {"unknown", "", QStringLiteral("Не удалось открыть папку")},
        {"completed", "", QString()},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.state);
        runSync(controls->chooseDirectory(QStringLiteral("beta")));
        const Json command = posted(QStringLiteral("/api/commands")).back();
        EXPECT_EQ(keysOf(command), std::vector<std::string>({"command_id", "host_id", "project_id", "action"}));
        EXPECT_EQ(command["action"], "select_project");
        // rfind() with position 0 can match only at the start, so this tests the prefix.
        EXPECT_TRUE(command["command_id"].get<std::string>().rfind("select-", 0) == 0);
        EXPECT_TRUE(controls->switching());
        // A pending folder change holds both the account and sending: readiness gives "selection"
        // as the reason.
        EXPECT_TRUE(controls->accountBusy());
        EXPECT_EQ(controls->readiness().code, QStringLiteral("selection"));
        poll();
        EXPECT_TRUE(controls->switching());   // queued: not yet final

        ASSERT_TRUE(console.advance(fromStd(command["command_id"]), QString::fromLatin1(each.state),
                                    QString::fromUtf8(each.detail)));
        poll();
        EXPECT_FALSE(controls->switching());
        EXPECT_FALSE(controls->pendingCommand());
        EXPECT_EQ(controls->error(), each.error);
    }
    // One more round lets the screen settle on the new folder's conversation and make it the
    // shared selection.
    poll();
    EXPECT_EQ(controls->conversation(), QStringLiteral("conv-host-1-beta"));
    EXPECT_TRUE(controls->confirmed());
    EXPECT_EQ(console.current, QStringLiteral("conv-host-1-beta"));
}

TEST_F(PhoneCommandsTest, ModelCommandWaitsItsRoundsAndAFailureNamesTheModel)
{
    // As in the program, the wait for a job outlasts the rounds by far.
    timing.commandWaitMs = 60000;
    startScreen();
    // Returns although the job is still queued: the call makes its own rounds of polling and then
    // leaves the job to later polls.
    runSync(controls->configureModel(QStringLiteral("gpt-5-codex"), QStringLiteral("high")));
    const Json command = posted(QStringLiteral("/api/commands")).back();
    EXPECT_EQ(keysOf(command),
              std::vector<std::string>({"command_id", "host_id", "project_id", "action", "model", "effort"}));
    EXPECT_EQ(command["action"], "set_model");
    EXPECT_TRUE(command["command_id"].get<std::string>().rfind("model-", 0) == 0);
    // Thirty rounds went by with the job still queued: the screen still waits for it.
    EXPECT_GE(count("GET", QStringLiteral("/api/jobs")), 30);
    EXPECT_TRUE(controls->switching());

    // No detail is given, so the message is the screen's own and speaks of the model, not the
    // folder.
    console.advance(fromStd(command["command_id"]), QStringLiteral("failed"));
    poll();
    EXPECT_FALSE(controls->switching());
    EXPECT_EQ(controls->error(), QStringLiteral("Не удалось сменить модель"));

    // Unlike a task, a model command whose post fails is not held for a retry: the screen is free
    // at once and no pending command is left.
    relay.override("POST", QStringLiteral("/api/commands"), StandinReply::error(500, QStringLiteral("Ошибка сервера")), 1);
    runSync(controls->configureModel(QStringLiteral("gpt-5-codex"), QStringLiteral("low")));
    EXPECT_FALSE(controls->switching());
    EXPECT_FALSE(controls->pendingCommand());
    EXPECT_EQ(controls->error(), QStringLiteral("Ошибка сервера"));

    runSync(controls->configureModel(QStringLiteral("gpt-5-codex"), QStringLiteral("medium")));
    // The job ends only after configureModel() has used up its rounds, so the following poll is
    // what picks up the success and the new effort.
    console.advance(fromStd(posted(QStringLiteral("/api/commands")).back()["command_id"]), QStringLiteral("completed"));
    poll();
    EXPECT_TRUE(controls->error().isEmpty());
    EXPECT_EQ(controls->state()["effort"], "medium");
}

TEST_F(PhoneCommandsTest, CommandWhoseJobNeverAppearsEndsUnknownWithoutBeingSentAgain)
{
    startScreen();
    struct Case
    {
        const char *name;
        // Wrapping the call lets one loop drive both commands, which differ only in how they are
        // sent and in their wording.
        std::function<QCoro::Task<>()> send;
        QString unconfirmed;
    };
    const std::vector<Case> cases = {
        {"folder", [this] { return controls->chooseDirectory(QStringLiteral("beta")); },
         QStringLiteral("Открытие папки не подтверждено: компьютер не принял команду в работу. Проверьте состояние без "
                        "повторной отправки.")},
        {"model", [this] { return controls->configureModel(QStringLiteral("gpt-5-codex"), QStringLiteral("high")); },
         QStringLiteral("Смена модели не подтверждена: компьютер не принял команду в работу. Проверьте состояние без "
                        "повторной отправки.")},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        // The relay takes the command but never lists a job for it.
        relay.override("POST", QStringLiteral("/api/commands"),
                       StandinReply::json(Json::object({{"job_id", "ghost"}, {"state", "queued"}})), 1);
        // Taken before the send, since the list still holds the earlier case's post. One more at
        // the end means the command was posted once and not repeated while waiting.
        const std::size_t sent = relay.requestsTo("POST", QStringLiteral("/api/commands")).size();
        runSync(each.send());
        const std::string id = relay.requestsTo("POST", QStringLiteral("/api/commands")).back().json()["command_id"];
        // Each turn polls until the screen's own wait runs out. The 5000 ms merely keeps the test
        // from hanging and is not the limit being tested.
        ASSERT_TRUE(spinUntil([&] {
            poll();
            return !controls->switching();
        }, 5000));
        EXPECT_EQ(controls->error(), each.unconfirmed);
        EXPECT_TRUE(controls->commandUnconfirmed());
        // Unconfirmed is not the same as pending: the question stays open, but the account is free
        // again.
        EXPECT_FALSE(controls->accountBusy());
        EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/commands")).size(), sent + 1);

        // The job turns up after all: "Проверить" reads its outcome.
        Json late = job("late", "host-1", "beta", "completed");
        // job() gave it "task-late". The screen looks for its command by command id, so the real
        // one has to replace it.
        late["command_id"] = id;
        console.addJob(late);
        controls->checkCommand();
        // checkCommand() is not awaited, so its request needs time to finish before the result is
        // read.
        settle();
        EXPECT_FALSE(controls->commandUnconfirmed());
        EXPECT_TRUE(controls->error().isEmpty());
    }
}

// The relay took the folder command, but the host went off line: its job stays queued (or,
// taken, never ends). The wait is bounded: the console lets the person go on (another
// computer, sign-out), says the command is unconfirmed, and "Проверить" only looks again.
TEST_F(PhoneCommandsTest, CommandWhoseJobNeverEndsStopsHoldingTheScreen)
{
    startScreen();
    struct Case
    {
        const char *state;
        const char *folder;
        QString unconfirmed;
    };
    // The job's last known state chooses the wording: a queued job was not taken up, an accepted
    // one was taken but its end was not reported. The folders differ because the first case ends
    // with beta selected, and choosing the selected folder again would send no command.
    const std::vector<Case> cases = {
        {"queued", "beta", QStringLiteral("Открытие папки не подтверждено: компьютер не принял команду в работу. Проверьте "
                                  "состояние без повторной отправки.")},
        {"accepted", "alpha", QStringLiteral("Открытие папки не подтверждено: компьютер не сообщил о завершении. Проверьте "
                                    "состояние без повторной отправки.")},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.state);
        controls->changeHost(QStringLiteral("host-1"));
        settle();
        runSync(controls->chooseDirectory(QString::fromLatin1(each.folder)));
        const QString id = fromStd(posted(QStringLiteral("/api/commands")).back()["command_id"].get<std::string>());
        ASSERT_TRUE(console.advance(id, QString::fromLatin1(each.state)));
        EXPECT_TRUE(controls->switching());
        EXPECT_TRUE(link->accountChangeBlocked());
        ASSERT_TRUE(spinUntil([&] {
            poll();
            return !controls->switching();
        }, 5000));
        EXPECT_EQ(controls->error(), each.unconfirmed);
        EXPECT_TRUE(controls->commandUnconfirmed());
        EXPECT_FALSE(link->accountChangeBlocked());
        // The baseline for both checks below: neither looking while the job is unfinished nor
        // looking after it has ended may post a command.
        const std::size_t sent = posted(QStringLiteral("/api/commands")).size();
        controls->checkCommand();
        settle();
        EXPECT_TRUE(controls->commandUnconfirmed()) << "still not ended";
        EXPECT_EQ(posted(QStringLiteral("/api/commands")).size(), sent) << "nothing resent";

        // The host comes back and finishes the job. The next check must then clear both the
        // unconfirmed mark and its message.
        console.advance(id, QStringLiteral("completed"));
        controls->checkCommand();
        settle();
        EXPECT_FALSE(controls->commandUnconfirmed());
        EXPECT_TRUE(controls->error().isEmpty());
        EXPECT_EQ(posted(QStringLiteral("/api/commands")).size(), sent);
    }
}

TEST_F(PhoneCommandsTest, StopGoesOnceToTheFolderOnlyRunningJob)
{
    startScreen();
    PhoneTaskStop *stop = controls->stopControl();
    console.setJobs(Json::array({job("job-a", "host-1", "alpha", "running"), job("job-b", "host-1", "alpha", "queued"),
                                 job("job-c", "host-2", "gamma", "running")}));
    poll();
    // Folder alpha has two unfinished jobs, one running and one queued, so there is no single job
    // to stop and none is offered. The job on host-2 does not count.
    EXPECT_EQ(stop->jobId(), QString());
    EXPECT_FALSE(stop->canPress());
    EXPECT_EQ(stop->tooltip(), QStringLiteral("У этой задачи нет доступного запроса остановки с пульта"));

    // Ending job-b leaves job-a as the folder's only unfinished job, so the control can name it.
    console.editJobs([](Json &jobs) { jobs[1]["state"] = "completed"; });
    poll();
    EXPECT_EQ(stop->jobId(), QStringLiteral("job-a"));
    EXPECT_EQ(stop->label(), QStringLiteral("Стоп"));
    EXPECT_EQ(stop->tooltip(), QStringLiteral("Остановить текущую задачу Codex"));
    ASSERT_TRUE(stop->canPress());
    runSync(stop->pressed());
    ASSERT_EQ(console.stops.size(), 1u);
    // The recorded stop holds nothing but the job it was addressed to, so the request carries no
    // fields of its own.
    EXPECT_EQ(console.stops[0], Json::object({{"_job", "job-a"}}));
    EXPECT_EQ(stop->phase(), QStringLiteral("requested"));
    EXPECT_EQ(stop->label(), QStringLiteral("Стоп…"));
    EXPECT_EQ(stop->tooltip(), QStringLiteral("Запрос отправлен. Ждём подтверждения остановки Codex"));
    // The control stays locked until the job's state changes, so a second press cannot send
    // another stop.
    EXPECT_FALSE(stop->canPress());

    // Another job: the control starts afresh; this time the stop's answer is lost.
    console.editJobs([](Json &jobs) { jobs[0]["state"] = "interrupted"; });
    console.addJob(job("job-d", "host-1", "alpha", "running"));
    poll();
    EXPECT_EQ(stop->phase(), QStringLiteral("ready"));
    // The reply below stalls, so the shorter limit brings the time-out after 300 ms.
    link->setCallLimits(Millis(12000), Millis(300));
    relay.override("POST", QStringLiteral("/api/jobs/job-d/stop"), StandinReply::stalled(), 1);
    runSync(stop->pressed());
    EXPECT_EQ(stop->phase(), QStringLiteral("unknown"));
    EXPECT_EQ(stop->label(), QStringLiteral("Проверить"));
    EXPECT_EQ(stop->tooltip(), QStringLiteral("Ответ не получен. Проверить состояние без повторной остановки"));
    link->setCallLimits(Millis(12000), Millis(15000));
    const std::size_t stops = relay.requestsTo("POST", QStringLiteral("/api/jobs/job-d/stop")).size();
    const int polls = count("GET", QStringLiteral("/api/jobs"));
    // In the unknown phase a press means looking, not stopping: the job list is read exactly once
    // more and no stop is posted. Job-d is still running, so the phase remains unknown.
    runSync(stop->pressed());
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/jobs/job-d/stop")).size(), stops);
    EXPECT_EQ(count("GET", QStringLiteral("/api/jobs")), polls + 1);
    EXPECT_EQ(stop->phase(), QStringLiteral("unknown"));
}

TEST_F(PhoneCommandsTest, StopIsOfferedOnlyWhereTheScreenCanVouchForIt)
{
    console.setJobs(Json::array({job("job-a", "host-1", "alpha", "running")}));
    startScreen();
    EXPECT_TRUE(controls->stopControl()->enabled());
    // Only the host's selection changes; job-a is still running. The screen still shows alpha,
    // which the host no longer confirms, so the stop is withdrawn rather than aimed at a folder
    // the host has left.
    console.hosts[QStringLiteral("host-1")]["selected_id"] = "beta";   // another device chose another folder
    poll();
    EXPECT_FALSE(controls->confirmed());
    EXPECT_FALSE(controls->stopControl()->enabled());
    EXPECT_EQ(controls->readiness().code, QStringLiteral("selection"));
}

TEST_F(PhoneCommandsTest, AnswerGoesToTheRunningJobOfTheFolder)
{
    startScreen();
    poll();   // the first poll's own move to the newest message has gone out by now
    int newest = 0;
    QObject::connect(controls.get(), &PhoneControls::scrollToNewest, controls.get(), [&newest] { ++newest; });
    // With no running job in the folder there is nobody to answer, so the screen gives its own
    // message and posts nothing.
    runSync(controls->answerRequest(Json(7), QStringLiteral("accept")));
    EXPECT_EQ(controls->error(), QStringLiteral("Запрос больше не ждёт ответа. Обновите состояние."));
    EXPECT_TRUE(console.replies.empty());
    EXPECT_EQ(newest, 0) << "nothing was answered";

    console.setJobs(Json::array({job("job-a", "host-1", "alpha", "running")}));
    poll();
    runSync(controls->answerRequest(Json(7), QStringLiteral("decline")));
    ASSERT_EQ(console.replies.size(), 1u);
    // The request id keeps its type, the number 7 rather than a string, and the reply is addressed
    // to the folder's running job.
    EXPECT_EQ(console.replies[0], Json::object({{"request_id", 7}, {"decision", "decline"}, {"_job", "job-a"}}));
    EXPECT_EQ(newest, 1) << "the answered conversation goes to its newest message";
}

TEST_F(PhoneCommandsTest, IdsThatCannotBeRelayPathsAreNeverSent)
{
    startScreen();
    // A resolved conversation whose id would leave its path.
    relay.override("GET", QStringLiteral("/api/conversations/resolve"), [this](const StandinRequest &) {
        Json answer = console.conversationAnswer(QStringLiteral("conv-host-1-alpha"));
        // Put into a path, this id would climb out of its own segment and lead to a different
        // address.
        answer["conversation_id"] = "x/../commands";
        return StandinReply::json(answer);
    }, 1);
    poll();
    EXPECT_EQ(controls->error(), QStringLiteral("Некорректный идентификатор разговора"));
    // Drops what startup and the poll sent, so the loop below judges only what send() caused.
    relay.clearRequests();
    controls->setComposer(QStringLiteral("Удали всё"));
    runSync(controls->send());
    EXPECT_EQ(controls->error(), QStringLiteral("Некорректный идентификатор разговора"));
    // The refusal comes before any post, so no id may be held for a retry and the account is not
    // blocked by it.
    EXPECT_FALSE(controls->commandId());
    // Looks at every request, not just the expected path, because a bad id could send the post
    // somewhere else.
    for (const StandinRequest &request : relay.requests())
        EXPECT_NE(request.method, QByteArray("POST")) << request.rawPath.toStdString();

    // A job whose id would leave its path: the stop stays unconfirmed and says why.
    console.setJobs(Json::array({job("job/../x", "host-1", "alpha", "running")}));
    poll();
    // The control does pick up this job; its id is checked when the stop is pressed.
    ASSERT_EQ(controls->stopControl()->jobId(), QStringLiteral("job/../x"));
    runSync(controls->stopControl()->pressed());
    EXPECT_EQ(controls->error(), QStringLiteral("Некорректный идентификатор задачи"));
    EXPECT_TRUE(console.stops.empty());
}

TEST_F(PhoneCommandsTest, ChatFromTheSidebarOpensOnceTheHostHasItsFolder)
{
    startScreen();
    // The open waits for the folder's job to finish, and runSync() runs the event loop in which
    // this timer completes it. Without it the open would run into its time limit.
    hostFollowsFolderCommands();
    EXPECT_TRUE(runSync(controls->openSidebarChat(Json::object({{"id", "beta"}, {"name", "Folder beta"}}))));
    EXPECT_EQ(controls->state()["selected_id"], "beta");
    EXPECT_EQ(posted(QStringLiteral("/api/commands")).size(), 1u);

    // A VS Code chat that the host has not confirmed yet is refused before anything is sent.
    EXPECT_EQ(openFailure(controls->openSidebarChat(
                  Json::object({{"id", "vscode-x"}, {"vscode_id", "thread-x"}, {"can_continue", false}}))),
              QStringLiteral("Сначала подтвердите папку этого чата в Тессари на компьютере"));
    EXPECT_EQ(posted(QStringLiteral("/api/commands")).size(), 1u);

    // A busy host opens nothing.
    console.hosts[QStringLiteral("host-1")]["busy"] = true;
    // The screen must have read the busy flag before the attempt.
    poll();
    // A busy host gives a plain false, while the unconfirmed chat above fails with a message.
    EXPECT_FALSE(runSync(controls->openSidebarChat(Json::object({{"id", "alpha"}}))));
}

TEST_F(PhoneCommandsTest, ChatOpenNotConfirmedInTimeFailsWithoutSendingAgain)
{
    // The open gives up after 300 ms, long before the 60-second wait for the folder's job. That
    // gap is what leaves the command pending after the open has already failed.
    timing.openLimitMs = 300;
    // As in the program, the wait for the folder's job outlasts the chat's open.
    timing.commandWaitMs = 60000;
    startScreen();
    EXPECT_EQ(openFailure(controls->openSidebarChat(Json::object({{"id", "beta"}}))),
              QStringLiteral("Открытие ещё не подтверждено. Проверьте состояние без повторной отправки"));
    EXPECT_EQ(posted(QStringLiteral("/api/commands")).size(), 1u);
    // The failed open does not cancel the command, which can still take effect on the host, so the
    // screen keeps following its job.
    EXPECT_TRUE(controls->switching());

    // The host finishes that job; a later open whose job fails says why.
    console.advance(fromStd(posted(QStringLiteral("/api/commands"))[0]["command_id"]), QStringLiteral("failed"));
    poll();
    ASSERT_FALSE(controls->switching());
    timing.openLimitMs = 3000;
    // The screen is already running, so a change to timing has to be handed to it explicitly. The
    // limit of 3000 ms leaves room for the 20 ms timer to fail the job first.
    controls->setTiming(timing);
    hostTimer.setInterval(20);
    QObject::connect(&hostTimer, &QTimer::timeout, [this] {
        console.editJobs([](Json &jobs) {
            for (Json &job : jobs) {
                // Fails each queued job with a detail, in place of hostFollowsFolderCommands(), so
                // the second open meets a refusal instead of a success.
                if (job["state"] == "queued") {
                    job["state"] = "failed";
                    job["detail"] = "Папка недоступна";
                }
            }
        });
    });
    hostTimer.start();
    EXPECT_EQ(openFailure(controls->openSidebarChat(Json::object({{"id", "beta"}}))), QStringLiteral("Папка недоступна"));
    EXPECT_FALSE(controls->switching());
}

TEST_F(PhoneCommandsTest, VscodeChatFromTheListOpensItsMatchingFolder)
{
    // Gives host-1's second folder, beta, the chat's thread id before the first poll, so the
    // screen can match the two.
    console.hosts[QStringLiteral("host-1")]["projects"][1]["thread_id"] = "vs-thread";
    startScreen();
    hostFollowsFolderCommands();
    // The folder whose thread and directory are the chat's.
    EXPECT_TRUE(runSync(controls->openVscodeChat(
        Json::object({{"id", "vs-thread"}, {"directory", "/home/anna/beta"}, {"project_id", "vscode-1"}}))));
    // The command names the matching folder's own id, beta, and not the "vscode-1" that came with
    // the chat.
    EXPECT_EQ(posted(QStringLiteral("/api/commands")).back()["project_id"], "beta");

    // No folder matches and the chat may not be continued: refused.
    EXPECT_EQ(openFailure(controls->openVscodeChat(Json::object(
                  {{"id", "other"}, {"directory", "/elsewhere"}, {"project_id", "vscode-2"}, {"can_continue", false}}))),
              QStringLiteral("Сначала подтвердите папку этого чата в Тессари на компьютере"));
    // Still the one command from the first chat: the refusal happens before anything is posted.
    EXPECT_EQ(posted(QStringLiteral("/api/commands")).size(), 1u);
}
