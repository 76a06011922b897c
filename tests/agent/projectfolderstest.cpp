/*
 * Checks the static functions of ProjectFolders, partly on bare path strings and partly on real
 * folders, files and links built in a temporary tree. FolderTree makes the tree, the calls under
 * test run on it, and directories() reduces scan records to paths for comparison. Refusals are
 * matched by their exact user-facing text through failureOf, so rewording a message in
 * ProjectFolders means changing it here too. Each test builds its own tree, and no state passes
 * between tests.
 */
#include "agent/projectfolders.h"
#include "failureof.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using tessary::Failure;
using tessary::Json;
using tessary::ProjectFolders;
using tessary::test::failureOf;
using tessary::test::TempDir;

namespace {

const QString refusedText = QStringLiteral("Папка недоступна или больше не разрешена на компьютере");

// A temporary tree whose own path is already resolved (the system temp folder may
// itself be reached through a link).
class FolderTree
{
public:
    // Already canonical, so paths built from it can be compared as plain strings with the resolved
    // paths ProjectFolders returns.
    QString root() const { return _root; }
    // Joins text only and does not look at the disk, so tests also use it to name entries that
    // must not exist.
    QString path(const QString &relative) const { return _root + QLatin1Char('/') + relative; }
    QString mkdir(const QString &relative) const
    {
        // Missing parents are made too, and a folder that already exists is no error.
        QDir().mkpath(path(relative));
        return path(relative);
    }
    void touch(const QString &relative) const
    {
        // QFile::open does not create folders, so the parent has to be there first. The file stays
        // empty and is closed when it goes out of scope.
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        QFile file(path(relative));
        // ASSERT_TRUE leaves only this helper, which therefore has to return void; the calling
        // test carries on after the failure.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    void link(const QString &target, const QString &relative) const
    {
        // The target is taken as given, usually an absolute path, while the link itself is placed
        // under the root.
        ASSERT_TRUE(QFile::link(target, path(relative)));
    }

private:
    TempDir _dir;
    // Must stay below _dir: members are initialised in declaration order, and this one reads the
    // path of the finished temporary folder. canonicalFilePath() gives an empty string for a path
    // that does not exist.
    QString _root = QFileInfo(_dir.path()).canonicalFilePath();
};

// Keeps the order of the records, so callers can check sorting as well as content.
QStringList directories(const Json &records)
{
    QStringList result;
    for (const Json &record : records)
        result.append(QString::fromStdString(record["directory"].get<std::string>()));
    return result;
}

// The folder's entries in the order the system lists them, "." and ".." left out.
QStringList listingOrder(const QString &folder)
{
    QStringList names;
    // readdir gives names in the file system's own order, unlike QDir, which sorts by name unless
    // told otherwise.
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    while (const dirent *item = ::readdir(dir)) {
        const QString name = QFile::decodeName(item->d_name);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names.append(name);
    }
    ::closedir(dir);
    return names;
}

} // namespace

TEST(ProjectFolders, DirectoryIdIsHexOfTheUtf8Path)
{
    // "/" is byte 2f and "a" is 61, which gives folder-2f61.
    EXPECT_EQ(ProjectFolders::directoryId(QStringLiteral("/a")), QStringLiteral("folder-2f61"));
    const QString id = ProjectFolders::directoryId(QStringLiteral("/home/Юля/Site"));
    // The Cyrillic letters take two bytes each, d0ae, d0bb and d18f, so the hex comes from the
    // UTF-8 bytes and not from UTF-16 units.
    EXPECT_EQ(id, QStringLiteral("folder-2f686f6d652fd0aed0bbd18f2f53697465"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z0-9-]+$")).match(id).hasMatch());
}

TEST(ProjectFolders, PathTests)
{
    struct Case { const char *path; const char *root; bool within; };
    // A root counts as within itself, and a trailing slash on it makes no difference. Dots are
    // resolved before comparing: /home/u/../v is /home/v and falls outside. /home/user2 begins
    // with the text /home/u but is another folder, so a plain prefix comparison would fail here.
    const Case cases[] = {
        {"/home/u/site", "/home/u", true},
        {"/home/u", "/home/u/", true},
        {"/home/u/a/../b", "/home/u", true},
        {"/home/user2", "/home/u", false},
        {"/home/u/../v", "/home/u", false},
        {"/home", "/home/u", false},
        {"/anything", "/", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ProjectFolders::pathWithin(QString::fromUtf8(c.path), QString::fromUtf8(c.root)), c.within)
            << c.path << " in " << c.root;
    EXPECT_TRUE(ProjectFolders::filesystemRoot(QStringLiteral("/")));
    // /home/.. cleans to "/", so the path has to be normalised before the comparison.
    EXPECT_TRUE(ProjectFolders::filesystemRoot(QStringLiteral("/home/..")));
    EXPECT_FALSE(ProjectFolders::filesystemRoot(QStringLiteral("/home")));
}

TEST(ProjectFolders, ExcludedIsTheFolderItsInsideAndItsAncestors)
{
    const QString excluded = QStringLiteral("/srv/secret");
    struct Case { const char *path; bool excluded; };
    // Exclusion works in both directions: "/srv" and "/" are refused because they contain the
    // excluded folder. "/srv/secret2" only shares its first letters and stays allowed.
    const Case cases[] = {
        {"/srv/secret", true}, {"/srv/secret/", true}, {"/srv/secret/sub", true},
        {"/srv", true}, {"/", true}, {"/srv/secret2", false}, {"/srv/other", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ProjectFolders::excluded(QString::fromUtf8(c.path), excluded), c.excluded) << c.path;
    // With no excluded folder set, nothing is excluded; the scan tests below pass QString() for
    // this.
    EXPECT_FALSE(ProjectFolders::excluded(QStringLiteral("/srv/secret"), QString()));
}

TEST(ProjectFolders, ExcludedFolderNamedThroughALinkIsExcludedInBothForms)
{
    FolderTree tree;
    const QString real = tree.mkdir(QStringLiteral("real"));
    tree.link(real, QStringLiteral("alias"));
    // The excluded folder is named by its link while the tested path uses the real name, so the
    // link must be resolved before comparing. The "sub" folder does not exist, so the answer
    // cannot depend on it being there.
    EXPECT_TRUE(ProjectFolders::excluded(real + QStringLiteral("/sub"), tree.path(QStringLiteral("alias"))));
    EXPECT_FALSE(ProjectFolders::excluded(tree.path(QStringLiteral("other")), tree.path(QStringLiteral("alias"))));
}

TEST(ProjectFolders, ValidateDirectory)
{
    FolderTree tree;
    const QString root = tree.mkdir(QStringLiteral("root"));
    const QString site = tree.mkdir(QStringLiteral("root/site"));
    const QString secret = tree.mkdir(QStringLiteral("root/secret"));
    const QString inSecret = tree.mkdir(QStringLiteral("root/secret/inner"));
    const QString outside = tree.mkdir(QStringLiteral("outside"));
    tree.link(site, QStringLiteral("root/alias"));
    tree.touch(QStringLiteral("root/file"));
    const QStringList roots{root};

    // A project without a directory of its own passes even when no roots are allowed.
    EXPECT_NO_THROW(ProjectFolders::validateDirectory(std::nullopt, {}, secret));
    EXPECT_NO_THROW(ProjectFolders::validateDirectory(site, roots, secret));

    struct Case { QString directory; QString text; };
    // Paths that are missing or not folders get the first text; the others exist as folders and
    // get the refusal. The alias leads to the allowed site folder and is still refused, as is the
    // site with a trailing slash: the directory must be given in its exact resolved form.
    const Case cases[] = {
        {tree.path(QStringLiteral("root/missing")), QStringLiteral("Папка проекта недоступна")},
        {tree.path(QStringLiteral("root/file")), QStringLiteral("Папка проекта недоступна")},
        {tree.path(QStringLiteral("root/alias")), refusedText},
        {site + QStringLiteral("/"), refusedText},
        {outside, refusedText},
        {secret, refusedText},
        {inSecret, refusedText},
        {root, refusedText},  // holds the excluded folder
    };
    for (const Case &c : cases)
        EXPECT_EQ(failureOf([&] { ProjectFolders::validateDirectory(c.directory, roots, secret); }), c.text)
            << c.directory.toStdString();
}

TEST(ProjectFolders, CheckProjectRoot)
{
    FolderTree tree;
    const QString real = tree.mkdir(QStringLiteral("real"));
    const QString secret = tree.mkdir(QStringLiteral("real/secret"));
    tree.mkdir(QStringLiteral("real/secret/inner"));
    tree.link(real, QStringLiteral("alias"));
    tree.touch(QStringLiteral("file"));

    // Unlike validateDirectory, a link is accepted here, and the resolved folder is what comes
    // back.
    EXPECT_EQ(ProjectFolders::checkProjectRoot(tree.path(QStringLiteral("alias")), secret), real);
    // A root may hold the excluded folder; the scan leaves that folder out.
    EXPECT_EQ(ProjectFolders::checkProjectRoot(real, secret), real);

    const QString missing = QStringLiteral("Укажите существующую папку");
    const QString refused = QStringLiteral("Эту папку нельзя подключить");
    // Both texts depend on existence: the excluded folder, its inside and "/" are real folders and
    // are refused, while a file, a missing path and a null path count as no folder at all.
    const std::pair<QString, QString> cases[] = {
        {tree.path(QStringLiteral("missing")), missing},
        {tree.path(QStringLiteral("file")), missing},
        {QString(), missing},
        {secret, refused},
        {tree.path(QStringLiteral("real/secret/inner")), refused},
        {QStringLiteral("/"), refused},
    };
    for (const auto &[path, text] : cases)
        EXPECT_EQ(failureOf([&] { ProjectFolders::checkProjectRoot(path, secret); }), text) << path.toStdString();
}

TEST(ProjectFolders, ScanOffersOnlyPlainSubfolders)
{
    FolderTree tree;
    const QString root = tree.mkdir(QStringLiteral("root"));
    const QString elsewhere = tree.mkdir(QStringLiteral("elsewhere"));
    // Only site and blog should survive the scan. The others are dropped for their names, except
    // secret, which is the excluded folder.
    for (const char *name : {"site", "blog", ".hidden", "node_modules", "build", "releases",
                             "velmiran_snapshot", "secret"})
        tree.mkdir(QStringLiteral("root/") + QString::fromUtf8(name));
    tree.touch(QStringLiteral("root/notes.txt"));
    tree.link(elsewhere, QStringLiteral("root/linked"));
    // Following this link would offer the site folder a second time under another name.
    tree.link(tree.path(QStringLiteral("root/site")), QStringLiteral("root/site-link"));

    const Json records = ProjectFolders::scanRoots({root}, tree.path(QStringLiteral("root/secret")));

    // The root holds the excluded folder, so it is not offered itself.
    EXPECT_EQ(directories(records), QStringList({root + QStringLiteral("/blog"), root + QStringLiteral("/site")}));
    // Records are sorted by directory, so blog comes first and site second.
    const Json &site = records[1];
    EXPECT_EQ(QString::fromStdString(site["id"].get<std::string>()),
              ProjectFolders::directoryId(root + QStringLiteral("/site")));
    EXPECT_EQ(site["name"], "site");
    EXPECT_EQ(site["external"], true);
    // Keys keep the order they were inserted in; alphabetical order would put "directory" before
    // "id".
    EXPECT_EQ(tessary::compactJson(site).substr(0, 6), "{\"id\":");
}

TEST(ProjectFolders, ScanStopsNearEightyFolders)
{
    FolderTree tree;
    const QString root = tree.mkdir(QStringLiteral("root"));
    // Zero padding gives p000 to p199, so text order equals number order.
    for (int i = 0; i < 200; ++i)
        tree.mkdir(QStringLiteral("root/p%1").arg(i, 3, 10, QLatin1Char('0')));
    const QString second = tree.mkdir(QStringLiteral("second"));
    tree.mkdir(QStringLiteral("second/extra"));
    tree.mkdir(QStringLiteral("second/more"));

    // The first root gives itself and 79 subfolders, 80 in all. The second then adds itself and
    // one of its two subfolders, making 82, which fits a limit checked after an entry is added.
    const Json records = ProjectFolders::scanRoots({root, second}, QString());

    // 80 from the full root; the second root still gives itself and its first entry.
    EXPECT_EQ(records.size(), 82u);
    EXPECT_TRUE(directories(records).contains(root));
    EXPECT_TRUE(directories(records).contains(second));
    QStringList sorted = directories(records);
    sorted.sort();
    EXPECT_EQ(directories(records), sorted);
}

TEST(ProjectFolders, ScanSkipsLinkedAndMissingRootsWithoutFailing)
{
    FolderTree tree;
    const QString real = tree.mkdir(QStringLiteral("real"));
    tree.mkdir(QStringLiteral("real/site"));
    tree.link(real, QStringLiteral("alias"));
    const QString inner = tree.mkdir(QStringLiteral("real/site/inner"));

    // The link's target exists, yet a root given as a link yields nothing; checkProjectRoot
    // returns the resolved form a root needs.
    EXPECT_TRUE(ProjectFolders::scanRoots({tree.path(QStringLiteral("alias"))}, QString()).empty());
    EXPECT_TRUE(ProjectFolders::scanRoots({tree.path(QStringLiteral("gone"))}, QString()).empty());
    // A folder reached as a root and as an entry of another root is offered once.
    const Json records = ProjectFolders::scanRoots(
        {tree.path(QStringLiteral("gone")), real, real + QStringLiteral("/site")}, QString());
    // The scan goes one level below each root: inner appears only because real/site is a root too.
    EXPECT_EQ(directories(records),
              QStringList({real, real + QStringLiteral("/site"), inner}));
}

TEST(ProjectFolders, ListFilesSkipsHiddenBuildAndLinksAndStopsAtDepthThree)
{
    FolderTree tree;
    const QString project = tree.mkdir(QStringLiteral("project"));
    const QString outside = tree.mkdir(QStringLiteral("outside"));
    tree.touch(QStringLiteral("outside/secret.txt"));
    // deep.txt lies three folders down and is kept, too-deep.txt lies four down and is not.
    // src/build shows that names are skipped at every level, not just at the top.
    for (const char *name : {"index.html", "b.js", ".env", ".git/config", "node_modules/x/y.js", "build/out.js",
                             "src/build/gen.js", "src/app.js", "a/b/c/deep.txt", "a/b/c/d/too-deep.txt",
                             "src/.cache/z"})
        tree.touch(QStringLiteral("project/") + QString::fromUtf8(name));
    tree.link(outside, QStringLiteral("project/linked"));
    tree.link(tree.path(QStringLiteral("project/b.js")), QStringLiteral("project/b-link.js"));

    // Paths are relative to the project and sorted.
    EXPECT_EQ(ProjectFolders::listFiles(project),
              QStringList({QStringLiteral("a/b/c/deep.txt"), QStringLiteral("b.js"), QStringLiteral("index.html"),
                           QStringLiteral("src/app.js")}));
}

TEST(ProjectFolders, ListFilesTakesWholeFoldersUntilMoreThan120)
{
    FolderTree tree;
    const QString flat = tree.mkdir(QStringLiteral("flat"));
    // A folder once begun is listed to its end, so all 500 files come back although the limit is
    // 120.
    for (int i = 0; i < 500; ++i)
        tree.touch(QStringLiteral("flat/f%1.txt").arg(i));
    EXPECT_EQ(ProjectFolders::listFiles(flat).size(), 500);

    const QString nested = tree.mkdir(QStringLiteral("nested"));
    tree.mkdir(QStringLiteral("nested/one"));
    tree.mkdir(QStringLiteral("nested/two"));
    // The walk visits folders in the system's order, which is not predictable. The order is read
    // first so that the 130 files go into whichever folder is visited first; filling the
    // subfolders later does not change the entries of nested.
    const QStringList order = listingOrder(nested);
    ASSERT_EQ(order.size(), 2);
    for (int i = 0; i < 130; ++i)
        tree.touch(QStringLiteral("nested/%1/f%2.txt").arg(order[0]).arg(i));
    tree.touch(QStringLiteral("nested/%1/late.txt").arg(order[1]));

    const QStringList files = ProjectFolders::listFiles(nested);
    EXPECT_EQ(files.size(), 130);
    // After the first folder the count is 130, above 120, so the second one is not opened.
    EXPECT_FALSE(files.contains(order[1] + QStringLiteral("/late.txt")));
}

TEST(ProjectFolders, PrepareRemakesOnlyManagedFolders)
{
    FolderTree tree;
    const QString managed = tree.path(QStringLiteral("projects/project-1"));
    ProjectFolders::prepareProjectFolder(managed, true);
    EXPECT_TRUE(QFileInfo(managed).isDir());
    // An unmanaged folder that is gone is reported and must not be made again, which the next
    // check confirms.
    EXPECT_EQ(failureOf([&] { ProjectFolders::prepareProjectFolder(tree.path(QStringLiteral("gone")), false); }),
              QStringLiteral("Папка проекта удалена"));
    EXPECT_FALSE(QFileInfo::exists(tree.path(QStringLiteral("gone"))));
}

TEST(ProjectFolders, AnUnreadableFolderFailsTheList)
{
    FolderTree tree;
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    const QString locked = tree.mkdir(QStringLiteral("project/locked"));
    tree.touch(QStringLiteral("project/locked/a.txt"));
    ::chmod(QFile::encodeName(locked).constData(), 0);
    // Must be an EXPECT: an ASSERT would leave the test before the mode is restored, and the
    // locked folder could then not be removed with the temporary tree. A folder that cannot be
    // read raises an error here instead of giving a shorter list.
    EXPECT_THROW(ProjectFolders::listFiles(tree.path(QStringLiteral("project"))), tessary::FileSystemFailure);
    ::chmod(QFile::encodeName(locked).constData(), 0700);
}
