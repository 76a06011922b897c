#include "relaytestfixture.h"

#include "relay/fileexchangepage.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// Stands in for a file dialog. The path is taken by value, so the coroutine frame owns its copy
// however long the task runs.
QCoro::Task<std::optional<QVariantMap>> chosenFile(QString path)
{
    QVariantMap chosen;
    chosen[QStringLiteral("path")] = path;
    // Section -1 is the part after the last slash: "/tmp/x/photo.jpg" gives "photo.jpg".
    chosen[QStringLiteral("name")] = path.section(QLatin1Char('/'), -1);
    co_return chosen;
}

// An empty optional is how a chooser reports that the user backed out; the page answers it with
// its own message and not as a failure.
QCoro::Task<std::optional<QVariantMap>> cancelled()
{
    co_return std::nullopt;
}

} // namespace

class FileExchangePageTest : public RelayFixture
{
protected:
    void SetUp() override { startRelay(false); }

    // A console page over the host "host-1".
    std::unique_ptr<FileExchangePage> consolePage()
    {
        // The page gets a bare pointer to this link, so the fixture's member has to outlive it. A
        // second call in one test would destroy the link under the first page.
        link = std::make_unique<NetworkLink>(controller.get(), relay.base(), true);
        link->setSession(QStringLiteral("token-of-this-session-0123456789"), QStringLiteral("phone-1"),
                         QStringLiteral("net-1"), QStringLiteral("anna"), true);
        return std::make_unique<FileExchangePage>(link.get(), QStringLiteral("host-1"), true);
    }
    bool settled(FileExchangePage &page)
    {
        // Both flags must be down in the same check, since an action may be followed by a refresh
        // of the list. False means the wait ran out.
        return spinUntil([&] { return !page.busy() && !page.refreshing(); }, 10000);
    }
};

TEST_F(FileExchangePageTest, ListsTheHostsTransfersWithoutTaskFiles)
{
    relay.addTransfer(QStringLiteral("Фото-задание-0123456789abcdef0123456789abcdef.json"), "{}",
                      Json::object({{"host_id", "host-1"}}));
    auto page = consolePage();
    page->open();
    ASSERT_TRUE(settled(*page));
    EXPECT_FALSE(page->listEmpty());   // the hidden item still counts
    EXPECT_TRUE(page->cards().isEmpty());

    relay.addTransfer(QStringLiteral("отчёт.pdf"), QByteArray(2048, 'x'),
                      Json::object({{"host_id", "host-1"}, {"direction", "to_phone"}, {"state", "delivered"}}));
    // Of the three transfers now on the relay one card is expected: the task file is hidden and
    // this one belongs to another host.
    relay.addTransfer(QStringLiteral("other.txt"), "x", Json::object({{"host_id", "host-2"}}));
    page->refresh();
    ASSERT_TRUE(settled(*page));
    const QVariantList cards = page->cards();
    ASSERT_EQ(cards.size(), 1);
    const QVariantMap card = cards[0].toMap();
    EXPECT_EQ(card[QStringLiteral("name")], QStringLiteral("отчёт.pdf"));
    // 2048 / 1024 = 2.0, and "to_phone" supplies the second half of the line.
    EXPECT_EQ(card[QStringLiteral("sizeLine")], QStringLiteral("2.0 КиБ · На телефон"));
    EXPECT_EQ(card[QStringLiteral("stateText")], QStringLiteral("Получатель подтвердил сохранение"));
    EXPECT_TRUE(card[QStringLiteral("canSave")].toBool());
    EXPECT_TRUE(card[QStringLiteral("canOpenFolder")].toBool());
    EXPECT_EQ(page->sendLabel(), QStringLiteral("Отправить на ПК"));
    const auto asked = relay.requestsTo("GET", QStringLiteral("/api/transfers"));
    EXPECT_EQ(asked.back().query.queryItemValue(QStringLiteral("host_id")), QStringLiteral("host-1"));
}

