// The grants of this computer on real folders: refusals when a folder is granted, listings
// confined to the granted folders and never through a link, and the settings file.
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "failureof.h"
#include "relay/localresourcestore.h"
#include "tempdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

// Texts read in failure messages as text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

using namespace tessary;
using namespace tessary::test;

namespace {

class LocalResourceStoreTest : public testing::Test
{
protected:
    // Two levels below the temporary folder, so that folders made beside "data" can be granted,
    // while the temporary folder itself contains the profile and is refused.
    QString profile() const { return temp.path() + QStringLiteral("/data/studio"); }
    QString folder(const QString &name) const
    {
        const QString path = temp.path() + QLatin1Char('/') + name;
        QDir().mkpath(path);
        return path;
    }
    // Replaces what the file held. The single default byte is what the listing test later expects
    // as size 1.
    void touch(const QString &path, const QByteArray &bytes = "x") const
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }
    // Grants the folder and finds its id by the stored path. The store keeps the real path, so a
    // folder granted through a link matches no entry under the link's name and gives an empty id.
    QString grant(const QString &path) const
    {
        store.addRoot(path);
        // Held in a local because the loop walks a reference into it; looping over a member of the
        // temporary answer would leave that reference dangling.
        const Json settings = store.settings();
        for (const Json &root : settings["roots"]) {
            if (root["path"] == path.toStdString())
                return QString::fromStdString(root["id"].get<std::string>());
        }
        return {};
    }
    // Path, after and limit are Json and not typed values, so that tests can send a wrong type,
    // such as the number 5 for a path.
    Json list(const QString &root, const Json &path = "", const Json &after = "", const Json &limit = 20) const
    {
        Json arguments = Json::object();
        arguments["resource"] = root.toStdString();
        arguments["path"] = path;
        arguments["after"] = after;
        arguments["limit"] = limit;
        return store.browse(QStringLiteral("file.list"), arguments);
    }
    static std::vector<std::string> names(const Json &page)
    {
        std::vector<std::string> found;
        for (const Json &entry : page["entries"])
            found.push_back(entry["name"].get<std::string>());
        return found;
    }

    // Must stay above the store: members are built in order of declaration, and the store's
    // initialiser calls profile(), which reads temp.
    TempDir temp;
    LocalResourceStore store{profile(), QStringLiteral("net-1/host-1")};
};

} // namespace

