// The exercise models as tables of moves: each step is one button press and the exact
// feedback the learner then reads; the success flags and completion reports are checked
// where the lesson turns on them.

#include "course/exercises/datasimulation.h"
#include "course/exercises/decisionsexercisemodel.h"
#include "course/exercises/deploysimulation.h"
#include "course/exercises/filtersimulation.h"
#include "course/exercises/gitsimulation.h"
#include "course/exercises/launchexercisemodel.h"
#include "course/exercises/orderexercisemodel.h"

#include "readabletext.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

using namespace tessary;

namespace {

// One press and the message it leaves.
template<typename Model>
struct Move
{
    // Key into the table of presses given to play; a name missing there fails the test and ends
    // the run.
    std::string name;
    // Compared whole with the model's message right after the press, so any rewording in the model
    // must be repeated here.
    QString message;
};

// Plays the moves on a fresh model and checks each message in turn; yields the model and
// how many completion reports came.
template<typename Model>
struct Played
{
    // A QObject can be neither copied nor moved. Holding the model by pointer lets the struct be
    // returned from play, and the test then owns the model and can go on pressing.
    std::unique_ptr<Model> model = std::make_unique<Model>();
    int completions = 0;
};

// The model type cannot be deduced from a braced list of moves, so callers name it, as in
// play<GitSimulation>. The table of presses is separate from the moves, which lets many cases
// share one table.
template<typename Model>
Played<Model> play(const std::map<std::string, std::function<void(Model &)>> &presses,
                   const std::vector<Move<Model>> &moves)
{
    Played<Model> played;
    // Connected before the first move, so a report caused by any move in the list is counted.
    QObject::connect(played.model.get(), &ExerciseModel::completion, [&completions = played.completions] {
        ++completions;
    });
    // A wrong message does not stop the loop. Later moves are still played and checked, so one run
    // shows whether only a text differs or the model has left the expected path.
    for (std::size_t step = 0; step < moves.size(); ++step) {
        const auto press = presses.find(moves[step].name);
        // An ASSERT cannot be used in a function that returns a value. The EXPECT records the
        // failure and the break below keeps the end iterator from being dereferenced.
        EXPECT_NE(press, presses.end()) << moves[step].name;
        if (press == presses.end())
            break;
        press->second(*played.model);
        EXPECT_EQ(played.model->message(), moves[step].message)
            << "after move " << step + 1 << " (" << moves[step].name << ")";
    }
    return played;
}

// std::function accepts a pointer to a member function and calls it on the model passed as its
// argument, so presses without parameters need no lambda.
const std::map<std::string, std::function<void(GitSimulation &)>> kGit = {
    {"commit", &GitSimulation::commit}, {"edit", &GitSimulation::edit},
    {"test", &GitSimulation::test},     {"restore", &GitSimulation::restore}};

// A passing check gives this text while the cycle is still incomplete. The same press gives
// kGitDone once a failed check and a restore to working code have come before it.
const QString kGitWorks = QStringLiteral("Добавление работает. Сохраните коммит, внесите поломку и пройдите возврат.");
const QString kGitFails = QStringLiteral("Проверка не пройдена: кнопка «Добавить» не создаёт запись.");
const QString kGitBroke = QStringLiteral("После изменения кнопка перестала работать. Проверьте, что именно сломалось.");
const QString kGitDone = QStringLiteral("Возврат подтверждён: добавление снова работает. Вы восстановили проверенную "
                                        "версию.");
const QString kGitBrokenCommit = QStringLiteral("Коммит создан, но в нём сломанная версия. Git сохраняет код, а не "
                                                "доказывает его правильность.");
const QString kGitBrokenBack = QStringLiteral("Вернулась сломанная версия из коммита. Коммит не исправляет содержимое.");

} // namespace

TEST(GitSimulation, StartsWithoutHistory)
{
    GitSimulation git;
    EXPECT_EQ(git.message(), "Сначала сохраните работающую версию. Затем попробуйте её сломать.");
    // Having no value means that nothing was committed, which differs from a commit of a working
    // version.
    EXPECT_FALSE(git.committedBroken().has_value());
    EXPECT_EQ(git.historyLine(), "История: пока нет коммитов");
    EXPECT_EQ(git.fileLine(), "app.js · рабочая версия");
    EXPECT_EQ(git.resultLine(), "Добавить → новая задача");
}

