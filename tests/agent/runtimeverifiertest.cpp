/*
 * Checks that verifyCodexPackage accepts a sound runtime package and refuses a damaged one with
 * the expected reason. Each table row names a case, a change to make and the reason it should lead
 * to. The parameterised test builds a fresh good package in a temporary folder, applies the row's
 * change to the disk, the manifest or both, then runs the verifier. Since the package starts out
 * valid, a refusal can be traced to that one change.
 */
#include "agent/codexlocator.h"
#include "agent/runtimeformatfailure.h"
#include "agent/runtimeverifier.h"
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

// The target need not exist, which the dangling-link case relies on.
void link(const QString &target, const QString &at)
{
    // A failed assertion leaves only this helper; the calling case still runs on, already marked
    // as failed.
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
}

// chmod sets exactly these bits whatever the umask, so 0100 leaves a file with the owner's execute
// bit alone.
void setMode(const QString &path, int mode)
{
    ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
}

struct PackageCase
{
    const char *name;
    // Receives a valid package. A change to manifest() stays in memory until the function calls
    // writeManifest().
    std::function<void(RuntimePackage &)> change;
    QString reason;   // empty: the package passes
};

const std::vector<PackageCase> &packageCases()
{
    using namespace runtimereason;
    // The returned function outlives this call, so it captures by copy; the key stays a bare
    // pointer and must be a string literal.
    auto manifestMember = [](const char *key, Json value) {
        return [key, value](RuntimePackage &p) {
            p.manifest()[key] = value;
            p.writeManifest();
        };
    };
    // Writes a real file and pins its true size and digest, so the key itself is what gets judged.
    // For "package.json" the order matters: add() puts "x" there, then writeManifest() replaces it
    // with a manifest that lists itself.
    auto listedKey = [](const char *key) {
        return [key](RuntimePackage &p) {
            p.add(QString::fromUtf8(key), "x", false);
            p.writeManifest();
        };
    };
    // Alters one member of the pin for "rg" and leaves the others correct. Size 9.0 equals the
    // file's real nine bytes, so that case turns on the number's form, not its value.
    auto pinMember = [](const char *key, Json value) {
        return [key, value](RuntimePackage &p) {
            p.manifest()["files"]["rg"][key] = value;
            p.writeManifest();
        };
    };
    // Built once, on the first call. "rg-binarY" keeps the nine bytes of "rg-binary", so only the
    // digest can expose it, while "rg-binary!" has ten and differs in size too.
    static const std::vector<PackageCase> cases = {
        {"Good", [](RuntimePackage &) {}, {}},
        {"EmptySubfolderIsAccepted", [](RuntimePackage &p) { QDir().mkpath(p.path("empty/deeper")); }, {}},
        {"EmptyVersionIsAccepted", manifestMember("version", ""), {}},
        {"SchemaWrittenAsFraction", manifestMember("schema", 1.0), {}},
        {"PackageJsonInSubfolderIsOrdinary", listedKey("vendor/package.json"), {}},
        {"OwnerExecuteBitAloneIsEnough", [](RuntimePackage &p) { setMode(p.path("rg"), 0100); }, {}},
        {"UnpinnedExecuteBitsAreAllowed",
         [](RuntimePackage &p) { setMode(p.path("codex-package.json"), 0755); }, {}},
        {"OneByteChanged", [](RuntimePackage &p) { p.put("rg", "rg-binarY", 0755); }, fileDamaged},
        {"SizeChanged", [](RuntimePackage &p) { p.put("rg", "rg-binary!", 0755); }, fileDamaged},
        {"ExecutableWithoutExecuteBit", [](RuntimePackage &p) { setMode(p.path("codex"), 0644); }, fileDamaged},
        {"ExtraUnlistedFile", [](RuntimePackage &p) { p.put("notes.txt", "x"); }, inventoryDiffers},
        {"ExtraHiddenFileDeepInside", [](RuntimePackage &p) { p.put("codex-path/.hidden", "x"); }, inventoryDiffers},
        {"ListedFileMissing", [](RuntimePackage &p) { QFile::remove(p.path("codex-resources/bwrap")); }, inventoryDiffers},
        {"OptionalListedFileMissing",
         [](RuntimePackage &p) {
             // The pin is written before the file goes, so the manifest still lists a file that
             // the base package does not have.
             p.add("extra.bin", "x", false);
             p.writeManifest();
             QFile::remove(p.path("extra.bin"));
         },
         inventoryDiffers},
        {"LinkToFileInside", [](RuntimePackage &p) { link(p.path("rg"), p.path("codex-path/rg2")); }, unsafeEntity},
        {"LinkReplacingListedFile",
         [](RuntimePackage &p) {
             // The file moves to the folder above the package root with its bytes unchanged.
             // Followed through the link, it would still match its pin, so the link itself must
             // cause the refusal.
             QFile::rename(p.path("codex-path/rg"), p.path("../rg-outside"));
             link(p.path("../rg-outside"), p.path("codex-path/rg"));
         },
         unsafeEntity},
        {"LinkToFolderInside", [](RuntimePackage &p) { link(QDir::tempPath(), p.path("codex-path/tmp")); }, unsafeEntity},
        {"DanglingLinkInside", [](RuntimePackage &p) { link(p.path("nowhere"), p.path("dangling")); }, unsafeEntity},
        {"FifoInside", [](RuntimePackage &p) { ::mkfifo(QFile::encodeName(p.path("pipe")).constData(), 0600); }, unsafeEntity},
        {"ManifestAsLink",
         [](RuntimePackage &p) {
             QFile::rename(p.path("package.json"), p.path("../manifest.json"));
             link(p.path("../manifest.json"), p.path("package.json"));
         },
         unsafeEntity},
        {"TopLevelPackageJsonListed", listedKey("package.json"), unsafeFilename},
        {"EmptySegment", listedKey("a//b"), unsafeFilename},
        {"LeadingSlash", listedKey("/etc"), unsafeFilename},
        {"DotDotSegment", listedKey("../outside"), unsafeFilename},
        {"SegmentEndingInDot", listedKey("name."), unsafeFilename},
        {"HiddenSegment", listedKey(".config/x"), unsafeFilename},
        {"ReservedDeviceLowercase", listedKey("nul"), unsafeFilename},
        {"ReservedDeviceWithExtension", listedKey("dir/Com1.txt"), unsafeFilename},
        {"NonAsciiSegment", listedKey("файл"), unsafeFilename},
        {"RequiredEntryMissing",
         [](RuntimePackage &p) {
             // The file stays on disk and is now unlisted as well, yet the expected reason is the
             // missing required entry, not the differing inventory.
             p.manifest()["files"].erase("codex-path/rg");
             p.writeManifest();
         },
         incompatible},
        {"WrongKind", manifestMember("kind", "codex-runtime"), incompatible},
        {"SchemaTwo", manifestMember("schema", 2), incompatible},
        {"SchemaAsText", manifestMember("schema", "1"), incompatible},
        {"OtherPlatform", manifestMember("platform", "darwin"), incompatible},
        {"OtherArchitecture", manifestMember("architecture", "arm64"), incompatible},
        {"OtherEntrypoint", manifestMember("entrypoint", "codex.js"), incompatible},
        {"VersionNotText", manifestMember("version", 169), incompatible},
        {"VersionMissing",
         [](RuntimePackage &p) {
             p.manifest().erase("version");
             p.writeManifest();
         },
         incompatible},
        {"DigestUppercase",
         [](RuntimePackage &p) {
             // The digest is the same but for letter case: a pin has to be in lower case.
             p.manifest()["files"]["rg"]["sha256"] = toStd(QString::fromStdString(p.manifest()["files"]["rg"]["sha256"].get<std::string>()).toUpper());
             p.writeManifest();
         },
         invalidFilePin},
        {"DigestTooShort", pinMember("sha256", "abc"), invalidFilePin},
        {"SizeWithFraction", pinMember("size", 9.0), invalidFilePin},
        {"SizeAsText", pinMember("size", "9"), invalidFilePin},
        {"ExecutableAsText", pinMember("executable", "true"), invalidFilePin},
        {"PinNotRecord",
         [](RuntimePackage &p) {
             p.manifest()["files"]["rg"] = "pin";
             p.writeManifest();
         },
         invalidFilePin},
        {"ManifestMissing", [](RuntimePackage &p) { QFile::remove(p.path("package.json")); }, manifestUnsafe},
        {"ManifestIsFolder",
         [](RuntimePackage &p) {
             // The file has to go first, because mkpath cannot make a folder where a file stands.
             QFile::remove(p.path("package.json"));
             QDir().mkpath(p.path("package.json"));
         },
         manifestUnsafe},
        {"ManifestNotJson", [](RuntimePackage &p) { p.writeManifestBytes("{\"files\":"); }, manifestUnreadable},
        {"ManifestNotRecord", [](RuntimePackage &p) { p.writeManifestBytes("[]"); }, manifestUnreadable},
        {"FilesNotRecord", manifestMember("files", Json::array()), manifestUnreadable},
    };
    return cases;
}

