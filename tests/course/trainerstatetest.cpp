// The trainer window's and the lesson page's state as the screens drive them: the window's
// form by width, the lessons opened and saved as the last one, the marks, ticks and notes
// written through the progress controller, and the export and import of the progress.

#include "course/cardcontent.h"
#include "course/course.h"
#include "course/lessonpagestate.h"
#include "course/progresscontroller.h"
#include "course/progressstore.h"
#include "course/tessaryshellstate.h"
#include "course/trainertext.h"
#include "runsync.h"
#include "tempdir.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include "readabletext.h"

#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::spinUntil;
using tessary::test::TempDir;

namespace {

// Exercises the trainer's two state objects without a window, against the shipped course or a
// small inline one. Most tests build a Trainer, in which a call on a state object changes the
// progress held by one controller, and the controller then writes it to a store in a temporary
// folder. Memory changes at once and the file later, so a test reads the state directly but calls
// settle() before it compares saved(). The controller's generation number serves as the sign of
// whether a call changed anything.
Course shippedCourse()
{
    return Course::loadFile(QStringLiteral(TESSARY_ASSETS_DIR "/course.json"));
}

// A course of eight small lessons: L01 with two checklist cards and two prompts, L02
// without prompt, checks or explanations, the rest plain.
Course smallCourse(const char *extra = "")
{
    // The tests count on eight lessons here: index 7 must be the last one. The 3 among the
    // paragraphs and the code 7 are numbers where text is usual; CardsShowTheirContentByType
    // expects the first to be shown as "3" and the second as an empty string.
    QByteArray text = R"({"version":"9.9","lessons":[
        {"id":"L01","goal":"Цель 1","why":"Зачем 1","cards":[
          {"type":"explain","title":"Подробно","text":"Раз","paragraphs":["Два",3],"items":["три"],"code":"git status"},
          {"type":"steps","items":["шаг"]},
          {"type":"prompt","code":"Сделай А"},
          {"type":"checklist","items":["первая","вторая"]},
          {"type":"checklist","items":["третья"]},
          {"type":"prompt","code":"Сделай Б"},
          {"type":"challenge","text":"Сам","code":7}]},
        {"id":"L02","goal":"Цель 2","why":"Зачем 2","cards":[]},
        {"id":"L03","goal":"g","why":"w","cards":[]},{"id":"L04","goal":"g","why":"w","cards":[]},
        {"id":"L05","goal":"g","why":"w","cards":[]},{"id":"L06","goal":"g","why":"w","cards":[]},
        {"id":"L07","goal":"g","why":"w","cards":[]},{"id":"L08","goal":"g","why":"w","cards":[]}])";
    // The text so far ends after the lessons array with the root object still open, and the brace
    // added next closes it. So extra must be empty or start with a comma, followed by further
    // members of the root object.
    text += extra;
    text += "}";
    return Course::fromJson(text);
}

// The learner's progress on disk, its controller and the window's state over them.
struct Trainer
{
    // The defaults give the small course and fresh progress. The controller is handed the address
    // of the store, and the shell the address of the controller, so a Trainer must stay where it
    // was built.
    explicit Trainer(Course course = smallCourse(), Progress progress = Progress())
        : store(dir.file("tessary"))
        , controller(std::move(progress), &store)
    {
        shell.setCourse(QVariant::fromValue(course));
        shell.setProgress(&controller);
    }
    // Waits until no write is under way, whether it succeeded or failed; the failing save below
    // relies on this too. A timeout is recorded as a failure but does not stop the test.
    void settle() { EXPECT_TRUE(spinUntil([&] { return !controller.saving(); }, 10000)); }
    // Reads the file back through the store rather than the controller's memory, so it shows what
    // would survive a restart. Call settle() first, or it may still return the earlier contents.
    Progress saved() const { return store.load(); }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. The store needs the folder's path, the controller needs the store, and the shell
    // points to the controller, so each one outlives those that use it.
    TempDir dir;
    ProgressStore store;
    ProgressController controller;
    TessaryShellState shell;
};

} // namespace

