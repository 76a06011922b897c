// The device resources panel, the folder browser and this computer's grants card, on real
// folders: the browser pages this computer's own granted folders (answered locally, as a
// request to this device is), the card works on the real store and the stand-in dialog.
#include "common/failurekinds.h"
#include "consolefixture.h"
#include "console/deviceresourcespanel.h"
#include "console/localresourcesettings.h"
#include "console/resourcebrowser.h"
#include "console/resourcemessage.h"
#include "relay/deviceresources.h"
#include "relay/linkdevices.h"
#include "relay/relayfailure.h"
#include "scopedenv.h"

#include <QFile>

using namespace tessary;
using namespace tessary::test;

namespace {

// The template keeps the failure's concrete type when it goes into the exception pointer. Taking
// it as a common base would slice it, and resourceMessage could no longer tell a PlatformFailure
// from a RelayTimeout.
template<typename T>
QString messageOf(const T &failure)
{
    return resourceMessage(std::make_exception_ptr(failure));
}

} // namespace

TEST(ResourceMessage, CodesBecomeSentencesInTableOrder)
{
    // The code is found inside a longer text, after the prefix, so the whole message need not
    // equal the code.
    EXPECT_EQ(messageOf(FormatFailure(QStringLiteral("Устройство отказало: local_root_not_granted"))),
              QStringLiteral("Папка не открыта для сети. Разрешите её на самом компьютере."));
    // The same code carried by a RelayFailure is not looked up: the failure's type matters as well
    // as its text, and this one ends in the general sentence.
    EXPECT_EQ(messageOf(RelayFailure(500, QStringLiteral("local_root_not_granted"))),
              QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством."));
    // An empty platform failure gets the general OS sentence, while one with text, as in the next
    // case, is shown word for word.
    EXPECT_EQ(messageOf(PlatformFailure(QString())), QStringLiteral("ОС не выполнила запрос. Проверьте разрешения приложения."));
    EXPECT_EQ(messageOf(PlatformFailure(QStringLiteral("Откройте настройки звука своей системы и проверьте подключение микрофона."))),
              QStringLiteral("Откройте настройки звука своей системы и проверьте подключение микрофона."));
    // With the second argument true the text "x" is dropped for the sentence about updating, so
    // the flag outranks the text.
    EXPECT_EQ(messageOf(PlatformFailure(QStringLiteral("x"), true)),
              QStringLiteral("Обновите приложение на этом устройстве: действие не поддерживается этой сборкой."));
    EXPECT_EQ(messageOf(RelayTimeout(QStringLiteral("Сервер не ответил вовремя"))),
              QStringLiteral("Устройство не подтвердило действие вовремя. Проверьте состояние перед повтором."));
    // A FormatFailure without a known code passes through unchanged, which lets readable messages
    // reach the person as they are.
    EXPECT_EQ(messageOf(FormatFailure(QStringLiteral("Устройство не в сети"))), QStringLiteral("Устройство не в сети"));
    // root_changed comes first in the text, yet the sentence for peer_not_enrolled is expected:
    // position in the message must not decide. Reordering the table can change this result.
    EXPECT_EQ(messageOf(FormatFailure(QStringLiteral("root_changed then peer_not_enrolled"))),
              QStringLiteral("Устройства ещё не связаны защищённым кодом. Выполните первую привязку на принимающем компьютере."))
        << "the code that stands first in the table wins";
    EXPECT_EQ(messageOf(FormatFailure(QStringLiteral("Защищённая привязка: desktop_peer_denied"))),
              QStringLiteral("Доступ к этому устройству не подтверждён или отозван."));
}

namespace {

// This computer as a host of the account, with a granted folder of 25 files and a folder.
class ResourceScreensTest : public ConsoleFixture
{
protected:
    void SetUp() override
    {
        // The base goes first because the link below is built from its controller and relay, and
        // the session from its auth.
        ConsoleFixture::SetUp();
        hostLink = std::make_unique<NetworkLink>(controller.get(), relay.base(), false);
        // The session's device id is host-1, the same id browser() asks for. That match is what
        // makes the request one to this device.
        hostLink->setSession(auth.issueSession(QStringLiteral("host-1")), QStringLiteral("host-1"), QStringLiteral("net-1"),
                             QStringLiteral("anna"), true);
        granted = temp.path() + QStringLiteral("/Документы");
        // One call makes both levels: archive holds nothing but 2024, and 2024 stays empty for the
        // empty-folder check.
        QDir().mkpath(granted + QStringLiteral("/archive/2024"));
        // Two-digit padding makes name order equal number order, note-00 to note-24. With archive
        // the folder has 26 entries, one more than a page of 20 by six, and each file is 3 bytes
        // long.
        for (int index = 0; index < 25; ++index)
            temp.write(QStringLiteral("Документы/note-%1.txt").arg(index, 2, 10, QLatin1Char('0')), "abc");
        store().addRoot(granted);
    }

    // Built anew on every call, so a test that saves through one store and reads through another
    // sees what was really stored, not what an object remembers.
    LocalResourceStore store() const { return DeviceResources(hostLink.get()).local(); }

    // Returns straight after open(), when the first listing may still be on its way; call settle()
    // before reading items or titles.
    std::unique_ptr<ResourceBrowser> browser()
    {
        auto made = std::make_unique<ResourceBrowser>(hostLink.get(), QStringLiteral("host-1"), QString());
        made->open();
        return made;
    }
    // A fatal assertion leaves only this function. On a timeout the test is marked failed, but its
    // caller carries on with the next line.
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

    b->openItem(0);
    settle(*b);
    EXPECT_EQ(b->title(), QStringLiteral("Документы/"));
    // 26 entries in pages of 20: the first page is archive and note-00 to note-18, so the next one
    // starts at note-19 and holds the last six.
    ASSERT_EQ(b->items().size(), 20);
    EXPECT_EQ(b->items()[0].toMap().value(QStringLiteral("subtitle")).toString(), QStringLiteral("Папка"));
    EXPECT_EQ(b->items()[1].toMap().value(QStringLiteral("subtitle")).toString(), QStringLiteral("3 байт"));
    EXPECT_TRUE(b->canGoNext());
    EXPECT_FALSE(b->canGoBack());

    b->next();
    settle(*b);
    EXPECT_EQ(names(*b), (QStringList{QStringLiteral("note-19.txt"), QStringLiteral("note-20.txt"), QStringLiteral("note-21.txt"),
                                      QStringLiteral("note-22.txt"), QStringLiteral("note-23.txt"), QStringLiteral("note-24.txt")}));
    EXPECT_FALSE(b->canGoNext());
    EXPECT_TRUE(b->canGoBack());
    b->back();
    settle(*b);
    EXPECT_EQ(b->items().size(), 20);
    EXPECT_EQ(names(*b).first(), QStringLiteral("archive"));
    EXPECT_FALSE(b->canGoBack());

    b->openItem(0);
    settle(*b);
    EXPECT_EQ(b->title(), QStringLiteral("Документы/archive"));
    EXPECT_EQ(names(*b), QStringList{QStringLiteral("2024")});
    b->openItem(0);
    settle(*b);
    EXPECT_TRUE(b->showEmpty()) << "an empty folder says so";
    // Two steps up from Документы/archive/2024 pass archive and stop at the granted folder itself.
    // The third, below, leaves it for the list of granted folders.
    b->up();
    settle(*b);
    b->up();
    settle(*b);
    EXPECT_EQ(b->title(), QStringLiteral("Документы/"));
    b->up();
    settle(*b);
    EXPECT_EQ(b->title(), QStringLiteral("Разрешённые папки"));
    // The granted folder had a next page; its cursor must not survive into the list of granted
    // folders.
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
    // The page already loaded still lists archive as a folder. Swapping it on disk for a link to
    // the moved folder makes the open fail only when the folder is asked for.
    ASSERT_TRUE(QFile::rename(granted + QStringLiteral("/archive"), temp.path() + QStringLiteral("/moved")));
    ASSERT_TRUE(QFile::link(temp.path() + QStringLiteral("/moved"), granted + QStringLiteral("/archive")));
    b->openItem(0);
    settle(*b);
    EXPECT_EQ(b->title(), QStringLiteral("Документы/archive")) << "the header names the folder that failed";
    EXPECT_EQ(b->errorText(), QStringLiteral("Переход по ссылкам запрещён. Откройте для сети исходную папку."));
    EXPECT_TRUE(b->items().isEmpty()) << "the items of the folder left are gone with it";
    EXPECT_FALSE(b->canGoNext()) << "and so is its cursor";
    EXPECT_FALSE(b->showEmpty());

    // Removing the link leaves its target alone, so the real folder can be moved back with 2024
    // still in it.
    QFile::remove(granted + QStringLiteral("/archive"));
    ASSERT_TRUE(QFile::rename(temp.path() + QStringLiteral("/moved"), granted + QStringLiteral("/archive")));
    // Refresh repeats the request for the folder named in the header, the one that failed, not for
    // the last folder that was shown.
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
    // Set only after the first page has loaded, so just the page turn fails. The co_return after
    // the throw is never reached but makes the lambda a coroutine; without it the exception would
    // leave the call itself instead of arriving through the awaited task.
    b->setRequest([&calls](QString, QString, Json) -> QCoro::Task<Json> {
        ++calls;
        throw FormatFailure(QStringLiteral("Устройство отказало: root_changed"));
        co_return Json();
    });
    b->next();
    settle(*b);
    // One call for one turn: a failed page is not asked for again on its own.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(b->errorText(), QStringLiteral("Папка изменилась или диск отключён. Повторно выберите её на компьютере."));
    EXPECT_EQ(b->items().size(), 20) << "the page shown stays";
    EXPECT_TRUE(b->canGoNext());
    EXPECT_FALSE(b->canGoBack()) << "no earlier page was pushed for a turn that did not happen";
}

TEST_F(ResourceScreensTest, ThePanelListsConfirmedComputersAndTheGrantsCardOnlyOutsideTheConsole)
{
    // The list mixes what must be left out with what must stay: a phone, an unconfirmed host-2 and
    // a revoked host-4 go, while host-5 lacks a name and needs the fallback one.
    Json windows = device("host-3", "host");
    windows["platform"] = "windows";
    Json revoked = device("host-4", "host");
    revoked["revoked"] = true;
    Json unnamed = device("host-5", "host");
    unnamed.erase("name");
    pairing.devices = {device("phone-1", "phone"), device("host-1", "host"), device("host-2", "host", false), windows,
                       revoked, unnamed};
    // The panel reads the device list kept for its link, so that list has to be filled before
    // rows() is looked at.
    runSync(LinkDevices::of(link.get())->refresh(), 10000);
    DeviceResourcesPanel panel;
    panel.setLink(link.get());
    QStringList rows;
    // Joining id, name and icon lets one comparison check which devices are listed, their order
    // and all three fields.
    for (const QVariant &row : panel.rows())
        rows << row.toMap().value(QStringLiteral("id")).toString() + QLatin1Char(':')
                    + row.toMap().value(QStringLiteral("name")).toString() + QLatin1Char(':')
                    + row.toMap().value(QStringLiteral("icon")).toString();
    EXPECT_EQ(rows, (QStringList{QStringLiteral("host-1:Device host-1:computer"), QStringLiteral("host-3:Device host-3:windows"),
                                 QStringLiteral("host-5:Устройство:computer")}));
    EXPECT_FALSE(panel.showLocalSettings());
    EXPECT_EQ(panel.localSettings(), nullptr);
    DeviceResourcesPanel hostPanel;
    hostPanel.setLink(hostLink.get());
    EXPECT_TRUE(hostPanel.showLocalSettings());
    EXPECT_NE(hostPanel.localSettings(), nullptr);
}

namespace {

class GrantsCardTest : public ResourceScreensTest
{
protected:
    void SetUp() override
    {
        ResourceScreensTest::SetUp();
        card = std::make_unique<LocalResourceSettings>();
        card->setLink(hostLink.get());
        card->setDialogProgram(QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins/zenity"));
    }
    void openCard()
    {
        card->open();
        // Waits for either outcome, since the damaged-file test opens a card that never becomes
        // ready and reports an error instead.
        ASSERT_TRUE(spinUntil([&] { return card->ready() || !card->errorText().isEmpty(); }, 5000));
    }
    void finish(const std::function<void()> &change)
    {
        bool ended = false;
        QObject::connect(card.get(), &LocalResourceSettings::changeEnded, card.get(), [&] { ended = true; });
        change();
        ASSERT_TRUE(spinUntil([&] { return ended; }, 10000));
    }
    QStringList paths() const
    {
        QStringList found;
        for (const QVariant &row : card->roots())
            found << row.toMap().value(QStringLiteral("path")).toString();
        return found;
    }

    // A member of the derived class, so it is destroyed before hostLink in the base, whose raw
    // pointer it was given.
    std::unique_ptr<LocalResourceSettings> card;
};

} // namespace

TEST_F(GrantsCardTest, GrantingThroughTheDialogAndSwitchingVoiceSaveTheWholeSettings)
{
    Json settings = store().settings();
    // A key the card knows nothing about: it survives only if each save writes back the whole
    // object, not just the roots and the voice switch.
    settings["kept"] = "by a newer version";
    store().save(settings);
    openCard();
    EXPECT_FALSE(card->voiceMessages());
    EXPECT_EQ(paths(), QStringList{granted});

    const QString second = temp.path() + QStringLiteral("/Фото");
    QDir().mkpath(second);
    const QString log = temp.file(QStringLiteral("dialog.log"));
    {
        // The spaces and the newline around the path are deliberate; the granted path must come
        // out without them. Both variables last only to the end of this block.
        ScopedEnv output("DESKTOP_STANDIN_OUTPUT", (QStringLiteral("  ") + second + QStringLiteral("\n")).toUtf8());
        ScopedEnv logged("DESKTOP_STANDIN_LOG", log.toUtf8());
        finish([&] { card->grantFolder(); });
    }
    EXPECT_EQ(card->errorText(), QString());
    EXPECT_EQ(paths(), (QStringList{granted, second}));
    // The log separates its fields with NUL bytes. The first field is skipped and the next three
    // are compared, so the title counts as one argument in spite of its spaces.
    EXPECT_EQ(temp.read(QStringLiteral("dialog.log")).split('\0').mid(1, 3),
              (QList<QByteArray>{"--file-selection", "--directory", "--title=Разрешить просмотр папки в VELMIRAN"}));

    finish([&] { card->setVoiceMessages(true); });
    EXPECT_TRUE(card->voiceMessages());
    // Off and on again, so that switching is saved in both directions and the last choice is the
    // one found in the store.
    finish([&] { card->setVoiceMessages(false); });
    finish([&] { card->setVoiceMessages(true); });
    const Json stored = store().settings();
    EXPECT_EQ(stored["voice_messages"], true);
    EXPECT_EQ(stored["roots"].size(), 2u) << "every granted folder kept";
    EXPECT_EQ(stored["kept"], "by a newer version");

    // closeRoot takes a row index, not a path: row 0 is the folder granted in SetUp, which leaves
    // the second.
    finish([&] { card->closeRoot(0); });
    EXPECT_EQ(paths(), QStringList{second});
}

TEST_F(GrantsCardTest, CancelledOrRefusedChoicesChangeNothing)
{
    openCard();
    {
        ScopedEnv output("DESKTOP_STANDIN_OUTPUT", granted.toUtf8());
        ScopedEnv cancelled("DESKTOP_STANDIN_EXIT", "1");
        // Exit status 1 counts as the person's cancel, not as a failure. The change must still
        // announce its end, or finish() would time out.
        finish([&] { card->grantFolder(); });
    }
    EXPECT_EQ(card->errorText(), QString());
    EXPECT_EQ(paths(), QStringList{granted});
    {
        ScopedEnv output("DESKTOP_STANDIN_OUTPUT", "/etc");
        finish([&] { card->grantFolder(); });
    }
    EXPECT_EQ(card->errorText(), QStringLiteral("Выберите отдельную папку документов"));
    EXPECT_EQ(paths(), QStringList{granted});
    {
        ScopedEnv output("DESKTOP_STANDIN_OUTPUT", granted.toUtf8());
        finish([&] { card->grantFolder(); });
    }
    // Choosing a folder granted already is no error, and the message left by the refused /etc is
    // cleared too.
    EXPECT_EQ(card->errorText(), QString());
    EXPECT_EQ(paths(), QStringList{granted}) << "a folder granted already is not added twice";

    // Nothing was created at this path, so the dialog cannot start. Unlike a cancel, that is
    // reported, with the general sentence.
    card->setDialogProgram(temp.file(QStringLiteral("no-such-dialog")));
    finish([&] { card->grantFolder(); });
    EXPECT_EQ(card->errorText(), QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством."));
}

TEST_F(GrantsCardTest, AfterAFailedReadNoChangeCanOverwriteTheStoredGrants)
{
    const QString config = store().config();
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray good = file.readAll();
    file.close();
    ASSERT_TRUE(QFile::remove(config));
    {
        // The inner block closes the file, which flushes the cut-off JSON to disk before the card
        // reads it.
        QFile damaged(config);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write("{\"roots\": [");
    }
    openCard();
    EXPECT_FALSE(card->ready());
    EXPECT_TRUE(card->errorText().contains(config)) << card->errorText().toStdString();
    EXPECT_FALSE(card->canChange());
    // Called directly, not through finish(), because a refused change need not announce an end.
    // The short spin afterwards gives a wrongly started save time to show itself in the file.
    card->setVoiceMessages(true);
    card->closeRoot(0);
    card->grantFolder();
    spin(100);
    EXPECT_FALSE(card->busy());
    QFile readBack(config);
    ASSERT_TRUE(readBack.open(QIODevice::ReadOnly));
    EXPECT_EQ(readBack.readAll(), "{\"roots\": [") << "the damaged file is left for the person to repair";

    QFile::remove(config);
    {
        QFile repaired(config);
        ASSERT_TRUE(repaired.open(QIODevice::WriteOnly));
        repaired.write(good);
    }
    // The same card recovers by reading again: once the good bytes are back it becomes ready,
    // drops its error and lists the original folder.
    runSync(card->refresh(), 5000);
    EXPECT_TRUE(card->ready());
    EXPECT_EQ(card->errorText(), QString());
    EXPECT_EQ(paths(), QStringList{granted});
}
