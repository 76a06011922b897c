/*
 * Checks how findCodex chooses a Codex executable: an override variable, the package shipped
 * beside the program, a pinned managed folder, PATH folders, then the home folder. A source that
 * is absent lets the search go on, but a shipped or managed install that is present and damaged
 * ends it with an RpcFailure. The fixture lays out real files and an environment, search() packs
 * both into a CodexSearch, and find() or refusal() turns the asynchronous search into a value to
 * compare. The two parameterised suites start from a valid install, apply one change, and put
 * working candidates behind it so that a fallback would show. The last tests call the path helpers
 * directly, on paths that need not exist.
 */
#include "agent/codexlocator.h"
#include "agent/rpcfailure.h"
#include "common/childprocess.h"
#include "common/crypto.h"
#include "runsync.h"
#include "runtimepackage.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessary;
using tessary::test::RuntimePackage;
using tessary::test::TempDir;
using tessary::test::runSync;

namespace {

// Compared in full, so a change of the user-visible wording must be made here too. The package and
// managed texts differ, which lets a test tell which stage stopped the search.
const QString kPackageText =
    QStringLiteral("Комплект Codex в установке повреждён или несовместим. Переустановите настольный клиент.");
const QString kManagedText =
    QStringLiteral("Локальный движок Codex повреждён или несовместим. Восстановите закреплённую установку движка.");

// The target need not exist, which the dangling-link cases use, but a name already taken makes
// symlink fail, so callers first move or remove what stands there. A failed ASSERT leaves only
// this helper, not the calling test.
void makeLink(const QString &target, const QString &at)
{
    QDir().mkpath(QFileInfo(at).absolutePath());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
}

// One program folder, one managed folder, some PATH folders and a home, all real folders
// under a fresh temporary directory; the search sees only the environment built here.
class CodexSearchTest : public ::testing::Test
{
protected:
    // Links in the temporary path are resolved here, because tests compare paths as text and some
    // cases expect a refusal for a folder reached through a link. canonicalFilePath gives an empty
    // string for a missing path, so the temporary directory must exist.
    QString base() const { return QFileInfo(_dir.path()).canonicalFilePath(); }
    QString at(const QString &relative) const { return base() + QLatin1Char('/') + relative; }

    // The script prints its own folder, so candidates differ in content: program("bin1/codex")
    // writes "echo bin1". Missing parent folders are made first because QFile does not create
    // them.
    QString program(const QString &relative)
    {
        const QString path = at(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("#!/bin/sh\necho " + QFileInfo(relative).path().toUtf8() + "\n");
        file.close();
        ::chmod(QFile::encodeName(path).constData(), 0755);
        return path;
    }

    // A managed folder with a valid pin; gives the pinned executable.
    QString managed(const QString &relative)
    {
        // The digest of these exact bytes serves as folder name, as sha256 and as first part of
        // the executable path. Editing the bytes is fine, since the rest is derived from them, but
        // the three uses must stay equal for the pin to be valid.
        const QByteArray bytes = "#!/bin/sh\necho managed\n";
        const QString digest = resourceHash(bytes);
        const QString folder = at(relative);
        QDir().mkpath(folder + QLatin1Char('/') + digest);
        // Written without an execute bit, so tests of the managed runtime compare the path and do
        // not start the file.
        writeFile(folder + QLatin1Char('/') + digest + QStringLiteral("/codex"), bytes);
        Json pin = Json::object();
        pin["schema"] = 1;
        pin["platform"] = "linux";
        pin["sha256"] = toStd(digest);
        pin["version"] = "0.169.0";
        // Relative to the managed folder, and it has to pass through the digest folder; the
        // ExecutableNotUnderDigest case breaks just this.
        pin["executable"] = toStd(digest + QStringLiteral("/codex"));
        writeFile(folder + QStringLiteral("/active.json"), compactJsonBytes(pin));
        return folder + QLatin1Char('/') + digest + QStringLiteral("/codex");
    }

    // The parent folder must already exist. The QFile destructor flushes and closes, so the bytes
    // are on disk when this returns.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
    }

    // Built anew on each call, so a test can change env between two find() calls. The app folder
    // may be missing, which counts as having no shipped package.
    CodexSearch search() const
    {
        CodexSearch s;
        s.environment = env;
        s.executableDirectory = at("app");
        return s;
    }