TEST(TessaryShellState, TheWindowsFormFollowsItsWidth)
{
    // Each limit is checked at the last width on one side and the first on the other, so a
    // comparison that is off by one fails.
    EXPECT_FALSE(TessaryShellState::isWide(979));
    EXPECT_TRUE(TessaryShellState::isWide(980));
    EXPECT_FALSE(TessaryShellState::showsStatus(600));
    EXPECT_TRUE(TessaryShellState::showsStatus(601));
    EXPECT_EQ(TessaryShellState::columnsFor(650), 1);
    EXPECT_EQ(TessaryShellState::columnsFor(651), 2);
    EXPECT_DOUBLE_EQ(TessaryShellState::cardWidthFor(650), 650);
    // At 816 there are two columns, and (816 - 16) / 2 = 400 leaves 16 between the cards. At 650
    // the single card takes the whole width.
    EXPECT_DOUBLE_EQ(TessaryShellState::cardWidthFor(816), 400);
    EXPECT_FALSE(TessaryShellState::largeHeadline(499));
    EXPECT_TRUE(TessaryShellState::largeHeadline(500));
    EXPECT_FALSE(TessaryShellState::sideColumn(700));
    EXPECT_TRUE(TessaryShellState::sideColumn(701));

    TessaryShellState shell;
    int notices = 0;
    QObject::connect(&shell, &TessaryShellState::widthChanged, [&] { ++notices; });
    shell.setWidth(979);
    EXPECT_FALSE(shell.wide());
    shell.setWidth(980);
    EXPECT_TRUE(shell.wide());
    shell.setWidth(980);
    // Setting 979 and then 980 gives one notice each; setting 980 again changes nothing and must
    // stay silent.
    EXPECT_EQ(notices, 2);
}

TEST(TessaryShellState, OpeningALessonSavesItAsTheLastAndTheRouteLeadsBackToIt)
{
    Trainer trainer;
    TessaryShellState &shell = trainer.shell;
    // An index of -1 means that no lesson is open and the route is shown; lessons count from 0, so
    // index 2 is L03.
    EXPECT_EQ(shell.selected(), -1);
    EXPECT_EQ(shell.heading(), "Учиться через действие");
    EXPECT_EQ(shell.continueLabel(), "Попробовать первый запуск");

    // With fresh progress the introduction opens the first lesson.
    shell.continuePractice();
    EXPECT_EQ(shell.selected(), 0);
    EXPECT_EQ(shell.heading(), "Занятие 1 / 8");
    shell.select(2);
    trainer.settle();
    EXPECT_EQ(trainer.saved().lastLesson, "L03");
    const int generation = trainer.controller.generation();
    shell.select(-1);
    EXPECT_EQ(trainer.controller.generation(), generation) << "the route saves nothing";
    // The identity joins the selected index and the reset counter with a hyphen: index -1 and no
    // import so far give "-1-0".
    EXPECT_EQ(shell.pageIdentity(), "-1-0");

    shell.continuePractice();
    EXPECT_EQ(shell.selected(), 2) << "the lesson opened last, whatever the label";
    // The label depends on finished exercises, not on the last lesson: L03 has been opened, yet
    // the wording is still that of a first start. The mark for L05 added next is enough to change
    // it.
    EXPECT_EQ(shell.continueLabel(), "Попробовать первый запуск");
    trainer.controller.change([](Progress &p) { p.addExercise("L05"); });
    EXPECT_EQ(shell.continueLabel(), "Продолжить практику");

    // "Следующее занятие" moves on; after the last lesson the route comes back.
    shell.select(6);
    shell.next();
    EXPECT_EQ(shell.selected(), 7);
    EXPECT_EQ(shell.heading(), "Занятие 8 / 8");
    shell.next();
    EXPECT_EQ(shell.selected(), -1);
    trainer.settle();
    // Going back to the route saved nothing, so the last lesson in the file is still the one at
    // index 7.
    EXPECT_EQ(trainer.saved().lastLesson, "L08");

    // An unknown last lesson leads to the first.
    Trainer other(smallCourse(), [] {
        Progress p;
        p.lastLesson = QStringLiteral("L07");
        return p;
    }());
    // The saved L07 is one of the eight lessons, so a window that has opened nothing yet goes
    // straight to its index, 6.
    other.shell.continuePractice();
    EXPECT_EQ(other.shell.selected(), 6);
}