// The cycle that counts is commit, edit, failed check, restore, passed check. Leaving out the
// failed check is enough to lose the success, as the next test shows.
TEST(GitSimulation, ShortestCycleSucceedsAndAFurtherWorkingCommitKeepsIt)
{
    auto played = play<GitSimulation>(kGit, {
        {"commit", "Рабочее состояние сохранено в коммите c01. Теперь есть точка возврата."},
        {"edit", kGitBroke},
        {"test", kGitFails},
        {"restore", "Код вернулся к коммиту c01. Теперь проверьте приложение."},
        {"test", kGitDone},
        {"commit", "Рабочее состояние сохранено в коммите c02. Теперь есть точка возврата."},
        {"test", kGitDone},
    });
    EXPECT_TRUE(played.model->done());
    // The second commit was made from the restored code, so c02 is a working version and replaces
    // c01 as the point of return.
    EXPECT_EQ(played.model->historyLine(), "Коммит c02: рабочая версия");
    // Success is reported after every press that leaves it standing: test, commit, test.
    EXPECT_EQ(played.completions, 3);
}

// Each case plays on its own fresh model and must end with neither the verdict nor a single
// completion report. The messages in between still have to explain what went wrong.
TEST(GitSimulation, WrongOrdersExplainAndDoNotSucceed)
{
    struct Case
    {
        const char *why;
        std::vector<Move<GitSimulation>> moves;
    };
    // In the second case the last check passes, yet it gives kGitWorks because the breakage was
    // never seen by a check. In the third, the edit comes before the first commit, so the stored
    // version is already broken and every restore brings the breakage back.
    const std::vector<Case> cases = {
        {"restore before any commit changes only the message",
         {{"restore", "Точки ещё нет. Нечего восстанавливать: сначала сохраните версию."}}},
        {"restoring without a failed check first does not count",
         {{"commit", "Рабочее состояние сохранено в коммите c01. Теперь есть точка возврата."},
          {"edit", kGitBroke},
          {"restore", "Код вернулся к коммиту c01. Теперь проверьте приложение."},
          {"test", kGitWorks}}},
        {"a broken commit brings back the broken version, and nothing mends it",
         {{"edit", kGitBroke},
          {"commit", kGitBrokenCommit},
          {"test", kGitFails},
          {"restore", kGitBrokenBack},
          {"test", kGitFails},
          {"commit", kGitBrokenCommit},
          {"restore", kGitBrokenBack},
          {"test", kGitFails}}},
        {"an edit after the restore undoes it",
         {{"commit", "Рабочее состояние сохранено в коммите c01. Теперь есть точка возврата."},
          {"edit", kGitBroke},
          {"test", kGitFails},
          {"restore", "Код вернулся к коммиту c01. Теперь проверьте приложение."},
          {"edit", kGitBroke},
          {"test", kGitFails}}},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.why);
        auto played = play<GitSimulation>(kGit, entry.moves);
        EXPECT_FALSE(played.model->done());
        EXPECT_EQ(played.completions, 0);
    }
}

// After success the learner may break and restore the code again. The failed check in the middle
// must neither take the verdict away nor stop the second round from ending in kGitDone.
TEST(GitSimulation, ARepeatedCycleStaysDoneAndAFailingCheckKeepsTheVerdict)
{
    auto played = play<GitSimulation>(kGit, {
        {"commit", "Рабочее состояние сохранено в коммите c01. Теперь есть точка возврата."},
        {"edit", kGitBroke},
        {"test", kGitFails},
        {"restore", "Код вернулся к коммиту c01. Теперь проверьте приложение."},
        {"test", kGitDone},
        {"edit", kGitBroke},
        {"test", kGitFails},
        {"restore", "Код вернулся к коммиту c01. Теперь проверьте приложение."},
        {"test", kGitDone},
    });
    EXPECT_TRUE(played.model->done());
    // A broken commit after success: the next working check no longer succeeds.
    GitSimulation &git = *played.model;
    git.edit();
    git.commit();
    git.restore();
    // Restore takes the latest commit, not the latest working one. c01 was good, but c02 was made
    // after the edit, so the code is still broken here.
    EXPECT_TRUE(git.broken());
    EXPECT_EQ(git.historyLine(), "Коммит c02: с поломкой");
    EXPECT_EQ(git.fileLine(), "app.js · после поломки");
    EXPECT_EQ(git.resultLine(), "Добавить → ничего не происходит");
    git.test();
    EXPECT_TRUE(git.done()) << "a failing check keeps the verdict";
}

