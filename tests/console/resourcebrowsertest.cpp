// The device resources panel and the folder browser, on real folders: the browser pages
// this computer's own granted folders (answered locally, as a request to this device is).
#include "common/failurekinds.h"
#include "consolefixture.h"
#include "console/deviceresourcespanel.h"
#include "console/resourcebrowser.h"
#include "relay/deviceresources.h"
#include "relay/linkdevices.h"

#include <QFile>

using namespace tessary;
using namespace tessary::test;

namespace {

// This computer as a host of the account, with a granted folder of 25 files and a folder.
class ResourceScreensTest : public ConsoleFixture
{
protected:
    // The base set-up runs first because the link is built from its controller, relay and auth.
    // The folder then holds 26 entries, archive and 25 files, which is what makes two pages of 20
    // and 6. The numbers are padded to two digits so that name order is also number order, and
    // each file is three bytes long.
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        hostLink = std::make_unique<NetworkLink>(controller.get(), relay.base(), false);
        hostLink->setSession(auth.issueSession(QStringLiteral("host-1")), QStringLiteral("host-1"), QStringLiteral("net-1"),
                             QStringLiteral("anna"), true);
        granted = temp.path() + QStringLiteral("/Документы");
        QDir().mkpath(granted + QStringLiteral("/archive/2024"));
        for (int index = 0; index < 25; ++index)
            temp.write(QStringLiteral("Документы/note-%1.txt").arg(index, 2, 10, QLatin1Char('0')), "abc");
        store().addRoot(granted);
    }

    // A new store is made on each call, so the grant added in SetUp() has to be kept somewhere
    // that outlasts the returned object; the browser finds it later through the same link.
    LocalResourceStore store() const { return DeviceResources(hostLink.get()).local(); }

    // open() only starts the first load, so a caller has to settle the browser before it reads the
    // title or the items.
    std::unique_ptr<ResourceBrowser> browser()
    {
        auto made = std::make_unique<ResourceBrowser>(hostLink.get(), QStringLiteral("host-1"), QString());
        made->open();
        return made;
    }
    // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: after a
    // timeout the calling test is marked failed but runs on.
    static void settle(ResourceBrowser &b) { ASSERT_TRUE(spinUntil([&] { return !b.busy(); }, 10000)); }
    static QStringList names(const ResourceBrowser &b)
    {
        QStringList found;
        for (const QVariant &item : b.items())
            found << item.toMap().value(QStringLiteral("name")).toString();
        return found;
    }

    std::unique_ptr<NetworkLink> hostLink;
    QString granted;
};

} // namespace

TEST_F(ResourceScreensTest, TheBrowserPagesAGrantedFolderWithNextAndBack)
{
    auto b = browser();
    settle(*b);
    EXPECT_EQ(b->deviceName(), QStringLiteral("Устройство"));
    EXPECT_EQ(b->title(), QStringLiteral("Разрешённые папки"));
    EXPECT_EQ(names(*b), QStringList{QStringLiteral("Документы")});
    EXPECT_FALSE(b->insideRoot());
    EXPECT_FALSE(b->canGoUp());

    // From here openItem() takes an index into the page on show, not into the whole folder. Inside
    // a grant the title is its name, a slash and the path below it, so the grant itself reads
    // "Документы/".
    b->openItem(0);
    settle(*b);
    EXPECT_EQ(b->title(), QStringLiteral("Документы/"));
    ASSERT_EQ(b->items().size(), 20);
    EXPECT_EQ(b->items()[0].toMap().value(QStringLiteral("subtitle")).toString(), QStringLiteral("Папка"));
    EXPECT_EQ(b->items()[1].toMap().value(QStringLiteral("subtitle")).toString(), QStringLiteral("3 байт"));
    EXPECT_TRUE(b->canGoNext());
    EXPECT_FALSE(b->canGoBack());

    b->next();
    settle(*b);
    // Folders come before files, so the first page held archive and note-00 to note-18, twenty
    // entries, and the second begins at note-19.
    EXPECT_EQ(names(*b), (QStringList{QStringLiteral("note-19.txt"), QStringLiteral("note-20.txt"), QStringLiteral("note-21.txt"),
                                      QStringLiteral("note-22.txt"), QStringLiteral("note-23.txt"), QStringLiteral("note-24.txt")}));
    EXPECT_FALSE(b->canGoNext());
    EXPECT_TRUE(b->canGoBack());
    b->back();
    settle(*b);
    EXPECT_EQ(b->items().size(), 20);
    EXPECT_EQ(names(*b).first(), QStringLiteral("archive"));
    EXPECT_FALSE(b->canGoBack());

    // Going back has put the first page on show again, so index 0 is archive; on the second page
    // it would have been note-19.txt.
    b->openItem(0);
    settle(*b);
    EXPECT_EQ(b->title(), QStringLiteral("Документы/archive"));
    EXPECT_EQ(names(*b), QStringList{QStringLiteral("2024")});
    b->openItem(0);
    settle(*b);
    EXPECT_TRUE(b->showEmpty()) << "an empty folder says so";
    // Two steps lead from 2024 through archive to the grant's top, and a third leaves the grant
    // for the list of granted folders, where both paging buttons are off again.
    b->up();
    settle(*b);
    b->up();
    settle(*b);
    EXPECT_EQ(b->title(), QStringLiteral("Документы/"));
    b->up();
    settle(*b);
    EXPECT_EQ(b->title(), QStringLiteral("Разрешённые папки"));
    EXPECT_FALSE(b->canGoNext());
    EXPECT_FALSE(b->canGoBack());
}