TEST(TessaryShellState, CardsAndNavigationTellHowFarEachLessonHasCome)
{
    Trainer trainer(shippedCourse());
    TessaryShellState &shell = trainer.shell;
    int redraws = 0;
    QObject::connect(&shell, &TessaryShellState::changed, [&] { ++redraws; });
    EXPECT_EQ(shell.statusLines(), QStringList(8, QStringLiteral("Открыть ситуацию →")));
    EXPECT_EQ(shell.completedLine(), "0 из 8 занятий завершено");

    // The number of checks is taken from the course itself, so the test holds when the shipped L03
    // gains or loses some.
    const int checks = int(shippedCourse().lessons()[2].checks().size());
    // L02 gets its exercise only, while L03 gets the exercise, its own task and every tick from 0
    // to checks - 1. The pair shows that a lesson counts as completed only when all three parts
    // are there.
    trainer.controller.change([&](Progress &p) {
        p.addExercise("L02");
        p.addExercise("L03");
        p.addChallenge("L03");
        for (int check = 0; check < checks; ++check)
            p.checksOf("L03").insert(check);
    });
    EXPECT_GE(redraws, 1) << "every change of the progress redraws the window";
    EXPECT_EQ(shell.statusLines()[1], "Тренажёр пройден · практика впереди");
    EXPECT_EQ(shell.statusLines()[2], "✓ Тренажёр и практика завершены");
    EXPECT_EQ(shell.completedLessons()[2], true);
    EXPECT_EQ(shell.completedLessons()[1], false);
    EXPECT_EQ(shell.completedCount(), 1);
    EXPECT_EQ(shell.completedLine(), "1 из 8 занятий завершено");
    EXPECT_EQ(shell.lessons()[2].toMap()["title"], "Точка возврата");
    EXPECT_EQ(shell.aboutVersion(), "0.1 · курс " + shippedCourse().version());
}

TEST(TessaryShellState, SavingStatusFollowsTheNewestSave)
{
    Trainer trainer;
    EXPECT_EQ(trainer.shell.savingStatus(), "Прогресс на устройстве");
    // A folder where the temporary file goes makes the save fail.
    QDir().mkpath(trainer.dir.file("tessary/progress.tmp"));
    // The status is recorded at every signal because "saving" is a passing state: once settle()
    // returns, only the outcome can be read.
    QStringList seen;
    QObject::connect(&trainer.shell, &TessaryShellState::changed, [&] { seen << trainer.shell.savingStatus(); });
    trainer.shell.select(1);
    trainer.settle();
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.first(), "Сохраняем…") << "the change is shown as saving before its write ends";
    EXPECT_EQ(trainer.shell.savingStatus(), "Ошибка сохранения");
    // Only the opening of the message is compared; what follows is the cause of the failure, which
    // may differ between systems.
    EXPECT_TRUE(trainer.shell.error().startsWith("Не удалось сохранить прогресс: "));
    // The learner can still take the progress out, with the change that failed to save.
    EXPECT_EQ(Progress::parse(trainer.shell.exportText().toUtf8()).lastLesson, "L02");

    // With the folder gone the temporary file can be written again. It takes a new change, here
    // the opening of L03, to start the next save, and its success clears the error.
    QDir().rmdir(trainer.dir.file("tessary/progress.tmp"));
    trainer.shell.select(2);
    trainer.settle();
    EXPECT_EQ(trainer.shell.savingStatus(), "Прогресс на устройстве");
    EXPECT_TRUE(trainer.shell.error().isEmpty());
}

TEST(TessaryShellState, TheLongestExportImportsBackWhole)
{
    const Progress longest = TessaryShellState::longestProgress();
    const QString exported = QString::fromUtf8(longest.toIndentedJson());
    // Past the old field's 100,000 characters, and within the field's limit.
    EXPECT_GT(exported.size(), 400000);
    EXPECT_LE(exported.size(), TessaryShellState::importLimit());
    // Together with the bound above, these two lines fix the limit as the longest export rounded
    // up to a full hundred thousand. An export of 430,000 would need a limit of 500,000; 600,000
    // would fail, being 170,000 above it.
    EXPECT_EQ(TessaryShellState::importLimit() % 100000, 0);
    EXPECT_LT(TessaryShellState::importLimit() - exported.size(), 100000);

    Trainer source(smallCourse(), longest);
    EXPECT_EQ(source.shell.exportText(), exported);

    Trainer target;
    // A lesson is opened first so that the import has a selection to drop. The counter is
    // connected after this call, so it sees only the change from 3 to -1.
    target.shell.select(3);
    int resets = 0;
    QObject::connect(&target.shell, &TessaryShellState::selectedChanged, [&] { ++resets; });
    // An empty string means that the import was accepted; a refusal returns the message to show.
    EXPECT_EQ(target.shell.importProgress(exported), QString());
    EXPECT_EQ(target.controller.progress(), longest);
    EXPECT_EQ(target.shell.selected(), -1);
    EXPECT_EQ(target.shell.resetCounter(), 1);
    // The reset counter is part of the identity, so the identity changes even when the route was
    // already showing: "-1-0" becomes "-1-1".
    EXPECT_EQ(target.shell.pageIdentity(), "-1-1");
    EXPECT_EQ(resets, 1);
    target.settle();
    EXPECT_EQ(target.saved(), longest);
    EXPECT_EQ(target.shell.completedCount(), 8);
}