// The name is "c0" followed by the plain count, without padding to a fixed width: 1 gives c01, 10
// gives c010 and 11 gives c011.
TEST(GitSimulation, CommitNamesCountFromC0)
{
    GitSimulation git;
    for (int count = 1; count <= 11; ++count)
        git.commit();
    EXPECT_EQ(git.message(), "Рабочее состояние сохранено в коммите c011. Теперь есть точка возврата.");
    EXPECT_EQ(GitSimulation::commitName(10), "c010");
    EXPECT_EQ(GitSimulation::commitName(1), "c01");
}

namespace {

// The label of a task doubles as the name of its press. Lambdas are needed where the call takes an
// argument, while reset is passed as a plain member pointer.
std::map<std::string, std::function<void(FilterSimulation &)>> filterPresses()
{
    return {{"Дом", [](FilterSimulation &f) { f.remove(QStringLiteral("Дом")); }},
            {"Другой дом", [](FilterSimulation &f) { f.remove(QStringLiteral("Другой дом")); }},
            {"Работа", [](FilterSimulation &f) { f.remove(QStringLiteral("Работа")); }},
            {"by id", [](FilterSimulation &f) { f.setByStableId(true); }},
            {"by row", [](FilterSimulation &f) { f.setByStableId(false); }},
            {"reset", &FilterSimulation::reset}};
}

const QString kFilterStart = QStringLiteral("Поиск оставил две строки. Удалите «Дом» и посмотрите, какая запись "
                                            "исчезнет.");
const QString kFilterReset = QStringLiteral("Список восстановлен. Теперь проверьте выбранный способ удаления.");

} // namespace

// Deleting by row uses the position in the search result as an index into the full list. The
// search hides «Работа», which stands first, so the two positions differ by one until it is gone.
TEST(FilterSimulation, ByRowTheSearchPositionHitsAnotherTask)
{
    FilterSimulation fresh;
    EXPECT_EQ(fresh.message(), kFilterStart);
    EXPECT_EQ(fresh.visible(), (QStringList{"Дом", "Другой дом"}));
    EXPECT_EQ(fresh.fullList(), "Полный список: Работа, Дом, Другой дом");

    // «Дом» is row 0 of the search, and index 0 of the full list is «Работа». With that removed,
    // «Дом» is at 0 in both lists, and after it «Другой дом» is too, so the last two presses hit
    // the right record by coincidence.
    auto played = play<FilterSimulation>(filterPresses(), {
        {"Дом", "Удалена «Работа», хотя нажали «Дом». Позиции в поиске и полном списке различаются."},
        // Now the search result is the start of the list: the pressed row is the one removed.
        {"Дом", "Удалена «Дом». Номер строки совпал с позицией в полном списке случайно: так бывает не всегда."},
        {"Другой дом", "Удалена «Другой дом». Номер строки совпал с позицией в полном списке случайно: так бывает не "
                       "всегда."},
    });
    FilterSimulation &filter = *played.model;
    EXPECT_TRUE(filter.visible().isEmpty());
    EXPECT_EQ(filter.fullList(), "Полный список: ");
    // Two of the three deletes removed the pressed task, but a match by row does not count as a
    // solution.
    EXPECT_FALSE(filter.solved());
    // A label that is not in the search result changes nothing.
    filter.reset();
    filter.remove(QStringLiteral("Работа"));
    EXPECT_EQ(filter.items(), FilterSimulation::initialItems());
    EXPECT_EQ(filter.message(), kFilterReset);

    // «Другой дом» is row 1 of the search, and index 1 of the full list is «Дом», so the pressed
    // task itself survives.
    auto second = play<FilterSimulation>(filterPresses(), {
        {"Другой дом", "Удалена «Дом», хотя нажали «Другой дом». Позиции в поиске и полном списке различаются."}});
    EXPECT_EQ(second.model->items(), (QStringList{"Работа", "Другой дом"}));
}

// Success needs the delete to go by id and «Работа» to be still in the list. Which of the two
// visible tasks is pressed makes no difference.
TEST(FilterSimulation, ByIdEitherVisibleTaskSucceedsWhileWorkSurvives)
{
    for (const char *pressed : {"Дом", "Другой дом"}) {
        SCOPED_TRACE(pressed);
        // Choosing the way of deleting leaves the message alone, so the first move still expects
        // the starting text.
        auto played = play<FilterSimulation>(filterPresses(), {
            {"by id", kFilterStart},
            {pressed, QStringLiteral("Удалена именно «") + QString::fromUtf8(pressed)
                          + QStringLiteral("». Остальные записи сохранены: действие связано с записью, а не номером "
                                           "строки.")},
        });
        EXPECT_TRUE(played.model->solved());
        EXPECT_TRUE(played.model->items().contains("Работа"));
        EXPECT_EQ(played.completions, 1);
    }
}