TEST_F(LocalResourceStoreTest, SettingsLiveInTheHashedRootDefaultToNothingAndSaveWholeAndOwnerOnly)
{
    // The folder name is written out in full, so a change in how it is derived, which would leave
    // grants saved earlier unfound, fails here.
    EXPECT_EQ(store.root(), profile() + QStringLiteral("/device-resources/"
                                                       "bdb76f1d6437ec60b3107f776f981db64f108afcb84a112032881fb3dcae6340"));
    EXPECT_EQ(store.config(), store.root() + QStringLiteral("/access.json"));
    EXPECT_EQ(store.settings(), LocalResourceStore::defaults());
    // Reading gives the defaults without creating the file.
    EXPECT_FALSE(QFile::exists(store.config()));

    Json settings = LocalResourceStore::defaults();
    settings["voice_messages"] = true;
    settings["kept_by_a_newer_version"] = Json::array({1, 2});
    store.save(settings);
    EXPECT_EQ(store.settings(), settings) << "returned as stored, unknown keys and all";
    // Masks out the read bits of group and others and expects both to be clear.
    EXPECT_EQ(QFile(store.config()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    // The file written first must have been renamed into place, not left beside the settings.
    EXPECT_FALSE(QFile::exists(store.config() + QStringLiteral(".new")));
}

TEST_F(LocalResourceStoreTest, LinkedOrDamagedSettingsAreRefusedAndNeverReplaced)
{
    QDir().mkpath(store.root());
    const QString elsewhere = temp.file(QStringLiteral("elsewhere.json"));
    // The target holds well-formed settings, so the refusals below come from the link itself and
    // not from bad content.
    touch(elsewhere, "{\"roots\":[]}");

    ASSERT_TRUE(QFile::link(elsewhere, store.config()));
    EXPECT_EQ(failureOf([&] { store.settings(); }), QStringLiteral("unsafe_config"));
    EXPECT_EQ(failureOf([&] { store.browse(QStringLiteral("file.resources"), Json::object()); }),
              QStringLiteral("unsafe_config"));
    EXPECT_EQ(failureOf([&] { store.save(LocalResourceStore::defaults()); }), QStringLiteral("unsafe_config"));
    // Removed so that the next case meets a link only at the ".new" name.
    QFile::remove(store.config());

    // The file written before the rename must not be a link either: it would carry the
    // grants to wherever it points.
    ASSERT_TRUE(QFile::link(elsewhere, store.config() + QStringLiteral(".new")));
    EXPECT_EQ(failureOf([&] { store.save(LocalResourceStore::defaults()); }), QStringLiteral("unsafe_config"));
    EXPECT_EQ(temp.read(QStringLiteral("elsewhere.json")), "{\"roots\":[]}");
    QFile::remove(store.config() + QStringLiteral(".new"));

    touch(store.config(), "{\"roots\": [");
    // Caught by hand and not through failureOf, to check the kind of failure as well as that its
    // text names the file to repair.
    try {
        store.settings();
        ADD_FAILURE() << "a damaged file was read";
    } catch (const FormatFailure &failure) {
        EXPECT_TRUE(failure.message().contains(store.config())) << failure.message().toStdString();
    }
    const QString chosen = folder(QStringLiteral("Документы"));
    // Granting has to read the stored settings before it adds to them, so it fails on the damaged
    // file and never reaches the save. Starting from defaults here would wipe the person's grants.
    EXPECT_FALSE(failureOf([&] { store.addRoot(chosen); }).isEmpty());
    // temp.read takes a name relative to the temporary folder, so its path and the slash after it,
    // size() + 1 characters, are cut off.
    EXPECT_EQ(temp.read(store.config().mid(temp.path().size() + 1)), "{\"roots\": [") << "never repaired";
}

TEST_F(LocalResourceStoreTest, GrantingRefusesHiddenSystemAndProfileFoldersInOrderAndKeepsSixteen)
{
    folder(QStringLiteral("data/studio"));
    const QString hidden = folder(QStringLiteral(".secret"));
    // The link has a harmless name but points to a hidden folder: a choice is judged by where it
    // leads.
    const QString linkToHidden = temp.file(QStringLiteral("innocent"));
    ASSERT_TRUE(QFile::link(hidden, linkToHidden));
    // The first four are hidden or system folders. The last four clash with the profile from each
    // side: two contain it, one is the profile itself and one lies inside it.
    const struct
    {
        QString path;
        QString message;
    } refusals[] = {
        {hidden, QStringLiteral("Выберите отдельную папку документов")},
        {linkToHidden, QStringLiteral("Выберите отдельную папку документов")},
        {QStringLiteral("/etc"), QStringLiteral("Выберите отдельную папку документов")},
        {QStringLiteral("/"), QStringLiteral("Выберите отдельную папку документов")},
        {temp.path(), QStringLiteral("Выберите папку документов, отдельно от профиля приложения")},
        {temp.path() + QStringLiteral("/data"), QStringLiteral("Выберите папку документов, отдельно от профиля приложения")},
        {profile(), QStringLiteral("Выберите папку документов, отдельно от профиля приложения")},
        {folder(QStringLiteral("data/studio/inside")), QStringLiteral("Выберите папку документов, отдельно от профиля приложения")},
    };
    for (const auto &refusal : refusals)
        EXPECT_EQ(failureOf([&] { store.addRoot(refusal.path); }), refusal.message) << refusal.path.toStdString();
    // None of the refusals may leave a settings file behind.
    EXPECT_FALSE(QFile::exists(store.config()));

    const QString first = folder(QStringLiteral("granted/one"));
    const QString linkToFirst = temp.file(QStringLiteral("shortcut"));
    ASSERT_TRUE(QFile::link(first, linkToFirst));
    grant(first);
    // The returned id is empty here and not needed; the check is that no second entry appears.
    grant(linkToFirst);
    const Json roots = store.settings()["roots"];
    ASSERT_EQ(roots.size(), 1u) << "the same folder through a link is the same grant";
    EXPECT_EQ(roots[0]["path"], first.toStdString());
    EXPECT_EQ(roots[0]["name"], "one");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{24}$"))
                    .match(QString::fromStdString(roots[0]["id"].get<std::string>()))
                    .hasMatch());

    // Fifteen more folders on top of the first make exactly sixteen.
    for (int index = 2; index <= 16; ++index)
        grant(folder(QStringLiteral("granted/%1").arg(index)));
    EXPECT_EQ(store.settings()["roots"].size(), 16u);
    EXPECT_EQ(failureOf([&] { store.addRoot(folder(QStringLiteral("granted/17"))); }), QStringLiteral("Разрешено до16 папок"));
    // The limit is tested before the search for an equal grant, so repeating a known folder,
    // harmless below sixteen, fails at sixteen.
    EXPECT_EQ(failureOf([&] { store.addRoot(first); }), QStringLiteral("Разрешено до16 папок"))
        << "at the limit even a granted folder is refused";
}

TEST_F(LocalResourceStoreTest, ResourcesShowIdsAndNamesNeverPaths)
{
    const QString id = grant(folder(QStringLiteral("Фото")));
    // A plain string stands where arguments would be an object, since this action does not look at
    // them.
    const Json answer = store.browse(QStringLiteral("file.resources"), Json("ignored"));
    EXPECT_EQ(answer["read_only"], true);
    ASSERT_EQ(answer["roots"].size(), 1u);
    // Compared as a whole object, so an added key such as the path would fail the test.
    EXPECT_EQ(answer["roots"][0], Json::object({{"id", id.toStdString()}, {"name", "Фото"}}));
    // Searches the whole answer as text, which also covers fields outside the roots.
    EXPECT_FALSE(answer.dump().find(temp.path().toStdString()) != std::string::npos);
    EXPECT_EQ(failureOf([&] { store.browse(QStringLiteral("file.delete"), Json::object()); }),
              QStringLiteral("unsupported_file_action"));
}

TEST_F(LocalResourceStoreTest, PagesOfTwentySortedByNameWithoutHiddenEntriesOrLinks)
{
    const QString granted = folder(QStringLiteral("docs"));
    for (int index = 0; index < 25; ++index)
        touch(granted + QStringLiteral("/file-%1.txt").arg(index, 2, 10, QLatin1Char('0')));
    QDir().mkpath(granted + QStringLiteral("/a-folder"));
    touch(granted + QStringLiteral("/.hidden"));
    ASSERT_TRUE(QFile::link(granted + QStringLiteral("/file-00.txt"), granted + QStringLiteral("/b-link")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), granted + QStringLiteral("/c-etc")));
    // A name of 181 letters sorts after every "file-" name, so its absence from the second page
    // shows that it was left out and not just pushed further on.
    touch(granted + QStringLiteral("/") + QString(181, QLatin1Char('n')));
    const QString id = grant(granted);

    const Json first = list(id);
    ASSERT_EQ(first["entries"].size(), 20u);
    // The size of a folder depends on the file system, so the expected value is taken from the
    // answer itself and only the key's presence counts.
    EXPECT_EQ(first["entries"][0], Json::object({{"name", "a-folder"}, {"directory", true},
                                                 {"size", first["entries"][0]["size"]}}));
    EXPECT_EQ(first["entries"][1], Json::object({{"name", "file-00.txt"}, {"directory", false}, {"size", 1}}));
    // The folder takes one place and file-00 to file-18 the other nineteen, so the cursor is the
    // last name shown on the page.
    EXPECT_EQ(first["next"], "file-18.txt");
    EXPECT_EQ(first["read_only"], true);
    // The cursor is exclusive: the next page starts at file-19, and its six names end the listing,
    // hence the null cursor.
    const Json rest = list(id, "", first["next"]);
    EXPECT_EQ(names(rest), (std::vector<std::string>{"file-19.txt", "file-20.txt", "file-21.txt", "file-22.txt",
                                                     "file-23.txt", "file-24.txt"}));
    EXPECT_TRUE(rest["next"].is_null());
    const Json small = list(id, "", "", 3);
    EXPECT_EQ(names(small), (std::vector<std::string>{"a-folder", "file-00.txt", "file-01.txt"}));
    EXPECT_EQ(small["next"], "file-01.txt");
}