    // An exception from the search passes through here; refusal() relies on that to read the
    // message.
    std::optional<QString> find() const { return runSync(findCodex(search())); }

    // The failure text of a search that must stop.
    QString refusal() const
    {
        // A search that succeeds gives "found " and the path instead of a failure text, so a wrong
        // fallback shows in the mismatch which candidate was taken. Exceptions other than
        // RpcFailure go on to the test framework.
        try {
            const auto found = find();
            return QStringLiteral("found ") + found.value_or(QStringLiteral("nothing"));
        } catch (const RpcFailure &failure) {
            return failure.message();
        }
    }

    TempDir _dir;
    // Default construction gives an empty environment, not a copy of the process's own, so the
    // PATH and HOME of the host cannot supply a candidate.
    QProcessEnvironment env;
};

} // namespace

// Neither a program folder without a package nor a PATH folder that does not exist is an error:
// the result is an empty optional, not an exception.
TEST_F(CodexSearchTest, NothingAnywhereGivesNothing)
{
    QDir().mkpath(at("app"));
    env.insert("PATH", at("bin1"));
    EXPECT_EQ(find(), std::nullopt);
}

TEST_F(CodexSearchTest, OverrideComesFirstWhenItNamesAFile)
{
    const QString override = program("override/codex");
    program("bin1/codex");
    env.insert("PATH", at("bin1"));
    env.insert("TESSARY_CODEX_BIN", override);
    EXPECT_EQ(find(), override);

    // A link to an existing file is accepted as given.
    makeLink(override, at("links/codex-link"));
    // The expected result is the link's own path, not its target. Links are refused within the
    // shipped package and for the pinned executable, so the override is treated differently.
    env.insert("TESSARY_CODEX_BIN", at("links/codex-link"));
    EXPECT_EQ(find(), at("links/codex-link"));
}

TEST_F(CodexSearchTest, OverrideNamingNothingOrAFolderIsPassedOver)
{
    program("bin1/codex");
    env.insert("PATH", at("bin1"));
    // Covers a missing file, a folder and an empty value. Unlike a damaged package or pin, an
    // unusable override does not stop the search.
    for (const QString &override : {at("missing/codex"), at("bin1"), QString()}) {
        env.insert("TESSARY_CODEX_BIN", override);
        EXPECT_EQ(find(), at("bin1/codex")) << override.toStdString();
    }
}

TEST_F(CodexSearchTest, ShippedPackageWinsOverManagedAndPathAndRuns)
{
    RuntimePackage package(at("app"));
    managed("managed");
    program("bin1/codex");
    env.insert("TESSARY_CODEX_RUNTIME_DIR", at("managed"));
    env.insert("PATH", at("bin1"));
    const auto found = find();
    // Must be an ASSERT, since the optional is dereferenced below.
    ASSERT_EQ(found, at("app/data/codex-runtime/codex"));

    // The verified entry point is a real program that starts.
    const ProcessResult run = runSync(ChildProcess::run(*found, QStringList{"app-server"}, 10000));
    EXPECT_EQ(run.exitCode, 0);
    // The trailing "app-server" shows that the argument reaches the script.
    EXPECT_EQ(run.standardOutput, "shipped-codex app-server\n");
}