// The row delete has already lost «Работа». The later delete by id removes the right record and
// says so, but the model stays unsolved until the list is restored.
TEST(FilterSimulation, ARowDeleteThatLostWorkBlocksTheIdWayUntilReset)
{
    auto played = play<FilterSimulation>(filterPresses(), {
        {"Дом", "Удалена «Работа», хотя нажали «Дом». Позиции в поиске и полном списке различаются."},
        {"by id", "Удалена «Работа», хотя нажали «Дом». Позиции в поиске и полном списке различаются."},
        {"Дом", "Удалена именно «Дом». Остальные записи сохранены: действие связано с записью, а не номером строки."},
    });
    EXPECT_FALSE(played.model->solved()) << "without «Работа» the id way cannot succeed";
    FilterSimulation &filter = *played.model;
    filter.reset();
    EXPECT_EQ(filter.message(), kFilterReset);
    EXPECT_TRUE(filter.byStableId()) << "reset keeps the chosen way";
    // The reset brought «Работа» back and the id way is still chosen, so this one delete is enough
    // to solve the exercise.
    filter.remove(QStringLiteral("Другой дом"));
    EXPECT_TRUE(filter.solved());
    // Choosing a way and restoring the list never report success, though it stands.
    const int before = played.completions;
    filter.setByStableId(false);
    filter.setByStableId(true);
    filter.reset();
    EXPECT_EQ(played.completions, before);
    EXPECT_TRUE(filter.solved()) << "success stays once reached";
    // A delete by row after success reports it again: the check follows every delete.
    filter.setByStableId(false);
    // The list was just restored, so this press removes «Работа» instead of «Дом». It is a wrong
    // delete, and it still reports because the earlier success stands.
    filter.remove(QStringLiteral("Дом"));
    EXPECT_EQ(played.completions, before + 1);
}

namespace {

// The argument of importData selects the file: false brings in the exported copy, true offers the
// malformed wrong.json.
std::map<std::string, std::function<void(DataSimulation &)>> dataPresses()
{
    return {{"add", &DataSimulation::add},
            {"reload", &DataSimulation::reload},
            {"switch", &DataSimulation::switchOrigin},
            {"export", &DataSimulation::exportCopy},
            {"clear", &DataSimulation::clear},
            {"import", [](DataSimulation &d) { d.importData(false); }},
            {"import wrong", [](DataSimulation &d) { d.importData(true); }},
            {"persist", [](DataSimulation &d) { d.setPersistent(true); }},
            {"memory only", [](DataSimulation &d) { d.setPersistent(false); }}};
}

const QString kDataEmptyReload = QStringLiteral("После перезапуска здесь пусто. Память страницы не является "
                                                "сохранением.");
const QString kDataPersist = QStringLiteral("Теперь изменения пишутся в хранилище этого браузера.");
const QString kDataSwitch = QStringLiteral("У другого браузера своё хранилище. Для переноса нужна копия данных.");
const QString kDataCleared = QStringLiteral("В учебном браузере данные очищены. Копия отдельно осталась.");

} // namespace

// Three separate checks make up the exercise: a reload that keeps records, a copy restored into an
// emptied list, and a refused bad file.
TEST(DataSimulation, AllThreeChecksInOneRun)
{
    DataSimulation fresh;
    EXPECT_EQ(fresh.message(), "Обновите страницу. Куда исчезнет список, если он только в памяти?");
    EXPECT_EQ(fresh.origin(), "Этот браузер");
    EXPECT_EQ(fresh.countLine(), "2 записей");

    // The order matters. Without persist first, the reload would empty the list; without clear,
    // the import would go over existing records and not count as a restore. The bad file comes
    // last and completes the set.
    auto played = play<DataSimulation>(dataPresses(), {
        {"persist", kDataPersist},
        {"add", "Запись добавлена."},
        {"reload", "После перезапуска осталось 3 записей. Сохранение проверено."},
        {"export", "Учебный файл backup.json содержит 3 записей. Это копия данных, не коммит кода."},
        {"clear", kDataCleared},
        {"import", "Копия восстановлена. В списке 3 записей."},
        {"import wrong", "wrong.json отклонён: неверный формат. Текущий список не изменён."},
    });
    DataSimulation &data = *played.model;
    // The new record takes its number from its place in the list: two records were there, so it is
    // 3. It has survived the reload, the clearing and the import.
    EXPECT_EQ(data.records(), (QStringList{"Подготовить проект", "Проверить запуск", "Новое дело 3"}));
    EXPECT_TRUE(data.reloadChecked() && data.restoreChecked() && data.badFileChecked());
    // The reload check is met at the third move and the restore check at the sixth, but a report
    // comes only when all three hold, which is at the seventh.
    EXPECT_EQ(played.completions, 1);
    // Once done, any action reports success again, the switch too.
    data.setPersistent(false);
    EXPECT_EQ(data.message(), "Сейчас список живёт только в памяти страницы.");
    EXPECT_EQ(played.completions, 2);
}