TEST_F(LocalResourceStoreTest, PathsStayInsideTheGrantedFolderAndFollowNoLink)
{
    const QString granted = folder(QStringLiteral("docs"));
    QDir().mkpath(granted + QStringLiteral("/inner/deep"));
    touch(granted + QStringLiteral("/inner/deep/note.txt"));
    ASSERT_TRUE(QFile::link(granted + QStringLiteral("/inner"), granted + QStringLiteral("/jump")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), granted + QStringLiteral("/system")));
    touch(granted + QStringLiteral("/plain.txt"));
    const QString id = grant(granted);

    // Doubled and trailing slashes are tolerated and lead to the same folder as the plain form
    // below.
    EXPECT_EQ(names(list(id, "inner//deep/")), std::vector<std::string>{"note.txt"});
    EXPECT_EQ(names(list(id, "inner/deep")), std::vector<std::string>{"note.txt"});
    // The invalid_relative_path rows are refused for the path's form: climbing up, absolute,
    // hidden part, backslash, colon, 1001 characters, not a string. The others are well formed and
    // fail for what is on disk. A link, a plain file and a missing name share one code, so the
    // asking device cannot tell them apart.
    const struct
    {
        Json path;
        const char *code;
    } refusals[] = {
        {"../", "invalid_relative_path"},      {"inner/../..", "invalid_relative_path"},
        {"/etc", "invalid_relative_path"},     {"inner/.git", "invalid_relative_path"},
        {"a\\b", "invalid_relative_path"},     {"c:x", "invalid_relative_path"},
        {std::string(1001, 'a'), "invalid_relative_path"}, {5, "invalid_relative_path"},
        {"jump", "directory_link_denied"},     {"jump/deep", "directory_link_denied"},
        {"system", "directory_link_denied"},   {"plain.txt", "directory_link_denied"},
        {"missing", "directory_link_denied"},
    };
    for (const auto &refusal : refusals)
        EXPECT_EQ(failureOf([&] { list(id, refusal.path); }), QString::fromUtf8(refusal.code)) << refusal.path.dump();

    Json extra = Json::object({{"resource", id.toStdString()}, {"recursive", true}});
    EXPECT_EQ(failureOf([&] { store.browse(QStringLiteral("file.list"), extra); }), QStringLiteral("invalid_relative_path"));
    EXPECT_EQ(failureOf([&] { list(QStringLiteral("not-granted")); }), QStringLiteral("local_root_not_granted"));
    // The cursor must be a string; a number is refused as a bad page and not converted.
    EXPECT_EQ(failureOf([&] { list(id, "", 5); }), QStringLiteral("invalid_page"));
    // With the next check and the listing of 20 below, this marks the range of the limit: 0 and 21
    // are refused, not clamped, while 20 is accepted.
    EXPECT_EQ(failureOf([&] { list(id, "", "", 0); }), QStringLiteral("invalid_page"));
    EXPECT_EQ(failureOf([&] { list(id, "", "", 21); }), QStringLiteral("invalid_page"));
    EXPECT_EQ(list(id, "", "", 20)["entries"].size(), 2u) << "inner and plain.txt; the links are never listed";
}

