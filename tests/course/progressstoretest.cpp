#include "course/progresscontroller.h"
#include "course/progressstore.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::runSync;
using tessary::test::TempDir;

namespace {

const QByteArray kGood = R"({"schema":1,"courseVersion":"2.0.0","exercises":["L04"],"checks":{},"challenges":[],)"
                         R"("notes":{},"lastLesson":"L04","os":"Windows"})";

Progress withExercise(const char *id)
{
    Progress progress;
    progress.addExercise(QString::fromLatin1(id));
    return progress;
}

} // namespace

TEST(ProgressStore, FreshInstallationLoadsDefaultsAndTheFirstSaveMakesNoBackup)
{
    TempDir dir;
    ProgressStore store(dir.file("tessary"));
    EXPECT_EQ(store.load(), Progress());
    EXPECT_FALSE(dir.exists("tessary"));
    runSync(store.save(withExercise("L01")));
    EXPECT_EQ(store.load(), withExercise("L01"));
    EXPECT_FALSE(dir.exists("tessary/progress.backup.json"));
    EXPECT_FALSE(dir.exists("tessary/progress.tmp"));

    runSync(store.save(withExercise("L02")));
    EXPECT_EQ(dir.read("tessary/progress.backup.json"), withExercise("L01").toCompactJson());
    EXPECT_EQ(dir.read("tessary/progress.json"), withExercise("L02").toCompactJson());
}

TEST(ProgressStore, DamagedFileFallsBackAndIsMovedAsideOnTheNextSave)
{
    TempDir dir;
    dir.write("tessary/progress.backup.json", kGood);
    dir.write("tessary/progress.json", R"({"schema":1,"courseVersion":"2.0.0","exer)");
    ProgressStore store(dir.file("tessary"));
    const Progress loaded = store.load();
    EXPECT_EQ(loaded.lastLesson, "L04");
    EXPECT_EQ(loaded.os, "Windows");
    // Loading writes nothing.
    EXPECT_FALSE(dir.exists("tessary/progress.damaged.json"));

    runSync(store.save(loaded));
    EXPECT_EQ(dir.read("tessary/progress.damaged.json"), R"({"schema":1,"courseVersion":"2.0.0","exer)");
    // The good backup is not overwritten by damaged text.
    EXPECT_EQ(dir.read("tessary/progress.backup.json"), kGood);
    EXPECT_EQ(Progress::parse(dir.read("tessary/progress.json")), loaded);
}

TEST(ProgressStore, OtherFormatVersionCountsAsDamaged)
{
    TempDir dir;
    const QByteArray future = R"({"schema":2,"courseVersion":"3.0.0"})";
    dir.write("tessary/progress.json", future);
    ProgressStore store(dir.file("tessary"));
    EXPECT_EQ(store.load(), Progress());
    runSync(store.save(Progress()));
    EXPECT_EQ(dir.read("tessary/progress.damaged.json"), future);
    EXPECT_FALSE(dir.exists("tessary/progress.backup.json"));
}

TEST(ProgressStore, CrashLeftoversNeverReplaceTheSavedProgress)
{
    // A crash between writing "progress.tmp" and the rename leaves half a file there.
    TempDir dir;
    dir.write("tessary/progress.json", kGood);
    dir.write("tessary/progress.tmp", R"({"schema":1,"cour)");
    ProgressStore store(dir.file("tessary"));
    EXPECT_EQ(store.load().lastLesson, "L04");
    runSync(store.save(withExercise("L07")));
    EXPECT_EQ(store.load(), withExercise("L07"));
    EXPECT_FALSE(dir.exists("tessary/progress.tmp"));
    EXPECT_EQ(dir.read("tessary/progress.backup.json"), kGood);
}

TEST(ProgressStore, SavesRunInOrderAndEachCallerSeesItsOwnOutcome)
{
    TempDir dir;
    ProgressStore store(dir.file("tessary"));
    // A folder at the temporary path makes a save fail until it is removed.
    QDir().mkpath(dir.file("tessary/progress.tmp"));
    EXPECT_THROW(runSync(store.save(withExercise("L01"))), Failure);
    QDir().rmdir(dir.file("tessary/progress.tmp"));
    auto second = store.save(withExercise("L02"));
    auto third = store.save(withExercise("L03"));
    runSync(std::move(second));
    runSync(std::move(third));
    EXPECT_EQ(store.load(), withExercise("L03"));
    EXPECT_EQ(dir.read("tessary/progress.backup.json"), withExercise("L02").toCompactJson());
}

TEST(ProgressStore, SaveTakesTheProgressAsItWasAtTheCall)
{
    TempDir dir;
    ProgressStore store(dir.file("tessary"));
    Progress progress = withExercise("L01");
    auto saving = store.save(progress);
    progress.addExercise("L02");
    runSync(std::move(saving));
    EXPECT_EQ(store.load(), withExercise("L01"));
}

TEST(ProgressController, NewestSaveDecidesTheState)
{
    TempDir dir;
    ProgressStore store(dir.file("tessary"));
    ProgressController controller(store.load(), &store);
    int notifications = 0;
    QObject::connect(&controller, &ProgressController::changed, [&] { ++notifications; });

    QDir().mkpath(dir.file("tessary/progress.tmp"));
    controller.change([](Progress &p) { p.addExercise("L01"); });
    tessary::test::spinUntil([&] { return !controller.saving(); }, 5000);
    EXPECT_TRUE(controller.error().startsWith("Не удалось сохранить прогресс: "));
    EXPECT_EQ(controller.generation(), 1);

    QDir().rmdir(dir.file("tessary/progress.tmp"));
    controller.change([](Progress &p) { p.addChallenge("L01"); });
    tessary::test::spinUntil([&] { return !controller.saving(); }, 5000);
    EXPECT_TRUE(controller.error().isEmpty());
    EXPECT_FALSE(controller.saving());
    EXPECT_EQ(store.load(), controller.progress());
    EXPECT_GE(notifications, 4);   // each change begins and ends with a notice
}

TEST(ProgressController, CompletionNeedsExerciseChallengeAndEveryCheck)
{
    TempDir dir;
    ProgressStore store(dir.file("tessary"));
    ProgressController controller(Progress(), &store);
    controller.change([](Progress &p) {
        p.addExercise("L02");
        p.addChallenge("L02");
    });
    EXPECT_TRUE(controller.completed("L02", 0));
    EXPECT_FALSE(controller.completed("L02", 2));
    controller.change([](Progress &p) { p.checksOf("L02") = {0, 1}; });
    EXPECT_TRUE(controller.completed("L02", 2));
    EXPECT_FALSE(controller.completed("L02", 3));
    EXPECT_FALSE(controller.completed("L03", 0));
}

TEST(ProgressController, ImportReplacesOnlyValidProgressAndSavesIt)
{
    TempDir dir;
    ProgressStore store(dir.file("tessary"));
    ProgressController controller(withExercise("L01"), &store);
    EXPECT_THROW(controller.importProgress(""), ProgressFormatFailure);
    EXPECT_THROW(controller.importProgress(R"({"schema":2})"), ProgressFormatFailure);
    EXPECT_EQ(controller.progress(), withExercise("L01"));
    EXPECT_EQ(controller.generation(), 0);

    const QByteArray exported = Progress::parse(kGood).toIndentedJson();
    controller.importProgress(exported);
    tessary::test::spinUntil([&] { return !controller.saving(); }, 5000);
    EXPECT_EQ(controller.progress(), Progress::parse(kGood));
    EXPECT_EQ(controller.generation(), 1);
    EXPECT_EQ(store.load(), Progress::parse(kGood));
}