// Looks at the list after reloads and changes of browser. Both replace the list in memory with
// what the current browser has stored, or with an empty list if it has stored nothing.
TEST(DataSimulation, ReloadsAndBrowsersKeepOnlyWhatWasStored)
{
    struct Case
    {
        const char *why;
        std::vector<Move<DataSimulation>> moves;
        QStringList records;
        bool reloadChecked;
    };
    // Turning persistence on writes the current list at once, which is why persist followed
    // directly by reload keeps both records. In the last case the record added in memory only is
    // stored by the second persist, so the reload finds three. A reload that finds an empty stored
    // list does not pass the check.
    const std::vector<Case> cases = {
        {"memory only: a reload empties the list", {{"reload", kDataEmptyReload}}, {}, false},
        {"persisted: a reload keeps the list",
         {{"persist", kDataPersist}, {"reload", "После перезапуска осталось 2 записей. Сохранение проверено."}},
         {"Подготовить проект", "Проверить запуск"},
         true},
        {"persisted but empty: no check",
         {{"clear", kDataCleared}, {"persist", kDataPersist}, {"reload", kDataEmptyReload}},
         {},
         false},
        {"memory only: the other browser is empty, and so is the way back",
         {{"switch", kDataSwitch}, {"switch", kDataSwitch}},
         {},
         false},
        {"persisted: each browser has its own storage",
         {{"persist", kDataPersist}, {"switch", kDataSwitch}, {"add", "Запись добавлена."}, {"switch", kDataSwitch}},
         {"Подготовить проект", "Проверить запуск"},
         false},
        {"turning persistence off keeps what was stored",
         {{"persist", kDataPersist},
          {"memory only", "Сейчас список живёт только в памяти страницы."},
          {"add", "Запись добавлена."},
          {"persist", kDataPersist},
          {"reload", "После перезапуска осталось 3 записей. Сохранение проверено."}},
         {"Подготовить проект", "Проверить запуск", "Новое дело 3"},
         true},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.why);
        auto played = play<DataSimulation>(dataPresses(), entry.moves);
        EXPECT_EQ(played.model->records(), entry.records);
        EXPECT_EQ(played.model->reloadChecked(), entry.reloadChecked);
        // These runs reach the reload check at most, and one check out of three reports nothing.
        EXPECT_EQ(played.completions, 0);
    }
    DataSimulation data;
    // This stores the two starting records under the first browser. The switch after it only
    // reads, so the second browser still has no stored value at all, which is not the same as a
    // stored empty list.
    data.setPersistent(true);
    data.switchOrigin();
    EXPECT_EQ(data.origin(), "Другой браузер");
    EXPECT_EQ(data.stored(DataSimulation::kThisBrowser), (QStringList{"Подготовить проект", "Проверить запуск"}));
    EXPECT_FALSE(data.stored(DataSimulation::kOtherBrowser).has_value()) << "that browser has stored nothing";
}

// An import replaces the list even when records are there, but only a restore into an empty list
// passes the restore check.
TEST(DataSimulation, CopiesRestoreOnlyIntoAnEmptyListAndNeverTouchOnABadFile)
{
    // The copy holds 2 records and the list has grown to 3, so after the import it is back to 2:
    // the copy replaces the list and is not merged into it. The export after clear is refused,
    // which protects the copy made earlier.
    auto played = play<DataSimulation>(dataPresses(), {
        {"import", "Корректной копии ещё нет. Сначала сделайте экспорт."},
        {"export", "Учебный файл backup.json содержит 2 записей. Это копия данных, не коммит кода."},
        {"add", "Запись добавлена."},
        {"import", "Копия восстановлена. В списке 2 записей."},
        {"import wrong", "wrong.json отклонён: неверный формат. Текущий список не изменён."},
        {"clear", kDataCleared},
        {"export", "Сначала добавьте хотя бы одну запись."},
        {"import wrong", "wrong.json отклонён: неверный формат. Текущий список не изменён."},
    });
    DataSimulation &data = *played.model;
    EXPECT_FALSE(data.restoreChecked()) << "the copy went over a non-empty list";
    EXPECT_TRUE(data.records().isEmpty()) << "the bad file changes nothing";
    EXPECT_EQ(data.backupCopy(), (QStringList{"Подготовить проект", "Проверить запуск"}))
        << "an empty export keeps the earlier copy";
    // Without an argument the good copy is imported. The list is empty this time, so the same
    // import that did not count before now passes the check.
    data.importData();
    EXPECT_TRUE(data.restoreChecked());
    EXPECT_EQ(data.message(), "Копия восстановлена. В списке 2 записей.");
}

