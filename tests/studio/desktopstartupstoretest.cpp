/*
 * Runs the startup store on temporary folders and checks what it reads, what it infers when
 * nothing is saved, and what it refuses to touch. A save goes through a ".new" file that is
 * protected with chmod before it ends up under the final name, so the tests look at both names
 * afterwards. A leftover from a failed save blocks later ones, and links at the settings file are
 * refused. Failures are compared by their text through failureOf, with the saving coroutines run
 * to their end by runSync. The choice of data folder and the seeding of the access setting are
 * covered as well.
 */
#include "common/failure.h"
#include "studio/desktopdatapath.h"
#include "studio/desktopstartupstore.h"
#include "failureof.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tessary;
using tessary::test::failureOf;
using tessary::test::runSync;
using tessary::test::TempDir;

namespace {

// For text that is valid JSON but not the expected record. Text that does not parse gets a
// different message, which names the file.
const QString kDamaged = QStringLiteral("Настройки запуска повреждены. Профиль не сброшен.");

int modeOf(const QString &path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return int(info.st_mode & 0777);
}

// Puts a "chmod" that always fails first on PATH for the life of the object.
class FailingChmod
{
public:
    // The script is written and made executable before PATH changes, since a lookup on PATH passes
    // over files that cannot be run. The old PATH stays behind it, so other programs are still
    // found.
    FailingChmod()
    {
        _dir.write("chmod", "#!/bin/sh\nexit 1\n");
        QFile::setPermissions(_dir.file("chmod"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        _oldPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(_dir.path()) + ":" + _oldPath);
    }
    // Puts PATH back before the member folder is destroyed, so PATH never points at a folder
    // already gone.
    ~FailingChmod() { qputenv("PATH", _oldPath); }

private:
    TempDir _dir;
    QByteArray _oldPath;
};

} // namespace

TEST(DesktopDataPath, EnvironmentWinsOnlyWhenNotEmpty)
{
    // Starts empty and does not copy the environment of the process, so a variable set on the
    // machine cannot sway the result.
    QProcessEnvironment environment;
    EXPECT_EQ(desktopDataPath("/support", environment), "/support");
    // Set but empty counts as not set: the answer stays "/support", not an empty path.
    environment.insert("TESSARY_DATA_DIR", "");
    EXPECT_EQ(desktopDataPath("/support", environment), "/support");
    environment.insert("TESSARY_DATA_DIR", "/elsewhere");
    EXPECT_EQ(desktopDataPath("/support", environment), "/elsewhere");
}

TEST(DesktopStartupStore, InfersTheChoiceFromProfileMarkers)
{
    struct Case
    {
        const char *name;
        QStringList files;
        QStringList folders;
        // In the rows below the first value is true for a control marker and false for a studio
        // one. The other two are true and false for every inferred choice.
        std::optional<DesktopStartupChoice> expected;
    };
    // Only certain file names count. "studio/other.json" is none of them, so the control marker
    // beside it decides; with "studio/environment.json" instead, studio wins over control.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, std::nullopt},
        {"studio journal only", {"studio/node-turn.json"}, {}, DesktopStartupChoice{false, true, false}},
        {"control beside an empty studio", {"control/environment.json", "studio/other.json"}, {},
         DesktopStartupChoice{true, true, false}},
        {"both profiles: studio first", {"control/network-session.json", "studio/environment.json"}, {},
         DesktopStartupChoice{false, true, false}},
        {"a folder is no marker", {}, {"studio/environment.json"}, std::nullopt},
        {"a folder in place of the file", {"control/environment.json"}, {"desktop-startup.json"},
         DesktopStartupChoice{true, true, false}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        // Each marker holds just an empty object, so the choice has to come from its presence and
        // not from its content.
        for (const QString &file : c.files)
            dir.write(file, "{}");
        for (const QString &folder : c.folders)
            QDir().mkpath(dir.file(folder));
        DesktopStartupStore store(dir.path());
        EXPECT_EQ(store.read(), c.expected) << c.name;
        // Existence alone would not do as the check: the last case puts a folder at this very
        // name, and only a file there would mean that reading had saved something.
        EXPECT_FALSE(dir.exists("desktop-startup.json") && !QFileInfo(dir.file("desktop-startup.json")).isDir())
            << c.name << ": an inferred choice is not written";
    }
}

// A marker may be reached through a link, unlike the settings file itself, where a link is
// refused.
TEST(DesktopStartupStore, LinkToAMarkerFileCounts)
{
    TempDir dir;
    dir.write("elsewhere/environment.json", "{}");
    QDir().mkpath(dir.file("studio"));
    QFile::link(dir.file("elsewhere/environment.json"), dir.file("studio/environment.json"));
    EXPECT_EQ(DesktopStartupStore(dir.path()).read(), (DesktopStartupChoice{false, true, false}));
}

TEST(DesktopStartupStore, ReadsOnlyTheExactFormat)
{
    struct Case
    {
        const char *content;
        QString expectedFailure;   // empty: accepted
    };
    // The first row is the accepted record. The damaged objects each break one rule: another
    // language, an unknown mode, a missing key, text in place of a boolean, or another schema
    // number. The last row takes the folder at %1, known only once the temporary folder exists.
    const std::vector<Case> cases = {
        {R"({"schema":1,"language":"ru","mode":"control","activation_complete":true,"full_access":false})", {}},
        {R"({"schema":1,"language":"en","mode":"control","activation_complete":true,"full_access":false})", kDamaged},
        {R"({"schema":1,"language":"ru","mode":"studio","activation_complete":true,"full_access":false})", kDamaged},
        {R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":false})", kDamaged},
        {R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":"true","full_access":false})", kDamaged},
        {R"({"schema":2,"language":"ru","mode":"assistant","activation_complete":true,"full_access":false})", kDamaged},
        {R"(["schema",1])", kDamaged},
        {R"({"schema":1,)", QStringLiteral("Неверный JSON в файле %1/desktop-startup.json")},
    };
    for (const Case &c : cases) {
        TempDir dir;
        dir.write("desktop-startup.json", c.content);
        DesktopStartupStore store(dir.path());
        if (c.expectedFailure.isEmpty()) {
            EXPECT_EQ(store.read(), DesktopStartupChoice::console()) << c.content;
        } else {
            // A text that is not JSON at all is named by its file.
            const QString expected = c.expectedFailure.contains(QLatin1String("%1")) ? c.expectedFailure.arg(dir.path())
                                                                                    : c.expectedFailure;
            // The read must throw and also leave the file as it was, so damaged settings are not
            // silently reset.
            EXPECT_EQ(failureOf([&] { store.read(); }), expected) << c.content;
            EXPECT_EQ(dir.read("desktop-startup.json"), QByteArray(c.content)) << "damaged file must stay";
        }
    }
}

TEST(DesktopStartupStore, SavesThePrivateFileThroughNew)
{
    TempDir dir;
    // Neither folder exists yet, so the save has to make the whole path first.
    const QString data = dir.file("nested/data");
    DesktopStartupStore store(data);
    runSync(store.save(DesktopStartupChoice::assistant(true)));
    QFile file(store.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The bytes are compared, so the order of the keys and the absence of spaces are part of the
    // format. The assistant choice is saved as not yet activated, with full access taken from its
    // argument.
    EXPECT_EQ(file.readAll(),
              R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":false,"full_access":true})");
    EXPECT_EQ(modeOf(store.filePath()), 0600);
    EXPECT_FALSE(QFileInfo::exists(store.filePath() + ".new"));
    EXPECT_EQ(store.read(), DesktopStartupChoice::assistant(true));

    // The second save finds a file already there and must replace it, which the plain save allows.
    runSync(store.save(DesktopStartupChoice::console()));
    EXPECT_EQ(store.read(), DesktopStartupChoice::console());
}

TEST(DesktopStartupStore, LeftoverNewBlocksEverySave)
{
    // Whatever sits at the ".new" name blocks the save, a half-written file or a folder alike, and
    // the settings saved before stay byte for byte.
    for (const bool asFolder : {false, true}) {
        TempDir dir;
        dir.write("desktop-startup.json",
                  R"({"schema":1,"language":"ru","mode":"control","activation_complete":true,"full_access":false})");
        const QByteArray before = dir.read("desktop-startup.json");
        if (asFolder)
            QDir().mkpath(dir.file("desktop-startup.json.new"));
        else
            dir.write("desktop-startup.json.new", "{\"half");
        DesktopStartupStore store(dir.path());
        EXPECT_EQ(failureOf([&] { runSync(store.save(DesktopStartupChoice::assistant(false))); }),
                  "Незавершённое сохранение настроек. Профиль не изменён.");
        EXPECT_EQ(dir.read("desktop-startup.json"), before);
    }
}

TEST(DesktopStartupStore, FailedChmodLeavesTheTemporaryAndTheOldFile)
{
    TempDir dir;
    DesktopStartupStore store(dir.path());
    {
        // Lives only in this block, so the second save below has the usual PATH again. It still
        // fails, and the cause can only be the temporary file left by the first.
        FailingChmod failing;
        EXPECT_EQ(failureOf([&] { runSync(store.save(DesktopStartupChoice::console())); }),
                  "Не удалось защитить настройки запуска");
    }
    EXPECT_TRUE(dir.exists("desktop-startup.json.new"));
    EXPECT_FALSE(dir.exists("desktop-startup.json"));
    EXPECT_EQ(failureOf([&] { runSync(store.save(DesktopStartupChoice::console())); }),
              "Незавершённое сохранение настроек. Профиль не изменён.");
}

TEST(DesktopStartupStore, SymbolicLinksAreNeitherFollowedNorRemoved)
{
    TempDir dir;
    // The target is a valid record, so following the link would read without trouble. The failure
    // is therefore about the link and not the content.
    dir.write("target.json",
              R"({"schema":1,"language":"ru","mode":"control","activation_complete":true,"full_access":false})");
    QFile::link(dir.file("target.json"), dir.file("desktop-startup.json"));
    DesktopStartupStore store(dir.path());
    EXPECT_EQ(failureOf([&] { store.read(); }), "Настройки запуска являются ссылкой. Исходные данные сохранены.");
    EXPECT_EQ(failureOf([&] { runSync(store.save(DesktopStartupChoice::assistant(false))); }),
              "Небезопасный файл настроек запуска");
    EXPECT_TRUE(QFileInfo(dir.file("desktop-startup.json")).isSymLink());
    // The save is refused before it creates its temporary file; otherwise the leftover would block
    // every later save.
    EXPECT_FALSE(dir.exists("desktop-startup.json.new"));
}

TEST(DesktopStartupStore, SecondWindowIsRefusedAndTheFirstChoiceStays)
{
    TempDir dir;
    DesktopStartupStore first(dir.path());
    DesktopStartupStore second(dir.path());
    // Both windows opened while nothing was chosen.
    ASSERT_FALSE(first.read());
    ASSERT_FALSE(second.read());
    // The second store has already read "nothing chosen", so its own save must look at the disk
    // again and not rely on that answer.
    runSync(first.saveUnlessChosen(DesktopStartupChoice::console()));
    EXPECT_EQ(failureOf([&] { runSync(second.saveUnlessChosen(DesktopStartupChoice::assistant(true))); }),
              "Настройка уже создана в другом окне");
    EXPECT_EQ(second.read(), DesktopStartupChoice::console());
}

// The marker appears after the store is made, and no settings file exists. The refusal shows that
// the check uses the inferred choice too, not just the saved file.
TEST(DesktopStartupStore, AnInferredChoiceAlsoCountsAsMadeElsewhere)
{
    TempDir dir;
    DesktopStartupStore store(dir.path());
    dir.write("control/network-session.json", "{}");
    EXPECT_EQ(failureOf([&] { runSync(store.saveUnlessChosen(DesktopStartupChoice::assistant(false))); }),
              "Настройка уже создана в другом окне");
    EXPECT_FALSE(dir.exists("desktop-startup.json"));
}

TEST(DesktopStartupStore, PermissionsAreSeededOnce)
{
    TempDir dir;
    DesktopStartupStore store(dir.path());
    const QString profile = dir.file("studio");
    store.initializePermissions(profile, DesktopStartupChoice::assistant(true));
    // The second call asks for the opposite value. The file keeps the first one, so a later start
    // cannot undo what the person has since set.
    store.initializePermissions(profile, DesktopStartupChoice::assistant(false));
    EXPECT_EQ(dir.read("studio/desktop-input.json"), R"({"full_access":true})");

    // A link counts as an existing file and is left alone.
    TempDir other;
    QDir().mkpath(other.file("studio"));
    // The link points at a file that does not exist. A plain existence check follows links and
    // would report nothing there, so the link itself has to be noticed.
    QFile::link(other.file("nowhere.json"), other.file("studio/desktop-input.json"));
    DesktopStartupStore(other.path()).initializePermissions(other.file("studio"), DesktopStartupChoice::assistant(true));
    EXPECT_TRUE(QFileInfo(other.file("studio/desktop-input.json")).isSymLink());
    // Had the setting been written through the link, its target would now exist.
    EXPECT_FALSE(other.exists("nowhere.json"));
}