TEST(TessaryShellState, ADamagedImportChangesNothing)
{
    // The exercise and the note are there for the damaged texts below, which replace them in a
    // valid export. A replacement that finds nothing would leave the export valid, and the import
    // would then succeed.
    Progress before;
    before.addExercise("L01");
    before.setNote("L01", "заметка");
    Trainer trainer(smallCourse(), before);
    trainer.shell.select(4);
    trainer.settle();
    const int generation = trainer.controller.generation();
    const Progress current = trainer.controller.progress();

    QString valid = trainer.shell.exportText();
    QString truncated = valid.left(valid.size() / 2);
    // One letter more than a note may hold. The quotes belong to the value because it replaces the
    // note together with its own quotes.
    const QString tooLong = "\"" + QString(10001, QChar('a')) + "\"";
    struct Case
    {
        QString text;
        QString message;
    };
    const std::vector<Case> cases = {
        {QString(), QString()},   // the reader's own message
        {truncated, QString()},   // the reader's own message
        {R"({"schema":2,"courseVersion":"2.0.0"})", "Неподдерживаемая версия прогресса"},
        {QString(valid).replace("\"Linux\"", "\"linux\""), "Некорректный формат прогресса"},
        {QString(valid).replace("\"exercises\": [", "\"exercises\": [\n    \"L09\","), "Некорректный список занятий"},
        {QString(valid).replace("\"заметка\"", tooLong), "Некорректная заметка"},
        // A number the reader cannot hold is refused by the reader itself.
        {R"({"schema":1e400})", QString()},
        {QString(valid).replace("\"schema\": 1", "\"schema\": 1e400"), QString()},
    };
    // All cases run on the same trainer, so each refusal must leave the progress, its generation
    // and the open lesson as they were before the first case.
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.text.left(80).toStdString());
        const QString message = trainer.shell.importProgress(entry.text);
        if (entry.message.isEmpty()) {
            EXPECT_TRUE(message.startsWith("Неверный JSON")) << message.toStdString();
        } else {
            EXPECT_EQ(message, entry.message);
        }
        EXPECT_EQ(trainer.controller.progress(), current);
        EXPECT_EQ(trainer.controller.generation(), generation);
        EXPECT_EQ(trainer.shell.selected(), 4) << "the lesson stays open";
        EXPECT_EQ(trainer.shell.resetCounter(), 0);
    }
    EXPECT_EQ(trainer.saved(), current);
}