// Two starting records and five added ones make seven. All seven are counted and exported, while
// shownRecords gives only the first five.
TEST(DataSimulation, NewRecordsAreNumberedAndOnlyFiveAreListed)
{
    DataSimulation data;
    for (int press = 0; press < 5; ++press)
        data.add();
    EXPECT_EQ(data.records().size(), 7);
    EXPECT_EQ(data.records().last(), "Новое дело 7");
    EXPECT_EQ(data.countLine(), "7 записей");
    EXPECT_EQ(data.shownRecords(), data.records().mid(0, 5));
    data.exportCopy();
    EXPECT_EQ(data.message(), "Учебный файл backup.json содержит 7 записей. Это копия данных, не коммит кода.");
    // A copy is a copy: later changes of the list do not reach it.
    data.add();
    // The list now has eight records, but the copy still has the seven it was made from.
    EXPECT_EQ(data.backupCopy()->size(), 7);
}

namespace {

// Presses shared by both deploy tests. Push changes the repository line only and is not needed for
// success.
const std::map<std::string, std::function<void(DeploySimulation &)>> kDeploy = {
    {"push", &DeploySimulation::push},           {"publish", &DeploySimulation::publish},
    {"stop", &DeploySimulation::stopLocal},      {"open", &DeploySimulation::openHosted},
    {"update", &DeploySimulation::update},       {"rollback", &DeploySimulation::rollback}};

const QString kPublished = QStringLiteral("Статические файлы размещены на учебном хостинге. Проверьте внешний адрес.");
const QString kUpdated = QStringLiteral("Опубликована версия 2. Для возврата нужен предыдущий выпуск.");
const QString kRolledBack = QStringLiteral("Вернули файлы версии 1. Проверьте адрес ещё раз.");
const QString kStopped = QStringLiteral("Локальный процесс остановлен. Хостинг от него не зависит.");
const QString kDeployDone = QStringLiteral("Версия 1 снова доступна после возврата. Выпуск и восстановление "
                                           "проверены.");

} // namespace

// Success needs a rollback from version 2, a stopped local process and then an opening of the
// hosted site. The verdict is worked out by that opening, so stop and rollback alone do not report
// it.
TEST(DeploySimulation, ShortestReleaseAndRollbackSucceeds)
{
    DeploySimulation fresh;
    EXPECT_EQ(fresh.message(), "Коммит и push сохраняют код. Попробуйте открыть публичную версию до публикации.");
    EXPECT_EQ(fresh.headline(), "Сайт ещё не опубликован");
    EXPECT_EQ(fresh.statusLines(), "Локальный процесс: работает\nРепозиторий: без отправки");

    auto played = play<DeploySimulation>(kDeploy, {
        {"publish", kPublished},
        {"update", kUpdated},
        {"rollback", kRolledBack},
        {"stop", kStopped},
        {"open", kDeployDone},
        {"push", "Код в учебном репозитории. Это ещё не работающий сайт."},
    });
    DeploySimulation &deploy = *played.model;
    EXPECT_TRUE(deploy.done());
    EXPECT_EQ(deploy.headline(), "Хостинг · версия 1");
    EXPECT_EQ(deploy.statusLines(), "Локальный процесс: остановлен\nРепозиторий: код отправлен");
    // The first report comes from open, the second from push, which takes no part in the verdict
    // but repeats it while it stands.
    EXPECT_EQ(played.completions, 2) << "the check and every later press";
    // Opening the site again recomputes: with version 2 hosted it no longer succeeds.
    deploy.update();
    // The rollback and the stopped process are still in the past of this model, but the hosted
    // version is 2 again, and opening the site takes the verdict back.
    deploy.openHosted();
    EXPECT_FALSE(deploy.done());
    EXPECT_EQ(deploy.message(), "Учебный хостинг отвечает: версия 2. Локальный процесс остановлен.");
}