// GoogleTest finds this by the argument's namespace, so it must stay beside PackageCase; failures
// then show the case name instead of raw bytes.
void PrintTo(const PackageCase &c, std::ostream *out)
{
    *out << c.name;
}

class PackageCases : public ::testing::TestWithParam<PackageCase>
{
};

} // namespace

TEST_P(PackageCases, VerifiesOrRefusesWithReason)
{
    TempDir dir;
    // Links in the temporary path are resolved up front, because the accepted cases compare the
    // returned path as text. The folder must already exist, or canonicalFilePath() gives an empty
    // string.
    RuntimePackage package(QFileInfo(dir.path()).canonicalFilePath());
    GetParam().change(package);
    const QString reason = GetParam().reason;
    if (reason.isEmpty()) {
        EXPECT_EQ(runSync(verifyCodexPackage(package.root())), package.root() + "/codex");
        return;
    }
    try {
        // Only RuntimeFormatFailure is caught below; an exception of another type ends the test as
        // a failure. FAIL() is reached only if the verifier returns normally.
        runSync(verifyCodexPackage(package.root()));
        FAIL() << "the package was accepted";
    } catch (const RuntimeFormatFailure &failure) {
        EXPECT_EQ(failure.message(), reason);
    }
}

// The case name becomes the test's suffix, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Packages, PackageCases, ::testing::ValuesIn(packageCases()),
                         [](const auto &info) { return std::string(info.param.name); });
