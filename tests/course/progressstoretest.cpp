/*
 * Checks how learning progress is kept on disk and changed from the window. ProgressStore loads
 * the saved file or falls back to the backup, and writes each save through a temporary file on a
 * worker thread, moving unreadable files aside. ProgressController holds the current progress in
 * memory, applies a change at once, hands it to the store and reports the outcome through saving()
 * and error(). Saves are asynchronous, so the tests run the event loop with runSync or spinUntil
 * before they look at the files.
 */
#include "course/progresscontroller.h"
#include "course/progressstore.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QSemaphore>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tessary;
using tessary::test::runSync;
using tessary::test::TempDir;

namespace {

// Valid progress in compact form. Tests compare the backup with these exact bytes, so the store
// has to keep the old file's text and not encode it again.
const QByteArray kGood = R"({"schema":1,"courseVersion":"2.0.0","exercises":["L04"],"checks":{},"challenges":[],)"
                         R"("notes":{},"lastLesson":"L04","os":"Windows"})";

Progress withExercise(const char *id)
{
    Progress progress;
    progress.addExercise(QString::fromLatin1(id));
    return progress;
}

// The permission bits of a path, read without following a link (-1 when it is missing).
int modeOf(const QString &path)
{
    // lstat describes a link itself, not its target. The mask drops the file type and keeps the
    // permission and special bits, so an ordinary private file gives 0600.
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Holds every thread of the shared worker pool: work handed to the pool waits until the
// hold is released, so a test sees what happens before a write has run.
class PoolHold
{
public:
    // Starts one blocking task for each thread the pool may have, then waits until all of them
    // run. Only then is no thread left for a write. The pool must be idle beforehand, or the
    // constructor waits for the threads to become free.
    PoolHold()
    {
        const int threads = QThreadPool::globalInstance()->maxThreadCount();
        for (int i = 0; i < threads; ++i)
            _held << QtConcurrent::run([this] {
                _started.release();
                _released.acquire();
            });
        _started.acquire(threads);
    }
    // The tasks use this object's semaphores, so they have to finish before the members are
    // destroyed.
    ~PoolHold()
    {
        release();
        for (QFuture<void> &held : _held)
            held.waitForFinished();
    }
    void release()
    {
        // A test may release early and the destructor releases again; the flag keeps the second
        // call from adding permits.
        if (!_done)
            _released.release(int(_held.size()));
        _done = true;
    }

private:
    QSemaphore _started;
    QSemaphore _released;
    QList<QFuture<void>> _held;
    bool _done = false;
};

} // namespace

TEST(ProgressStore, FreshInstallationLoadsDefaultsAndTheFirstSaveMakesNoBackup)
{
    TempDir dir;
    ProgressStore store(dir.file("tessary"));
    EXPECT_EQ(store.load(), Progress());
    // Loading creates nothing, not even the folder; the first save does that.
    EXPECT_FALSE(dir.exists("tessary"));
    runSync(store.save(withExercise("L01")));
    EXPECT_EQ(store.load(), withExercise("L01"));
    EXPECT_FALSE(dir.exists("tessary/progress.backup.json"));
    EXPECT_FALSE(dir.exists("tessary/progress.tmp"));

    runSync(store.save(withExercise("L02")));
    // Each save turns the previous file into the backup: after L01 and then L02 the backup holds
    // L01 and the main file L02.
    EXPECT_EQ(dir.read("tessary/progress.backup.json"), withExercise("L01").toCompactJson());
    EXPECT_EQ(dir.read("tessary/progress.json"), withExercise("L02").toCompactJson());
}

TEST(ProgressStore, DamagedFileFallsBackAndIsMovedAsideOnTheNextSave)
{
    TempDir dir;
    // The damaged main file is cut off in the middle of a key, so the values loaded below can only
    // come from the backup.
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
    // Well-formed JSON with an unknown schema. It is treated like damage, so a save keeps the text
    // aside instead of overwriting it.
    const QByteArray future = R"({"schema":2,"courseVersion":"3.0.0"})";
    dir.write("tessary/progress.json", future);
    ProgressStore store(dir.file("tessary"));
    EXPECT_EQ(store.load(), Progress());
    runSync(store.save(Progress()));
    EXPECT_EQ(dir.read("tessary/progress.damaged.json"), future);
    // The file that was there could not serve as a backup and no earlier good one existed, so none
    // is made.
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
    // The backup comes from the saved file and not from the leftover, whose half-written text is
    // simply replaced.
    EXPECT_EQ(dir.read("tessary/progress.backup.json"), kGood);
}

TEST(ProgressStore, SavesRunInOrderAndEachCallerSeesItsOwnOutcome)
{
    TempDir dir;
    ProgressStore store(dir.file("tessary"));
    // A folder at the temporary path makes a save fail until it is removed.
    QDir().mkpath(dir.file("tessary/progress.tmp"));
    // The failure reaches the caller of this save alone; the two saves below succeed once the
    // folder is gone.
    EXPECT_THROW(runSync(store.save(withExercise("L01"))), Failure);
    QDir().rmdir(dir.file("tessary/progress.tmp"));
    // Both saves are requested before either is awaited. The backup holding L02 at the end shows
    // that the second was written before the third.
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
    // Changes the caller's object while the save may still be waiting; the file must not contain
    // L02.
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

    // A folder at the temporary path makes the first write fail.
    QDir().mkpath(dir.file("tessary/progress.tmp"));
    controller.change([](Progress &p) { p.addExercise("L01"); });
    tessary::test::spinUntil([&] { return !controller.saving(); }, 5000);
    EXPECT_TRUE(controller.error().startsWith("Не удалось сохранить прогресс: "));
    // The generation counts changes to the progress in memory, so it rises even though the save
    // failed.
    EXPECT_EQ(controller.generation(), 1);

    QDir().rmdir(dir.file("tessary/progress.tmp"));
    controller.change([](Progress &p) { p.addChallenge("L01"); });
    tessary::test::spinUntil([&] { return !controller.saving(); }, 5000);
    EXPECT_TRUE(controller.error().isEmpty());
    EXPECT_FALSE(controller.saving());
    // The change whose save failed stays in memory, so the second save writes both the exercise
    // and the challenge.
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
    // Completion is judged from memory, so nothing here waits for the save. The second argument is
    // the number of checks the lesson has; with 0 the exercise and the challenge are enough.
    EXPECT_TRUE(controller.completed("L02", 0));
    EXPECT_FALSE(controller.completed("L02", 2));
    controller.change([](Progress &p) { p.checksOf("L02") = {0, 1}; });
    // Ticks 0 and 1 cover a lesson with two checks; with three, tick 2 is missing.
    EXPECT_TRUE(controller.completed("L02", 2));
    EXPECT_FALSE(controller.completed("L02", 3));
    EXPECT_FALSE(controller.completed("L03", 0));
}

TEST(ProgressController, ImportReplacesOnlyValidProgressAndSavesIt)
{
    TempDir dir;
    ProgressStore store(dir.file("tessary"));
    ProgressController controller(withExercise("L01"), &store);
    // A rejected import throws before anything changes: the progress stays the same and the
    // generation remains 0.
    EXPECT_THROW(controller.importProgress(""), ProgressFormatFailure);
    EXPECT_THROW(controller.importProgress(R"({"schema":2})"), ProgressFormatFailure);
    EXPECT_EQ(controller.progress(), withExercise("L01"));
    EXPECT_EQ(controller.generation(), 0);

    // The exported text is indented, unlike kGood, so the import is compared by parsed content and
    // not by bytes.
    const QByteArray exported = Progress::parse(kGood).toIndentedJson();
    controller.importProgress(exported);
    tessary::test::spinUntil([&] { return !controller.saving(); }, 5000);
    EXPECT_EQ(controller.progress(), Progress::parse(kGood));
    EXPECT_EQ(controller.generation(), 1);
    EXPECT_EQ(store.load(), Progress::parse(kGood));
}

// A file that no load would read, a number beyond a double included, is kept whole as the
// damaged copy and replaced by the next save; it blocks no later save.
TEST(ProgressController, AFileTheStoreWillNotReadIsKeptAsideAndReplaced)
{
    // 1e400 is a well-formed JSON number, but a double ends near 1.8e308.
    const QByteArray huge = QByteArray(kGood).replace("\"schema\":1", "\"schema\":1e400");
    // Leading spaces are allowed in JSON, so it is the size, over 4 MiB, that keeps this otherwise
    // good text from being loaded.
    const QByteArray large = QByteArray(4 * 1024 * 1024 + 1, ' ') + kGood;
    for (const QByteArray &previous : {huge, large}) {
        SCOPED_TRACE(previous.size());
        TempDir dir;
        dir.write("tessary/progress.json", previous);
        ProgressStore store(dir.file("tessary"));
        ProgressController controller(store.load(), &store);
        EXPECT_EQ(controller.progress(), Progress());
        // Two saves are needed: the first moves the unreadable file aside and writes L01, the
        // second turns that file into the backup. The damaged copy must survive both.
        for (const char *id : {"L01", "L02"}) {
            controller.change([id](Progress &p) { p.addExercise(id); });
            ASSERT_TRUE(tessary::test::spinUntil([&] { return !controller.saving(); }, 10000));
            EXPECT_EQ(controller.error(), QString());
        }
        EXPECT_EQ(dir.read("tessary/progress.damaged.json"), previous);
        EXPECT_EQ(modeOf(dir.file("tessary/progress.damaged.json")), 0600);
        EXPECT_EQ(Progress::parse(dir.read("tessary/progress.backup.json")).exercises, QStringList{"L01"});
        EXPECT_EQ(store.load(), controller.progress());
    }
}

TEST(ProgressStore, AFifoInPlaceOfTheFileIsMovedAsideUnopened)
{
    TempDir dir;
    QDir().mkpath(dir.file("tessary"));
    // Opening a FIFO for reading normally blocks until a writer appears, so a store that opened it
    // here would hang. The store has to look at the file's type first.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.file("tessary/progress.json")).constData(), 0600), 0);
    ProgressStore store(dir.file("tessary"));
    EXPECT_EQ(store.load(), Progress());
    runSync(store.save(withExercise("L03")), 10000);
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(dir.file("tessary/progress.damaged.json")).constData(), &info), 0);
    // Moved by renaming, the file is still a FIFO under its new name.
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(store.load(), withExercise("L03"));
}