// Each case leaves out one condition, so the model must answer every press with an explanation and
// never report success.
TEST(DeploySimulation, PreconditionsOnlyExplain)
{
    struct Case
    {
        const char *why;
        std::vector<Move<DeploySimulation>> moves;
    };
    // Publishing again also puts version 1 on the hosting and the process is stopped, so only the
    // missing rollback separates the second case from success. In the third case the rollback is
    // there, but the local process still runs.
    const std::vector<Case> cases = {
        {"nothing hosted yet", {{"open", "Внешнего выпуска ещё нет. Сначала разместите приложение."},
                                {"update", "Сначала нужен первый выпуск."},
                                {"rollback", "Сначала выпустите версию 2."}}},
        {"publishing again after version 2 is not a rollback",
         {{"publish", kPublished},
          {"update", kUpdated},
          {"publish", kPublished},
          {"stop", kStopped},
          {"open", "Учебный хостинг отвечает: версия 1. Локальный процесс остановлен."}}},
        {"the local process must be stopped",
         {{"publish", kPublished},
          {"update", kUpdated},
          {"rollback", kRolledBack},
          {"open", "Учебный хостинг отвечает: версия 1. Локальный процесс работает."}}},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.why);
        auto played = play<DeploySimulation>(kDeploy, entry.moves);
        EXPECT_FALSE(played.model->done());
        EXPECT_EQ(played.completions, 0);
    }
}

// Three states depend on each other in order: files, then the process, then the page. A press made
// too early explains what is missing and changes nothing.
TEST(LaunchExercise, FilesThenProcessThenPage)
{
    // run takes the number of the step, and the names here keep the moves below readable.
    const std::map<std::string, std::function<void(LaunchExerciseModel &)>> presses = {
        {"files", [](LaunchExerciseModel &m) { m.run(0); }},
        {"start", [](LaunchExerciseModel &m) { m.run(1); }},
        {"open", [](LaunchExerciseModel &m) { m.run(2); }}};
    LaunchExerciseModel fresh;
    EXPECT_EQ(fresh.message(), "В папке пока пусто. Поручите агенту создать файлы.");
    EXPECT_EQ(fresh.statuses(), (QStringList{"Пустая папка", "Не запущен", "Нет результата"}));

    // The page is tried again between files and start, which shows that having the files alone
    // does not make the address answer.
    auto played = play<LaunchExerciseModel>(presses, {
        {"open", "Адрес не отвечает: локальный процесс не запущен."},
        {"start", "Нечего запускать: сначала нужны файлы проекта."},
        {"files", "Созданы index.html, styles.css и app.js. Это файлы, приложение пока не запущено."},
        {"open", "Адрес не отвечает: локальный процесс не запущен."},
        {"start", "Локальный сервер отдаёт файлы. Следующий шаг — открыть браузер."},
        {"open", "Страница открылась. Файлы, процесс и результат — три разных состояния."},
        {"open", "Страница открылась. Файлы, процесс и результат — три разных состояния."},
    });
    EXPECT_TRUE(played.model->pageOpened());
    EXPECT_EQ(played.model->statuses(), (QStringList{"3 файла созданы", "Работает", "Страница открыта"}));
    EXPECT_EQ(played.completions, 2) << "every open after the process runs";
}

// The cards are numbered in the right order, so 0, 1, 2, 3 is the goal. Moving cards never judges
// them; the verdict changes only when check is pressed.
TEST(OrderExercise, MovesKeepTheVerdictUntilTheNextCheck)
{
    OrderExerciseModel order;
    EXPECT_EQ(order.order(), (QList<int>{2, 0, 3, 1}));
    EXPECT_EQ(order.message(), "Соберите последовательность работы. Это не обязательный порядок слов в промпте.");
    int completions = 0;
    QObject::connect(&order, &ExerciseModel::completion, [&] { ++completions; });

    order.check();
    EXPECT_FALSE(order.correct());
    EXPECT_EQ(order.message(), "Сначала решите, зачем нужна функция и как принять её. Проверка результата идёт после "
                               "изменения.");
    // A drag down to the gap under the third card lands the card on the second place
    // counted after the move; a drag up lands on the gap itself.
    order.drop(0, 3);
    // Card 2 leaves place 0 and the rest become 0, 3, 1. Gap 3 was counted with the card still in
    // its place, so it is now place 2, and the result is 0, 3, 2, 1.
    EXPECT_EQ(order.order(), (QList<int>{0, 3, 2, 1}));
    order.drop(3, 1);
    // Card 1 is taken from behind the gap, so gap 1 needs no correction and the card lands on
    // place 1.
    EXPECT_EQ(order.order(), (QList<int>{0, 1, 3, 2}));
    // Unlike drop, move takes the final place of the card: the card at 3 goes to 2.
    order.move(3, 2);
    EXPECT_EQ(order.order(), (QList<int>{0, 1, 2, 3}));
    EXPECT_FALSE(order.correct()) << "only the check decides";
    order.check();
    EXPECT_TRUE(order.correct());
    EXPECT_EQ(order.message(), "Есть цель, условия приёмки, работа и проверка. Теперь агенту можно поручить функцию "
                               "целиком.");
    EXPECT_EQ(completions, 1);
    order.move(0, 1);
    EXPECT_TRUE(order.correct()) << "a move keeps the success look";
    EXPECT_EQ(completions, 1) << "a move reports nothing";
    // Arrows past either end do nothing.
    order.move(0, -1);
    order.move(3, 4);
    // Only the move from 0 to 1 took effect. The targets -1 and 4 lie outside the four places, so
    // those two calls left the order alone.
    EXPECT_EQ(order.order(), (QList<int>{1, 0, 2, 3}));
    order.check();
    EXPECT_FALSE(order.correct());
}