TEST_F(ResourceScreensTest, AFailedFolderOpenShowsNoItemsOfTheFolderLeftAndRefreshTriesAgain)
{
    auto b = browser();
    settle(*b);
    b->openItem(0);
    settle(*b);
    ASSERT_EQ(b->items().size(), 20);
    // The real folder is moved away and a link to it takes its name. The page on show was read
    // earlier and still has archive at index 0, so opening that entry now meets a link.
    ASSERT_TRUE(QFile::rename(granted + QStringLiteral("/archive"), temp.path() + QStringLiteral("/moved")));
    ASSERT_TRUE(QFile::link(temp.path() + QStringLiteral("/moved"), granted + QStringLiteral("/archive")));
    b->openItem(0);
    settle(*b);
    EXPECT_EQ(b->title(), QStringLiteral("Документы/archive")) << "the header names the folder that failed";
    EXPECT_EQ(b->errorText(), QStringLiteral("Переход по ссылкам запрещён. Откройте для сети исходную папку."));
    EXPECT_TRUE(b->items().isEmpty()) << "the items of the folder left are gone with it";
    EXPECT_FALSE(b->canGoNext()) << "and so is its cursor";
    // A folder that could not be read is not reported as an empty one; the error text stands
    // alone.
    EXPECT_FALSE(b->showEmpty());

    // Removing the link leaves the folder it points to untouched, and it has to go first because
    // QFile::rename() does not overwrite an existing name. refresh() then retries the folder named
    // in the title, not the one left before.
    QFile::remove(granted + QStringLiteral("/archive"));
    ASSERT_TRUE(QFile::rename(temp.path() + QStringLiteral("/moved"), granted + QStringLiteral("/archive")));
    b->refresh();
    settle(*b);
    EXPECT_EQ(b->errorText(), QString());
    EXPECT_EQ(names(*b), QStringList{QStringLiteral("2024")});
}

TEST_F(ResourceScreensTest, AFailedPageTurnKeepsThePageAndItsCursors)
{
    auto b = browser();
    settle(*b);
    b->openItem(0);
    settle(*b);
    int calls = 0;
    // The request is replaced only after the first page has loaded. The co_return is never
    // reached, but it makes the lambda a coroutine, so the exception is held in the task and
    // appears when that is awaited, as a refusal from a device would.
    b->setRequest([&calls](QString, QString, Json) -> QCoro::Task<Json> {
        ++calls;
        throw FormatFailure(QStringLiteral("Устройство отказало: root_changed"));
        co_return Json();
    });
    b->next();
    settle(*b);
    EXPECT_EQ(calls, 1);
    // The code after the colon, root_changed, is turned into a sentence for the person. One call
    // is expected, so the browser does not retry by itself.
    EXPECT_EQ(b->errorText(), QStringLiteral("Папка изменилась или диск отключён. Повторно выберите её на компьютере."));
    EXPECT_EQ(b->items().size(), 20) << "the page shown stays";
    EXPECT_TRUE(b->canGoNext());
    EXPECT_FALSE(b->canGoBack()) << "no earlier page was pushed for a turn that did not happen";
}

TEST_F(ResourceScreensTest, ThePanelListsConfirmedComputersAndTheGrantsCardOnlyOutsideTheConsole)
{
    Json windows = device("host-3", "host");
    windows["platform"] = "windows";
    Json revoked = device("host-4", "host");
    revoked["revoked"] = true;
    Json unnamed = device("host-5", "host");
    unnamed.erase("name");
    // Three entries must be left out: phone-1 is a phone, host-2 is made with false as its trust
    // argument and host-4 is revoked. The nameless host-5 stays under a general name, and only
    // host-3, with its platform set to windows, gets another icon.
    pairing.devices = {device("phone-1", "phone"), device("host-1", "host"), device("host-2", "host", false), windows,
                       revoked, unnamed};
    // The device list is refreshed before the panel is given the link, so its rows can be read at
    // once without waiting.
    runSync(LinkDevices::of(link.get())->refresh(), 10000);
    DeviceResourcesPanel panel;
    panel.setLink(link.get());
    QStringList rows;
    for (const QVariant &row : panel.rows())
        rows << row.toMap().value(QStringLiteral("id")).toString() + QLatin1Char(':')
                    + row.toMap().value(QStringLiteral("name")).toString() + QLatin1Char(':')
                    + row.toMap().value(QStringLiteral("icon")).toString();
    EXPECT_EQ(rows, (QStringList{QStringLiteral("host-1:Device host-1:computer"), QStringLiteral("host-3:Device host-3:windows"),
                                 QStringLiteral("host-5:Устройство:computer")}));
    EXPECT_FALSE(panel.showLocalSettings());
    DeviceResourcesPanel hostPanel;
    hostPanel.setLink(hostLink.get());
    EXPECT_TRUE(hostPanel.showLocalSettings());
}