// The files hold the learner's notes: only their owner reads them, whatever mode an
// older version left.
TEST(ProgressStore, EveryProgressFileIsTheOwnersAlone)
{
    TempDir dir;
    dir.write("tessary/progress.json", "{damaged");
    // Sets 0644 explicitly, so the starting mode does not depend on the umask of the test run.
    QFile::setPermissions(dir.file("tessary/progress.json"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    ASSERT_EQ(modeOf(dir.file("tessary/progress.json")), 0644);
    ProgressStore store(dir.file("tessary"));
    runSync(store.save(withExercise("L01")), 10000);
    // The first save produces the damaged copy, and only the second has a good file to turn into
    // the backup, so after both all three files exist.
    runSync(store.save(withExercise("L02")), 10000);
    for (const char *name : {"progress.json", "progress.backup.json", "progress.damaged.json"})
        EXPECT_EQ(modeOf(dir.file(QStringLiteral("tessary/") + name)), 0600) << name;
    EXPECT_EQ(modeOf(dir.file("tessary")), 0700);
    EXPECT_EQ(dir.read("tessary/progress.damaged.json"), "{damaged");
}

// A change returns before its write has run: the write waits for a worker thread while
// the window's loop goes on, and "saving" holds until it ends.
TEST(ProgressController, TheWriteGoesOnAwayFromTheWindowsThread)
{
    TempDir dir;
    ProgressStore store(dir.file("tessary"));
    ProgressController controller(Progress(), &store);
    {
        // Declared after the controller and the store, so leaving the block frees the pool before
        // either is destroyed, even when a check fails.
        PoolHold hold;
        controller.change([](Progress &p) { p.addExercise("L01"); });
        EXPECT_TRUE(controller.saving());
        bool loopRan = false;
        // A zero timer fires only when the event loop runs, so it shows that the window's thread
        // is not blocked by the waiting write.
        QTimer::singleShot(0, [&] { loopRan = true; });
        EXPECT_TRUE(tessary::test::spinUntil([&] { return loopRan; }, 10000));
        EXPECT_FALSE(dir.exists("tessary/progress.json"));
        EXPECT_TRUE(controller.saving());
        // The save cannot end while the hold lasts, so the release has to come before the wait.
        hold.release();
        EXPECT_TRUE(tessary::test::spinUntil([&] { return !controller.saving(); }, 10000));
    }
    EXPECT_EQ(controller.error(), QString());
    EXPECT_EQ(store.load(), withExercise("L01"));
}

// Closing the program while saves wait loses no change: the write under way ends, and the
// newest progress, whose write had not begun, is written before the store goes.
TEST(ProgressStore, ClosingTheStoreWritesTheNewestProgress)
{
    TempDir dir;
    PoolHold hold;
    auto store = std::make_unique<ProgressStore>(dir.file("tessary"));
    // The tasks are kept but not awaited: closing the store has to finish the writing by itself.
    auto first = store->save(withExercise("L01"));
    auto second = store->save(withExercise("L02"));
    auto third = store->save(withExercise("L03"));
    EXPECT_FALSE(dir.exists("tessary/progress.json"));
    hold.release();
    // The pool was released just before, because the store waits here for a write that needs a
    // worker thread.
    store.reset();
    EXPECT_EQ(ProgressStore(dir.file("tessary")).load(), withExercise("L03"));
    // The backup is L01 and not L02: the first write was under way, the second was overtaken while
    // waiting, and the third followed directly on the first.
    EXPECT_EQ(dir.read("tessary/progress.backup.json"), withExercise("L01").toCompactJson());
}