TEST(TessaryShellState, TheMemoLibraryHoldsTheReferenceAndTheSources)
{
    // A course without introduction, appendices or sources still gets the sources section, with
    // empty text.
    Trainer bare;
    QVariantList sections = bare.shell.library();
    ASSERT_EQ(sections.size(), 1);
    EXPECT_EQ(sections[0].toMap()["title"], "Источники курса 2.0");
    EXPECT_EQ(sections[0].toMap()["content"].toMap()["code"], "");

    // The added text starts with the comma that smallCourse() needs. The second source has a
    // number for its id, which must appear in the list as plain "2".
    Trainer full(smallCourse(R"(,"intro":[{"title":"Как","text":"Так"}],"appendices":[{"title":"Ещё","items":["а"]}],
        "sources":[{"id":"S1","title":"Книга","url":"https://example.org/1"},{"id":2,"title":"Статья","url":"u"}])"));
    sections = full.shell.library();
    ASSERT_EQ(sections.size(), 3);
    EXPECT_EQ(sections[0].toMap()["title"], "Как");
    EXPECT_EQ(sections[0].toMap()["content"].toMap()["text"], "Так");
    EXPECT_EQ(sections[1].toMap()["title"], "Ещё");
    EXPECT_EQ(sections[1].toMap()["content"].toMap()["items"], QStringList{"а"});
    EXPECT_EQ(sections[2].toMap()["content"].toMap()["code"],
              "S1 · Книга\nhttps://example.org/1\n\n2 · Статья\nu");

    Trainer shipped(shippedCourse());
    EXPECT_EQ(shipped.shell.library().size(), 6) << "two intro sections, three appendices and the sources";
}

TEST(LessonPageState, TheTaskToCopyNamesTheWorkingComputer)
{
    Trainer trainer;
    LessonPageState page;
    page.setCourse(QVariant::fromValue(smallCourse()));
    page.setProgress(&trainer.controller);
    // The small course gives its lessons no title, so this one does not come from the course text.
    EXPECT_EQ(page.title(), "Первый запуск");
    EXPECT_EQ(page.why(), "Зачем 1");
    // The prompts are joined in card order with a blank line between them, although checklists
    // stand between the two in L01.
    EXPECT_EQ(page.taskText(), "Сделай А\n\nСделай Б");
    EXPECT_EQ(page.os(), "Linux");
    page.setOs("macOS");
    EXPECT_EQ(page.copiedTask(), "Моя ОС: macOS. Определи фактическое окружение выполнения и доступные "
                                 "инструменты.\n\nСделай А\n\nСделай Б");
    ASSERT_TRUE(page.copyTask());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), page.copiedTask());
    // A system that is not among the known ones is ignored: the earlier choice stays and is what
    // gets saved.
    page.setOs("BeOS");
    EXPECT_EQ(page.os(), "macOS");
    trainer.settle();
    EXPECT_EQ(trainer.saved().os, "macOS");

    // Without a prompt the goal is the task.
    page.setIndex(1);
    EXPECT_EQ(page.taskText(), "Цель 2");
    EXPECT_EQ(page.nextLabel(), "Следующее занятие");
    page.setIndex(7);
    EXPECT_EQ(page.title(), "Самостоятельно");
    EXPECT_EQ(page.nextLabel(), "Вернуться к маршруту");
}

TEST(LessonPageState, ExerciseMarkTicksAndOwnTaskMakeTheLessonComplete)
{
    Trainer trainer;
    LessonPageState page;
    page.setCourse(QVariant::fromValue(smallCourse()));
    page.setProgress(&trainer.controller);
    // The checks of both checklist cards form one list, and ticks use its index: 2 is the only
    // item of the second card.
    EXPECT_EQ(page.checkTexts(), (QStringList{"первая", "вторая", "третья"}));
    EXPECT_EQ(page.trainerNote(), "Все действия здесь — модель, а не команды компьютеру.");
    EXPECT_EQ(page.exerciseIdentity(), "L01-0");

    page.completeExercise();
    // The first completion has already raised the generation by now, so any further rise would
    // come from the repeated call.
    const int generation = trainer.controller.generation();
    page.completeExercise();
    EXPECT_EQ(trainer.controller.generation(), generation) << "a second completion saves nothing";
    EXPECT_EQ(page.trainerNote(), "Тренажёр пройден. Теперь свой проект.");

    page.setTicked(0, true);
    page.setTicked(2, true);
    page.setChallengeDone(true);
    EXPECT_EQ(page.ticks(), (QVariantList{true, false, true}));
    EXPECT_FALSE(page.completed());
    EXPECT_EQ(page.feedback(), "Для завершения нужны тренажёр, все проверки и самостоятельное задание. Можно идти "
                               "дальше и вернуться позже.");
    page.setTicked(1, true);
    EXPECT_TRUE(page.completed());
    EXPECT_EQ(page.feedback(), "Занятие завершено по вашим отметкам: тренажёр, приёмка и самостоятельное задание.");
    // The shell and the page share one controller, so a lesson completed on the page is counted in
    // the window at once.
    EXPECT_EQ(trainer.shell.completedCount(), 1);

    // "Повторить ситуацию" clears the mark and makes the exercise afresh.
    page.repeat();
    EXPECT_EQ(page.exerciseIdentity(), "L01-1");
    EXPECT_FALSE(page.exerciseDone());
    EXPECT_FALSE(page.completed());

    // Unticking every check leaves the lesson's entry, empty.
    for (int check = 0; check < 3; ++check)
        page.setTicked(check, false);
    page.setChallengeDone(false);
    const std::set<int> *ticks = trainer.controller.progress().findChecks("L01");
    // A null pointer would mean that the lesson has no entry at all, which differs from an entry
    // without ticks. The assertion also ends the test before the pointer is used.
    ASSERT_NE(ticks, nullptr);
    EXPECT_TRUE(ticks->empty());
    trainer.settle();
    EXPECT_EQ(trainer.saved(), trainer.controller.progress());
    // The saved file is compact, without spaces, unlike the indented export, so this text must
    // match it exactly.
    EXPECT_NE(trainer.dir.read("tessary/progress.json").indexOf(R"("checks":{"L01":[]})"), -1);

    // A lesson without checks is finished by its exercise and its own task.
    page.setIndex(1);
    EXPECT_TRUE(page.checkTexts().isEmpty());
    page.completeExercise();
    page.setChallengeDone(true);
    EXPECT_TRUE(page.completed());
}