// Plays both sets of three questions to the end. A wrong answer gives the common hint and asks the
// same question again; a right one gives its own feedback and moves on.
TEST(DecisionsExercise, WrongAnswersExplainRightOnesAdvance)
{
    struct Case
    {
        bool finalSet;
        QList<int> answers;       // the options pressed, in order
        QStringList feedback;     // after each press
    };
    const QString hint = QStringLiteral("Этот шаг не подтверждает результат. Попробуйте выбрать действие, которое даёт "
                                        "проверяемый факт.");
    // In the first set each question gets its wrong option first and then the right one, so six
    // presses make three steps. In the second set 1, 0, 1 are all right and three presses are
    // enough.
    const std::vector<Case> cases = {
        {false,
         {0, 1, 1, 0, 0, 1},
         {hint, "Теперь отказ воспроизводим. Его можно передать Codex и позже повторить.", hint,
          "Логическая ошибка может не вызвать исключение. Исследуем обработку запроса.", hint,
          "Проверяем исправленный сценарий и соседние действия, затем сохраняем версию."}},
        {true,
         {1, 0, 1},
         {"Новый проект начинается с цели. Реализацию можно поручить Codex.",
          "Новая функция не должна ломать прежние сценарии.",
          "Исправление подтверждает поведение программы. Далее нужна реальная практика."}},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.finalSet ? "final set" : "debugging set");
        DecisionsExerciseModel decisions;
        decisions.setFinalSet(entry.finalSet);
        int completions = 0;
        QObject::connect(&decisions, &ExerciseModel::completion, [&] { ++completions; });
        EXPECT_TRUE(decisions.message().isEmpty());
        EXPECT_EQ(decisions.question(), DecisionsExerciseModel::questions(entry.finalSet).first().text);
        for (int press = 0; press < entry.answers.size(); ++press) {
            const int before = decisions.step();
            decisions.answer(entry.answers[press]);
            EXPECT_EQ(decisions.message(), entry.feedback[press]) << press;
            // The hint is the same for every wrong answer, so comparing with it tells which
            // presses of the table were meant to be wrong.
            EXPECT_EQ(decisions.wrong(), entry.feedback[press] == hint);
            EXPECT_EQ(decisions.step(), before + (decisions.wrong() ? 0 : 1));
        }
        // Step 3 is one past the last question, where no options are offered and the question
        // gives way to a closing text.
        EXPECT_EQ(decisions.step(), 3);
        EXPECT_TRUE(decisions.options().isEmpty());
        EXPECT_EQ(decisions.question(), "Решения приняты. Теперь проверьте навык в настоящем проекте.");
        EXPECT_EQ(completions, 1);
        // A further answer is ignored: the last feedback stays in place and completion is not
        // reported a second time.
        decisions.answer(0);
        EXPECT_EQ(completions, 1) << "nothing is asked once all are answered";
        EXPECT_EQ(decisions.message(), entry.feedback.last());
    }
    // Ties the option numbers above to their texts: option 0 of the first question is the wrong
    // one and option 1 the right one. Swapping the options would turn the answers of the table
    // around.
    EXPECT_EQ(DecisionsExerciseModel::questions(false)[0].options,
              (QStringList{"Переписать приложение целиком", "Записать шаги, ожидание и фактический результат"}));
}