struct BrokenPackage
{
    // Also becomes the suffix of the generated test name, so it must be unique in its suite and
    // made of letters and digits.
    const char *name;
    // Receives a complete package to damage, and the base folder for cases that move things out of
    // the program folder.
    std::function<void(RuntimePackage &, const QString &base)> change;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes of the struct.
void PrintTo(const BrokenPackage &c, std::ostream *out)
{
    *out << c.name;
}

class BrokenPackageSearch : public CodexSearchTest, public ::testing::WithParamInterface<BrokenPackage>
{
};

TEST_P(BrokenPackageSearch, StopsWithPackageTextAndNeverFallsBack)
{
    // Valid candidates wait behind the broken package; none of them may be used.
    RuntimePackage package(at("app"));
    // The damage is done before the search starts, so the search meets the package only in its
    // broken state.
    GetParam().change(package, base());
    managed("managed");
    program("bin1/codex");
    env.insert("TESSARY_CODEX_RUNTIME_DIR", at("managed"));
    env.insert("PATH", at("bin1"));
    env.insert("HOME", at("home"));
    program("home/.local/bin/codex");
    EXPECT_EQ(refusal(), kPackageText);
}

// Anything standing at the package path that is not an intact package must give the same text. In
// OneByteChanged the script would still run, so checking only that the file exists and starts
// would not notice the change.
INSTANTIATE_TEST_SUITE_P(
    Packages, BrokenPackageSearch,
    ::testing::Values(
        BrokenPackage{"OneByteChanged",
                      [](RuntimePackage &p, const QString &) { p.put("codex", "#!/bin/sh\necho shipped-codeX \"$@\"\n", 0755); }},
        BrokenPackage{"ExtraFile", [](RuntimePackage &p, const QString &) { p.put("codex-resources/extra", "x"); }},
        BrokenPackage{"MissingFile", [](RuntimePackage &p, const QString &) { QFile::remove(p.path("rg")); }},
        BrokenPackage{"LinkInside",
                      [](RuntimePackage &p, const QString &) {
                          // The link leads to a genuine file of the same package, so the refusal
                          // is due to the added entry and not to wrong content.
                          makeLink(p.path("rg"), p.path("codex-path/rg-link"));
                      }},
        BrokenPackage{"BadNameInManifest",
                      [](RuntimePackage &p, const QString &) {
                          // "aux" is a reserved device name on Windows, even with an extension.
                          // The manifest is rewritten after the file is added, so the listing
                          // includes it and the name is what remains wrong.
                          p.add("dir/aux.log", "x", false);
                          p.writeManifest();
                      }},
        BrokenPackage{"UnreadableManifest", [](RuntimePackage &p, const QString &) { p.writeManifestBytes("not json"); }},
        BrokenPackage{"PackageFolderIsALink",
                      [](RuntimePackage &p, const QString &base) {
                          // The contents stay intact and reachable through the link. The rename
                          // must come first to free the name for it.
                          QDir().rename(p.root(), base + "/elsewhere");
                          makeLink(base + "/elsewhere", p.root());
                      }},
        BrokenPackage{"PackageFolderIsAFile",
                      [](RuntimePackage &p, const QString &) {
                          // The folder has to go before a file can be created under its name.
                          // Opening for writing is enough to leave an empty file there.
                          QDir(p.root()).removeRecursively();
                          QFile file(p.root());
                          file.open(QIODevice::WriteOnly);
                      }},
        BrokenPackage{"DataFolderIsALink",
                      [](RuntimePackage &p, const QString &base) {
                          // Here the link sits one level above the package, so checking the
                          // package folder alone would miss it.
                          QDir().rename(base + "/app/data", base + "/real-data");
                          makeLink(base + "/real-data", base + "/app/data");
                      }},
        BrokenPackage{"DanglingLinkAsPackageFolder",
                      [](RuntimePackage &p, const QString &base) {
                          // QFileInfo::exists follows links and reports false for this one, so a
                          // plain existence test would take the package for absent and go on to
                          // the managed runtime.
                          QDir(p.root()).removeRecursively();
                          makeLink(base + "/nowhere", p.root());
                      }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CodexSearchTest, ManagedRuntimeComesBeforePath)
{
    const QString pinned = managed("managed");
    program("bin1/codex");
    env.insert("TESSARY_CODEX_RUNTIME_DIR", at("managed"));
    env.insert("PATH", at("bin1"));
    EXPECT_EQ(find(), pinned);
}

TEST_F(CodexSearchTest, ManagedFolderComesFromDataDirOnlyWhenRuntimeDirIsUnset)
{
    // The search adds "runtime/codex" to TESSARY_DATA_DIR, so the pin is placed at that depth
    // below "data".
    const QString fromData = managed("data/runtime/codex");
    program("bin1/codex");
    env.insert("PATH", at("bin1"));
    env.insert("TESSARY_DATA_DIR", at("data"));
    EXPECT_EQ(find(), fromData);

    // The explicit folder alone is used, even when it has no pin and the data one does.
    QDir().mkpath(at("explicit"));
    env.insert("TESSARY_CODEX_RUNTIME_DIR", at("explicit"));
    EXPECT_EQ(find(), at("bin1/codex"));
}

// No active.json means no managed runtime, and the search goes on. A pin that is present but
// unusable stops it, as the BrokenPinSearch cases show.
TEST_F(CodexSearchTest, ManagedFolderWithoutPinPassesToPath)
{
    QDir().mkpath(at("managed"));
    program("bin1/codex");
    env.insert("TESSARY_CODEX_RUNTIME_DIR", at("managed"));
    env.insert("PATH", at("bin1"));
    EXPECT_EQ(find(), at("bin1/codex"));
}

struct BrokenPin
{
    const char *name;
    // Receives the managed folder and the absolute path of the pinned executable.
    std::function<void(const QString &folder, const QString &executable)> change;
};

void PrintTo(const BrokenPin &c, std::ostream *out)
{
    *out << c.name;
}

class BrokenPinSearch : public CodexSearchTest, public ::testing::WithParamInterface<BrokenPin>
{
};

TEST_P(BrokenPinSearch, StopsWithManagedTextAndNeverFallsBack)
{
    // No shipped package is created, so the search gets as far as the managed folder.
    const QString executable = managed("managed");
    GetParam().change(at("managed"), executable);
    program("bin1/codex");
    env.insert("TESSARY_CODEX_RUNTIME_DIR", at("managed"));
    env.insert("PATH", at("bin1"));
    EXPECT_EQ(refusal(), kManagedText);
}

namespace {

// Gives a change that rewrites one member of active.json and keeps the others. It runs later,
// inside the test, so the value is copied, while the key is kept as a pointer and must be a string
// literal or live as long.
std::function<void(const QString &, const QString &)> pinMember(const char *key, Json value)
{
    return [key, value](const QString &folder, const QString &) {
        QFile file(folder + "/active.json");
        file.open(QIODevice::ReadOnly);
        Json pin = parseJson(file.readAll());
        // A QFile that is still open cannot be opened again, so it is closed before the write.
        file.close();
        // A null value removes the member instead of storing a JSON null: pinMember("version",
        // nullptr) gives the missing-version case.
        if (value.is_null())
            pin.erase(key);
        else
            pin[key] = value;
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(compactJsonBytes(pin));
    };
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Pins, BrokenPinSearch,
    ::testing::Values(
        BrokenPin{"ExecutableChanged",
                  [](const QString &, const QString &exe) {
                      // A trailing "#" only starts a shell comment, so the script behaves as
                      // before and just its digest changes.
                      QFile file(exe);
                      file.open(QIODevice::Append);
                      file.write("#");
                  }},
        BrokenPin{"ExecutableMissing", [](const QString &, const QString &exe) { QFile::remove(exe); }},
        BrokenPin{"ExecutableIsALink",
                  [](const QString &folder, const QString &exe) {
                      // Reading through the link still gives the pinned bytes, so a digest check
                      // alone would accept this.
                      QFile::rename(exe, folder + "/real-codex");
                      makeLink(folder + "/real-codex", exe);
                  }},
        BrokenPin{"FolderReachedThroughALink",
                  [](const QString &folder, const QString &) {
                      QDir().rename(folder, folder + "-real");
                      makeLink(folder + "-real", folder);
                  }},
        BrokenPin{"EmptyVersion", pinMember("version", "")},
        BrokenPin{"MissingVersion", pinMember("version", nullptr)},
        BrokenPin{"SchemaTwo", pinMember("schema", 2)},
        BrokenPin{"OtherPlatform", pinMember("platform", "windows")},
        BrokenPin{"ExecutableNotUnderDigest", pinMember("executable", "codex")},
        BrokenPin{"DigestUppercase",
                  [](const QString &folder, const QString &exe) {
                      // Both members get the same uppercase digest, so they still agree with each
                      // other; the folder on disk keeps its lowercase name.
                      const QString upper = QFileInfo(exe).dir().dirName().toUpper();
                      pinMember("sha256", toStd(upper))(folder, exe);
                      pinMember("executable", toStd(upper + "/codex"))(folder, exe);
                  }},
        BrokenPin{"PinNotJson",
                  [](const QString &folder, const QString &) {
                      QFile file(folder + "/active.json");
                      file.open(QIODevice::WriteOnly | QIODevice::Truncate);
                      file.write("{");
                  }},
        BrokenPin{"PinIsAFolder",
                  [](const QString &folder, const QString &) {
                      // Something does exist under the pin's name, so this must not be treated
                      // like a folder without a pin.
                      QFile::remove(folder + "/active.json");
                      QDir().mkpath(folder + "/active.json");
                  }},
        BrokenPin{"PinIsADanglingLink",
                  [](const QString &folder, const QString &) {
                      // An existence test that follows links would see no pin here and fall
                      // through to PATH.
                      QFile::remove(folder + "/active.json");
                      makeLink(folder + "/gone.json", folder + "/active.json");
                  }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CodexSearchTest, PathEntriesInOrderUnquotedAndHomeLast)
{
    program("bin2/codex");
    program("bin3/codex");
    program("home/.local/bin/codex");
    QDir().mkpath(at("bin1/codex"));   // a folder called codex is skipped
    env.insert("HOME", at("home"));
    // Expands to two empty entries, bin1, bin2 in quotes, then bin3. The empty ones are dropped,
    // bin1 holds only a folder named codex, and bin2 matches once its quotes are removed, so bin3
    // is not chosen.
    env.insert("PATH", QStringLiteral("::%1:\"%2\":%3").arg(at("bin1"), at("bin2"), at("bin3")));
    EXPECT_EQ(find(), at("bin2/codex"));

    // bin0 is never created, so a missing folder and an empty entry are both passed over before
    // bin3.
    env.insert("PATH", QStringLiteral("%1::%2").arg(at("bin0"), at("bin3")));
    EXPECT_EQ(find(), at("bin3/codex"));

    env.insert("PATH", at("bin1"));
    EXPECT_EQ(find(), at("home/.local/bin/codex"));

    env.remove("PATH");
    EXPECT_EQ(find(), at("home/.local/bin/codex"));
}

TEST(CodexSearchCandidates, ListsPathThenHome)
{
    QProcessEnvironment env;
    // Splits into "/a b" in quotes, an empty entry, "/c/", an empty pair of quotes and "/d". Both
    // empty entries vanish and the trailing slash of "/c/" does not double, leaving three PATH
    // candidates.
    env.insert("PATH", "\"/a b\"::/c/:\"\":/d");
    env.insert("HOME", "/home/u");
    EXPECT_EQ(codexSearchCandidates(env),
              (QStringList{"/a b/codex", "/c/codex", "/d/codex", "/home/u/.local/bin/codex"}));
    EXPECT_EQ(codexSearchCandidates(QProcessEnvironment()), QStringList());
    // An empty HOME adds no candidate; joined blindly it would give "/.local/bin/codex".
    env.insert("HOME", "");
    EXPECT_EQ(codexSearchCandidates(env), (QStringList{"/a b/codex", "/c/codex", "/d/codex"}));
}

TEST(CodexSearchPlaces, BundledAndManagedFolders)
{
    EXPECT_EQ(bundledRuntimeDirectory("/opt/tessary"), "/opt/tessary/data/codex-runtime");
    QProcessEnvironment env;
    EXPECT_EQ(managedRuntimeDirectory(env), std::nullopt);
    env.insert("TESSARY_DATA_DIR", "/var/t");
    EXPECT_EQ(managedRuntimeDirectory(env), "/var/t/runtime/codex");
    // An empty value is no folder (it would mean the working directory).
    env.insert("TESSARY_CODEX_RUNTIME_DIR", "");
    EXPECT_EQ(managedRuntimeDirectory(env), "/var/t/runtime/codex");
    env.insert("TESSARY_CODEX_RUNTIME_DIR", "/srv/codex");
    EXPECT_EQ(managedRuntimeDirectory(env), "/srv/codex");
    env.insert("TESSARY_CODEX_RUNTIME_DIR", "");
    // Joined blindly, an empty data folder would give "/runtime/codex", a path at the file system
    // root.
    env.insert("TESSARY_DATA_DIR", "");
    EXPECT_EQ(managedRuntimeDirectory(env), std::nullopt);
}

// /proc/self/exe is Linux's link to the running binary. Resolving it gives the folder of the real
// file, even when the program was started through a link.
TEST(CodexSearchPlaces, CurrentUsesTheResolvedProgramFolder)
{
    const CodexSearch current = CodexSearch::current();
    EXPECT_EQ(current.executableDirectory,
              QFileInfo(QFileInfo("/proc/self/exe").canonicalFilePath()).absolutePath());
    EXPECT_EQ(current.environment.value("PATH"), qEnvironmentVariable("PATH"));
}