// The relay's list is read by the screen as it is drawn: an entry that is no transfer, or a
// transfer whose fields are of the wrong kind, is passed over or shown plainly, never a
// fault of the window.
TEST_F(FileExchangePageTest, EntriesOfTheWrongShapeAreDrawnWithoutFault)
{
    relay.override("GET", QStringLiteral("/api/transfers"), StandinReply::json(Json::parse(R"([
        1, "x", null, [], true,
        {"id":"t-1","name":"отчёт.pdf","direction":"to_phone","size":"большой","state":7},
        {"id":"t-2","name":"план.txt","direction":"to_host","size":2048,"state":"delivered"}])")));
    auto page = consolePage();
    page->open();
    ASSERT_TRUE(settled(*page));
    const QVariantList cards = page->cards();
    ASSERT_EQ(cards.size(), 2);
    // A size given as text is drawn as 0, and a numeric state does not make the file savable
    // although its direction is to_phone.
    EXPECT_EQ(cards[0].toMap()[QStringLiteral("sizeLine")], QStringLiteral("0 Б · На телефон"));
    EXPECT_FALSE(cards[0].toMap()[QStringLiteral("canSave")].toBool());
    EXPECT_EQ(cards[1].toMap()[QStringLiteral("sizeLine")], QStringLiteral("2.0 КиБ · На компьютер"));
    EXPECT_FALSE(page->listEmpty());
}

TEST_F(FileExchangePageTest, UntrustedDeviceAsksNothing)
{
    auto page = consolePage();
    // Everything but the last flag is repeated unchanged, so the flag alone accounts for the
    // silence that follows.
    link->setSession(link->token(), link->deviceId(), link->networkId(), link->username(), false);
    page->open();
    // An absent request cannot be waited for, so the loop runs a little to let a wrong one show
    // up.
    spin(50);
    EXPECT_TRUE(relay.requests().empty());
    EXPECT_FALSE(page->canSend());
}

TEST_F(FileExchangePageTest, SendReportsAndRefreshes)
{
    auto page = consolePage();
    page->open();
    ASSERT_TRUE(settled(*page));
    temp.write(QStringLiteral("photo.jpg"), QByteArray(5000, 'p'));
    // The lambda only passes its captured path on to chosenFile, which copies it. If the lambda
    // were itself a coroutine, its capture could be gone by the time the body resumed.
    page->setChooser([path = temp.file(QStringLiteral("photo.jpg"))] { return chosenFile(path); });
    page->sendFile();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(page->message(), QStringLiteral("Файл отправлен. Компьютер сохранит его в папку полученных файлов."));
    // 5000 / 1024 = 4.88, shown as 4.9 on both sides once all bytes are sent.
    EXPECT_EQ(page->progressText(), QStringLiteral("4.9 КиБ из 4.9 КиБ"));
    ASSERT_EQ(page->cards().size(), 1);
    EXPECT_EQ(page->cards()[0].toMap()[QStringLiteral("sizeLine")], QStringLiteral("4.9 КиБ · На компьютер"));

    page->setChooser(&cancelled);
    page->sendFile();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(page->message(), QStringLiteral("Выбор отменён"));
}

TEST_F(FileExchangePageTest, SaveOpenAndDeleteAnItem)
{
    const Json item = relay.addTransfer(QStringLiteral("a.txt"), "abc",
                                        Json::object({{"host_id", "host-1"}, {"direction", "to_phone"}}));
    const QString id = QString::fromStdString(item["id"].get<std::string>());
    auto page = consolePage();
    page->open();
    ASSERT_TRUE(settled(*page));
    // Nothing has been saved yet, so there is no local folder to open.
    page->openFolder(id);
    EXPECT_TRUE(spinUntil([&] { return page->message() == QStringLiteral("Локальная папка не найдена"); }, 2000));

    page->saveItem(id);
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(page->message(), QStringLiteral("Файл сохранён"));
    // The card already shows the confirmed state, so the list was renewed after the save without a
    // call to refresh() here.
    EXPECT_EQ(page->cards()[0].toMap()[QStringLiteral("stateText")], QStringLiteral("Получатель подтвердил сохранение"));

    page->deleteItem(id);
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(page->message(), QStringLiteral("Передача удалена с сервера. Сохранённые копии остаются на устройствах."));
    EXPECT_TRUE(page->listEmpty());
}

TEST_F(FileExchangePageTest, RefreshFailureKeepsTheLastList)
{
    relay.addTransfer(QStringLiteral("a.txt"), "abc", Json::object({{"host_id", "host-1"}}));
    auto page = consolePage();
    page->open();
    ASSERT_TRUE(settled(*page));
    relay.override("GET", QStringLiteral("/api/transfers"), StandinReply::error(403, QStringLiteral("Нет доступа")), 1);
    page->refresh();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(page->message(), QStringLiteral("Нет доступа"));
    // The failure only sets the message; the card from the earlier successful refresh stays.
    EXPECT_EQ(page->cards().size(), 1);
}

TEST_F(FileExchangePageTest, AnotherHostEmptiesTheListAtOnce)
{
    relay.addTransfer(QStringLiteral("a.txt"), "abc", Json::object({{"host_id", "host-1"}}));
    auto page = consolePage();
    page->open();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(page->cards().size(), 1);
    page->setHostId(QStringLiteral("host-2"));
    // Checked before the event loop turns again: the old host's files must go within setHostId()
    // itself, not when the new reply comes.
    EXPECT_TRUE(page->listEmpty());
    ASSERT_TRUE(settled(*page));
    EXPECT_TRUE(page->listEmpty());
    EXPECT_EQ(relay.requestsTo("GET", QStringLiteral("/api/transfers")).back().query.queryItemValue(QStringLiteral("host_id")),
              QStringLiteral("host-2"));
}

TEST_F(FileExchangePageTest, HostChangedWhileItsListIsOnTheWayAsksForTheNewOneAtOnce)
{
    relay.addTransfer(QStringLiteral("a.txt"), "abc", Json::object({{"host_id", "host-1"}}));
    relay.addTransfer(QStringLiteral("b.txt"), "abc", Json::object({{"host_id", "host-2"}}));
    auto page = consolePage();
    // The interval is far longer than the wait below, so a periodic refresh cannot be what brings
    // the new host's list.
    page->setRefreshInterval(60000);
    page->open();
    // The first request must still be on its way here, or the change of host would not overlap it.
    ASSERT_TRUE(page->refreshing());
    page->setHostId(QStringLiteral("host-2"));
    ASSERT_TRUE(spinUntil([&] { return page->cards().size() == 1; }, 5000));
    // One card could also come from the late reply for host-1; the name tells the two apart.
    EXPECT_EQ(page->cards()[0].toMap()[QStringLiteral("name")], QStringLiteral("b.txt"));
}