TEST(LessonPageState, TheNoteKeepsWithinTheUnitTheProgressFileChecks)
{
    Trainer trainer;
    LessonPageState page;
    page.setCourse(QVariant::fromValue(smallCourse()));
    page.setProgress(&trainer.controller);

    // 9,999 letters and one character outside the basic plane: 10,001 code units but 10,000
    // characters. Counted in characters it would pass, and the next load would refuse the file.
    const QString emoji = QString::fromUtf8("😀");
    ASSERT_EQ(emoji.size(), 2);
    const QString tooLong = QString(9999, QChar(u'ж')) + emoji;
    const QString kept = page.setNote(tooLong);
    // The limit of 10,000 falls between the two halves of the pair. Cutting there would leave half
    // a character, so the whole pair goes and 9,999 letters remain.
    EXPECT_EQ(kept, QString(9999, QChar(u'ж'))) << "the pair is not split, and not half kept";
    EXPECT_EQ(trainer.controller.progress().note("L01"), kept);

    // 9,998 letters and the two units of the pair make exactly 10,000, which is kept unchanged.
    const QString exact = QString(9998, QChar(u'ж')) + emoji;
    EXPECT_EQ(page.setNote(exact), exact);
    trainer.settle();
    // The saved file loads again with the note whole.
    EXPECT_EQ(trainer.saved().note("L01"), exact);
    EXPECT_EQ(TrainerText::clip(QString(10005, QChar('a')), Progress::kNoteLimit).size(), Progress::kNoteLimit);

    // An unchanged text saves nothing; a new page starts from the saved note.
    const int generation = trainer.controller.generation();
    page.setNote(exact);
    EXPECT_EQ(trainer.controller.generation(), generation);
    LessonPageState again;
    again.setCourse(QVariant::fromValue(smallCourse()));
    again.setProgress(&trainer.controller);
    EXPECT_EQ(again.savedNote(), exact);
}

TEST(LessonPageState, CardsShowTheirContentByType)
{
    // No progress is set on this page: the cards depend on the course alone.
    LessonPageState page;
    page.setCourse(QVariant::fromValue(smallCourse()));
    const QVariantList sections = page.explainSections();
    // The explain and steps cards both become sections; prompts, checklists and challenges do not.
    // The steps card has no title and gets the general one.
    ASSERT_EQ(sections.size(), 2);
    EXPECT_EQ(sections[0].toMap()["title"], "Подробно");
    EXPECT_EQ(sections[1].toMap()["title"], "Подробнее");
    const QVariantMap first = sections[0].toMap()["content"].toMap();
    EXPECT_EQ(first["text"], "Раз");
    EXPECT_EQ(first["paragraphs"], (QStringList{"Два", "3"}));
    EXPECT_EQ(first["items"], QStringList{"три"});
    EXPECT_EQ(first["code"], "git status");

    const QVariantList challenges = page.challengeCards();
    ASSERT_EQ(challenges.size(), 1);
    EXPECT_EQ(challenges[0].toMap()["text"], "Сам");
    EXPECT_EQ(challenges[0].toMap()["code"], "") << "a code that is not text is not shown";

    page.setIndex(1);
    EXPECT_TRUE(page.explainSections().isEmpty());
    EXPECT_TRUE(page.challengeCards().isEmpty());
    EXPECT_EQ(page.goal(), "Цель 2");
}