TEST_F(LocalResourceStoreTest, AGrantedFolderReplacedByALinkIsARootChange)
{
    const QString granted = folder(QStringLiteral("docs"));
    const QString id = grant(granted);
    ASSERT_TRUE(QDir(granted).removeRecursively());
    // Only that it fails is checked, since the text comes from the file system.
    EXPECT_FALSE(failureOf([&] { list(id); }).isEmpty()) << "a folder that is gone fails as the file system says";
    // The grant's path exists again, but as a link to a folder that could be listed. The stored
    // path alone must not be enough; what stands there now has to be looked at.
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), granted));
    EXPECT_EQ(failureOf([&] { list(id); }), QStringLiteral("root_changed"));
}

// Another program on this computer swaps a folder inside the grant for a link to a folder
// outside it and back, again and again, while another device has the folder listed: the
// listing is of the folder that was checked or fails, never of the outside one.
TEST_F(LocalResourceStoreTest, AFolderSwappedForALinkWhileItIsListedNeverShowsWhatLiesOutside)
{
    const QString granted = folder(QStringLiteral("docs"));
    const QString outside = folder(QStringLiteral("private"));
    QDir().mkpath(granted + QStringLiteral("/shared"));
    touch(granted + QStringLiteral("/shared/inside.txt"));
    touch(outside + QStringLiteral("/secret.txt"));
    const QString id = grant(granted);
    // Encoded before the thread starts, so that the loop makes nothing but system calls and swaps
    // as fast as it can.
    const QByteArray shared = QFile::encodeName(granted + QStringLiteral("/shared"));
    const QByteArray parked = QFile::encodeName(granted + QStringLiteral("/parked"));
    const QByteArray target = QFile::encodeName(outside);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // The flag is read only between rounds, and a round ends by moving the real folder back.
        while (!stop) {
            if (::rename(shared.constData(), parked.constData()) != 0)
                continue;
            // The unlink runs only when the link was made, so it removes that link and nothing
            // else before the real folder returns to its name.
            if (::symlink(target.constData(), shared.constData()) == 0)
                ::unlink(shared.constData());
            ::rename(parked.constData(), shared.constData());
        }
    });
    int listed = 0;
    int refused = 0;
    int leaked = 0;
    QElapsedTimer clock;
    clock.start();
    // Ends after 20000 attempts or 20 seconds, whichever comes first, so a slow machine still
    // finishes.
    while (listed + refused < 20000 && clock.elapsed() < 20000) {
        try {
            const std::vector<std::string> found = names(list(id, "shared"));
            ++listed;
            // This name exists only in the outside folder, so finding it proves that a listing
            // went through the link.
            if (std::find(found.begin(), found.end(), "secret.txt") != found.end())
                ++leaked;
        } catch (const Failure &) {
            // A refusal is a proper answer while the folder is parked or a link stands in its
            // place.
            ++refused;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0) << "of " << listed << " listings";
    // Zero leaks would mean nothing if no listing succeeded or if no swap ever got in the way, so
    // both counts must be above zero.
    EXPECT_GT(listed, 0) << "the folder was never listed at all";
    EXPECT_GT(refused, 0) << "the swaps never met a listing";
}
