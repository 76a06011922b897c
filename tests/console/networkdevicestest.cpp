// The device network screens' state: device records as the screens show them, the lists
// of the panel, its dialogs' rules and details, and the page's runner against the stand-in
// relay.
#include "consolefixture.h"
#include "relay-standin/routesseam.h"
#include "console/devicedisplay.h"
#include "console/networkdevicespage.h"
#include "console/networkdevicespanel.h"
#include "relay/linkdevices.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimeZone>

using namespace tessary;
using namespace tessary::test;

namespace {

Json record(std::initializer_list<std::pair<const char *, Json>> members)
{
    Json map = Json::object();
    for (const auto &[key, value] : members)
        map[key] = value;
    return map;
}

} // namespace

TEST(DeviceDisplay, CodesPlatformsIconsAndLists)
{
    // Without a display identifier the code is made from the id: a leading "install" and the
    // hyphens are dropped, letters become capitals and twelve characters are kept. Here
    // "ab12cd34ef567890" ends after "ef56".
    EXPECT_EQ(deviceCode(record({{"id", "install-ab12-cd34-ef56-7890"}})), QStringLiteral("AB12CD34EF56"));
    // A display identifier wins over the id and is shown as it stands, leading zeros included.
    EXPECT_EQ(deviceCode(record({{"id", "install-ab12"}, {"display_id", "0042"}})), QStringLiteral("0042"));
    // "install" is dropped only at the start. Here it stays, and PHONEINSTALL1, thirteen
    // characters long, loses its last one.
    EXPECT_EQ(deviceCode(record({{"id", "phone-install-1"}})), QStringLiteral("PHONEINSTALL"));
    EXPECT_EQ(deviceCode(record({{"id", "abc"}})), QStringLiteral("ABC"));

    const std::pair<const char *, const char *> platforms[] = {{"android", "Android"}, {"linux", "Linux"},
                                                               {"windows", "Windows"}, {"macos", "macOS"},
                                                               {"ios", "iOS"},         {"beos", "Платформа не указана"}};
    for (const auto &[platform, name] : platforms)
        EXPECT_EQ(devicePlatform(record({{"platform", platform}})), QString::fromUtf8(name));
    // A missing platform reads the same as an unknown one such as "beos".
    EXPECT_EQ(devicePlatform(Json::object()), QStringLiteral("Платформа не указана"));

    // A known form decides the icon before the kind does. The next two lines show the fallbacks:
    // an unknown form leaves the choice to the kind, and with no kind either the general "device"
    // icon is used.
    EXPECT_EQ(deviceIcon(record({{"form", "tablet"}, {"kind", "host"}})), QStringLiteral("tablet"));
    EXPECT_EQ(deviceIcon(record({{"form", "watch"}, {"kind", "host"}})), QStringLiteral("computer"));
    EXPECT_EQ(deviceIcon(record({{"form", "watch"}})), QStringLiteral("device"));

    // The two flags are never both true, and a blocked device has neither, as it belongs to the
    // ban list. Blocked outweighs revoked; revoked without a blocked state means archived;
    // "signed_out" alone stays among the known devices.
    const struct
    {
        Json device;
        bool known;
        bool archived;
    } lists[] = {
        {record({{"access_state", "active"}}), true, false},
        {record({{"access_state", "blocked"}}), false, false},
        {record({{"access_state", "blocked"}, {"revoked", true}}), false, false},
        {record({{"access_state", "forgotten"}}), false, true},
        {record({{"revoked", true}}), false, true},
        {record({{"access_state", "signed_out"}}), true, false},
    };
    for (const auto &entry : lists) {
        EXPECT_EQ(isKnownDevice(entry.device), entry.known) << entry.device.dump();
        EXPECT_EQ(isArchivedDevice(entry.device), entry.archived) << entry.device.dump();
    }
}

TEST(DeviceDisplay, PresenceLines)
{
    // One moment is used both to build the records and as the function's "now", so the ages are
    // exact however long the test takes.
    const QDateTime now = QDateTime::currentDateTime();
    const double seconds = double(now.toMSecsSinceEpoch()) / 1000.0;
    // Sixty-one minutes, just past the stretch told in minutes, so the line changes to a date and
    // time in the local zone.
    const QDateTime longAgo = now.addSecs(-61 * 60);
    const QString dated = QStringLiteral("Было на связи ") + longAgo.toString(QStringLiteral("dd.MM.yyyy 'в' HH:mm"));
    // The access state is decided first, so a blocked or revoked device is not called online. Then
    // comes the online flag, with its milder wording for a recent contact, and last the time last
    // seen. Zero, a negative number, text or nothing there means an unknown time; 30 seconds
    // ahead, as with clocks that disagree, counts as just now, and so do 59 seconds ago.
    const struct
    {
        Json device;
        QString line;
    } cases[] = {
        {record({{"access_state", "blocked"}, {"online", true}}), QStringLiteral("Заблокировано")},
        {record({{"access_state", "forgotten"}}), QStringLiteral("Забыто")},
        {record({{"revoked", true}, {"online", true}}), QStringLiteral("Вход отключён")},
        {record({{"access_state", "signed_out"}}), QStringLiteral("Вход отключён")},
        {record({{"online", true}}), QStringLiteral("Онлайн")},
        {record({{"online", true}, {"presence_source", "recent_contact"}}), QStringLiteral("Недавно на связи")},
        {record({{"last_seen", 0}}), QStringLiteral("Не в сети · время неизвестно")},
        {record({{"last_seen", -5}}), QStringLiteral("Не в сети · время неизвестно")},
        {record({{"last_seen", "yesterday"}}), QStringLiteral("Не в сети · время неизвестно")},
        {Json::object(), QStringLiteral("Не в сети · время неизвестно")},
        {record({{"last_seen", seconds + 30}}), QStringLiteral("Было на связи только что")},
        {record({{"last_seen", seconds - 59}}), QStringLiteral("Было на связи только что")},
        {record({{"last_seen", seconds - 59 * 60}}), QStringLiteral("Было на связи 59 мин. назад")},
        {record({{"last_seen", seconds - 61 * 60}}), dated},
    };
    for (const auto &c : cases)
        EXPECT_EQ(devicePresence(c.device, now), c.line) << c.device.dump();
}

namespace {

// Holds one device for each case the lists tell apart, with phone-1 as the device the link itself
// belongs to.
class NetworkDevicesTest : public ConsoleFixture
{
protected:
    void SetUp() override
    {
        // This override replaces the base class's SetUp, so the base part has to be called by
        // hand, before anything inherited is used.
        ConsoleFixture::SetUp();
        Json self = device("phone-1", "phone");
        self["online"] = true;
        self["form"] = "phone";
        self["platform"] = "android";
        // The third argument leaves host-1 unconfirmed, which makes it the one device here that
        // can be approved.
        Json fresh = device("host-1", "host", false);
        fresh["online"] = true;
        fresh["presence_source"] = "recent_contact";
        Json blocked = device("host-2", "host");
        blocked["access_state"] = "blocked";
        Json forgotten = device("laptop-1", "laptop");
        forgotten["access_state"] = "forgotten";
        Json revoked = device("tablet-1", "phone");
        revoked["revoked"] = true;
        // Online on purpose: the tests check that a revoked device is shown as signed out even
        // while it is connected.
        revoked["online"] = true;
        // The order matters, as a later test removes devices by position: known ones at 0 and 1,
        // the blocked one at 2, archived ones at 3 and 4.
        pairing.devices = {self, fresh, blocked, forgotten, revoked};
        localrelay::RoutesSeam::nameNetwork(pairing, QStringLiteral("net-1"), QStringLiteral("Дом"));
        page.setLink(link.get());
        // Far longer than a test's steps should take, so that a timed refresh does not mix with
        // the requests being counted.
        page.setRefreshInterval(60000);
        devices.setLink(link.get());
        // The page carries out the panel's actions, so waiting on page.busy() also covers what was
        // started through the panel.
        devices.setRunner(&page);
    }

    // Returns with the first load finished, or fails after the time limit. The waiting has to keep
    // events running, as the answers arrive through them.
    void openAndWait()
    {
        page.open();
        ASSERT_TRUE(spinUntil([&] { return !page.busy(); }, 10000));
    }

    // Keeps the cards' order, so comparisons cover the order of a list as well as its members.
    static std::vector<QString> ids(const QVariantList &cards)
    {
        std::vector<QString> found;
        for (const QVariant &card : cards)
            found.push_back(card.toMap().value(QStringLiteral("id")).toString());
        return found;
    }

    // Declared before the panel, so it is destroyed after it: the panel holds a pointer to the
    // page as its runner.
    NetworkDevicesPage page;
    NetworkDevicesPanel devices;
    NetworkDevicesPanel *panel() { return &devices; }
};

} // namespace

TEST_F(NetworkDevicesTest, TheListsSplitDevicesByStateAndTheNetworkCardCountsKnownOnes)
{
    openAndWait();
    EXPECT_EQ(page.errorText(), QString());
    EXPECT_EQ(panel()->networkTitle(), QStringLiteral("Дом"));
    // Two of the five devices count, phone-1 and host-1; the blocked, forgotten and revoked ones
    // do not.
    EXPECT_EQ(panel()->networkSubtitle(), QStringLiteral("Аккаунт: anna\n2 устройств"));
    EXPECT_EQ(ids(panel()->knownCards()), (std::vector<QString>{QStringLiteral("phone-1"), QStringLiteral("host-1")}));
    EXPECT_EQ(ids(panel()->blockedCards()), std::vector<QString>{QStringLiteral("host-2")});
    EXPECT_EQ(ids(panel()->archivedCards()), (std::vector<QString>{QStringLiteral("laptop-1"), QStringLiteral("tablet-1")}));

    const QVariantMap self = panel()->knownCards()[0].toMap();
    EXPECT_EQ(self.value(QStringLiteral("title")).toString(), QStringLiteral("Device phone-1 · это устройство"));
    // The record names no usage, so the card falls back to "Личное".
    EXPECT_EQ(self.value(QStringLiteral("platform")).toString(), QStringLiteral("Android · Личное"));
    EXPECT_EQ(self.value(QStringLiteral("code")).toString(), QStringLiteral("№ PHONE1"));
    EXPECT_TRUE(self.value(QStringLiteral("online")).toBool());
    const QVariantMap recent = panel()->knownCards()[1].toMap();
    EXPECT_EQ(recent.value(QStringLiteral("presence")).toString(), QStringLiteral("Недавно на связи"));
    EXPECT_TRUE(recent.value(QStringLiteral("online")).toBool()) << "teal through a recent contact too";
    const QVariantMap revoked = panel()->archivedCards()[1].toMap();
    EXPECT_EQ(revoked.value(QStringLiteral("presence")).toString(), QStringLiteral("Вход отключён"));
    EXPECT_FALSE(revoked.value(QStringLiteral("online")).toBool()) << "online but revoked is grey";
    // Both archived devices share a list, but only the forgotten one can be brought back; a
    // revoked one cannot be restored from here.
    EXPECT_FALSE(revoked.value(QStringLiteral("restorable")).toBool());
    EXPECT_TRUE(panel()->archivedCards()[0].toMap().value(QStringLiteral("restorable")).toBool());

    // Takes out both archived devices and leaves phone-1, host-1 and host-2.
    pairing.devices.erase(3, pairing.devices.size());
    localrelay::RoutesSeam::nameNetwork(pairing, QStringLiteral("net-1"), QString());
    page.refresh();
    // Waits for the new list itself as well as for an idle page, so the checks below do not read
    // the earlier state.
    ASSERT_TRUE(spinUntil([&] { return !page.busy() && !panel()->hasArchived(); }, 10000));
    // An empty network name is replaced by the general title, while the account line stays as it
    // was.
    EXPECT_EQ(panel()->networkTitle(), QStringLiteral("Моя сеть"));
    EXPECT_EQ(panel()->networkSubtitle(), QStringLiteral("Аккаунт: anna\n2 устройств"));

    // A blocked device is no known one.
    pairing.devices.erase(0, 2);
    page.refresh();
    ASSERT_TRUE(spinUntil([&] { return !page.busy() && panel()->knownCards().isEmpty(); }, 10000));
    EXPECT_EQ(ids(panel()->blockedCards()), std::vector<QString>{QStringLiteral("host-2")});
    pairing.devices.clear();
    page.refresh();
    ASSERT_TRUE(spinUntil([&] { return !page.busy() && panel()->blockedCards().isEmpty(); }, 10000));
    // With no devices left the count is shown as 0 and the account is still named.
    EXPECT_EQ(panel()->networkSubtitle(), QStringLiteral("Аккаунт: anna\n0 устройств"));
}

TEST_F(NetworkDevicesTest, DetailsAndDialogsOfferWhatTheDeviceAndTheLinkAllow)
{
    openAndWait();
    const QVariantMap own = panel()->details(QStringLiteral("phone-1"));
    EXPECT_TRUE(own.value(QStringLiteral("showLocalButtons")).toBool());
    EXPECT_TRUE(own.value(QStringLiteral("accessRow")).toBool()) << "this computer's rights row opens its permissions page";
    EXPECT_FALSE(own.value(QStringLiteral("showActions")).toBool()) << "no lifecycle action for this device";
    EXPECT_EQ(own.value(QStringLiteral("account")).toString(), QStringLiteral("Аккаунт сети: anna"));
    EXPECT_EQ(own.value(QStringLiteral("network")).toString(), QStringLiteral("Сеть: Дом"));

    const QVariantMap blocked = panel()->details(QStringLiteral("host-2"));
    QStringList labels;
    for (const QVariant &button : blocked.value(QStringLiteral("lifecycleButtons")).toList())
        labels << button.toMap().value(QStringLiteral("label")).toString();
    // Unblocking is the only step offered for a blocked device; host-1 below gets three.
    EXPECT_EQ(labels, QStringList{QStringLiteral("Разблокировать")});
    const QVariantMap fresh = panel()->details(QStringLiteral("host-1"));
    EXPECT_TRUE(fresh.value(QStringLiteral("canApprove")).toBool());
    EXPECT_TRUE(fresh.value(QStringLiteral("accessRow")).toBool());
    EXPECT_EQ(fresh.value(QStringLiteral("trustLine")).toString(), QStringLiteral("Подключение к аккаунту ещё не подтверждено."));
    EXPECT_EQ(fresh.value(QStringLiteral("lifecycleButtons")).toList().size(), 3);

    EXPECT_EQ(panel()->approveDialog(QStringLiteral("host-1")).value(QStringLiteral("text")).toString(),
              QStringLiteral("Device host-1\nПлатформа не указана · № HOST1\n\nПодтверждается вход в ваш аккаунт. Доступ к "
                             "файлам и управлению задаётся отдельно на устройстве; защищённая привязка проверяет ключи."));
    // An empty map is how the panel says that there is no dialog to open. It does so for a blocked
    // device, for this device itself and, further down, for an action it does not know.
    EXPECT_TRUE(panel()->approveDialog(QStringLiteral("host-2")).isEmpty()) << "a blocked device is not confirmed";
    EXPECT_TRUE(panel()->approveDialog(QStringLiteral("phone-1")).isEmpty());
    // The settings dialog belongs to this device alone, so another device's identifier gives
    // nothing.
    EXPECT_TRUE(panel()->localSettingsDialog(QStringLiteral("host-1")).isEmpty());
    const QVariantMap settings = panel()->localSettingsDialog(QStringLiteral("phone-1"));
    EXPECT_EQ(settings.value(QStringLiteral("form")).toString(), QStringLiteral("phone"));
    // The record sets no usage; the dialog starts from the same default that the card shows.
    EXPECT_EQ(settings.value(QStringLiteral("usage")).toString(), QStringLiteral("personal"));
    EXPECT_EQ(panel()->lifecycleDialog(QStringLiteral("laptop-1"), QStringLiteral("restore")).value(QStringLiteral("title")).toString(),
              QStringLiteral("Восстановить устройство?"));
    EXPECT_TRUE(panel()->lifecycleDialog(QStringLiteral("laptop-1"), QStringLiteral("explode")).isEmpty());
    EXPECT_EQ(panel()->nameDialog().value(QStringLiteral("text")).toString(), QStringLiteral("Дом"));
    EXPECT_FALSE(NetworkDevicesPanel::canSaveName(QStringLiteral("   ")));

    // Copies the full identifier, not the short code HOST1 that the card displays.
    panel()->copyDeviceId(QStringLiteral("host-1"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("host-1"));

    // From here the link is signed in without trust. The devices stay loaded, yet the panel
    // withdraws actions, dialogs and name editing, so what it offers is worked out from the link
    // when asked.
    signIn(false);
    const QVariantMap untrusted = panel()->details(QStringLiteral("host-1"));
    EXPECT_FALSE(untrusted.value(QStringLiteral("showActions")).toBool());
    EXPECT_TRUE(untrusted.value(QStringLiteral("lifecycleButtons")).toList().isEmpty());
    EXPECT_TRUE(panel()->approveDialog(QStringLiteral("host-1")).isEmpty());
    EXPECT_FALSE(panel()->canEditName());
}

TEST_F(NetworkDevicesTest, ActionsGoToTheRelayThroughTheRunnerOneAtATime)
{
    openAndWait();
    // Taken after the first load, so that later refreshes can be counted from here.
    const int refreshes = count("GET", QStringLiteral("/api/devices"));
    const QString refusal = QStringLiteral("Переименовать сеть может только доверенное устройство сети");
    relay.override("POST", QStringLiteral("/api/network/profile"), StandinReply::error(403, refusal), 1);
    // Starts a request and leaves the runner busy until events are run, which is why the approval
    // on the next line comes too early.
    panel()->saveName(QStringLiteral("  Дача  "));
    panel()->approve(QStringLiteral("host-1"));   // dropped: the runner is busy
    ASSERT_TRUE(spinUntil([&] { return !page.busy(); }, 10000));
    EXPECT_EQ(count("POST", QStringLiteral("/api/network/profile")), 1);
    EXPECT_EQ(count("POST", QStringLiteral("/api/devices/host-1/approve")), 0) << "dropped while the name was saved";
    EXPECT_EQ(page.errorText(), refusal) << "the relay's refusal is shown";

    // The relay's own route renames the network.
    panel()->saveName(QStringLiteral("  Дача  "));
    ASSERT_TRUE(spinUntil([&] { return !page.busy(); }, 10000));
    EXPECT_EQ(page.errorText(), QString());
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/network/profile")).back().json(), Json::object({{"name", "Дача"}}));
    EXPECT_EQ(panel()->networkTitle(), QStringLiteral("Дача"));
    // Two saves but one more refresh: the refused save did not cause one, and the successful one
    // did.
    EXPECT_EQ(count("GET", QStringLiteral("/api/devices")), refreshes + 1) << "a change is followed by a refresh";

    panel()->approve(QStringLiteral("host-1"));
    ASSERT_TRUE(spinUntil([&] { return !page.busy(); }, 10000));
    EXPECT_EQ(count("POST", QStringLiteral("/api/devices/host-1/approve")), 1);
    panel()->lifecycle(QStringLiteral("host-2"), QStringLiteral("unblock"));
    ASSERT_TRUE(spinUntil([&] { return !page.busy(); }, 10000));
    // Fatal on purpose, since the next lines read the first element.
    ASSERT_EQ(pairing.lifecycles.size(), 1u);
    EXPECT_EQ(pairing.lifecycles[0]["_device"], "host-2");
    EXPECT_EQ(pairing.lifecycles[0]["action"], "unblock");

    panel()->saveLocalSettings(QStringLiteral(" Мой телефон "), QStringLiteral("tablet"), QStringLiteral("shared"));
    ASSERT_TRUE(spinUntil([&] { return !page.busy(); }, 10000));
    // Name, form and usage come from the call, with the name trimmed. The platform is "linux"
    // although this device's record says "android", so it is not taken from the record.
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/devices/phone-1/settings")).back().json(),
              Json::object({{"name", "Мой телефон"}, {"usage", "shared"}, {"form", "tablet"}, {"platform", "linux"}}));
    panel()->saveLocalSettings(QStringLiteral("  "), QStringLiteral("tablet"), QStringLiteral("shared"));
    // Read at once, without waiting: a blank name is turned away before any request starts, so the
    // runner never becomes busy.
    EXPECT_FALSE(page.busy()) << "a blank name saves nothing";
}

TEST_F(NetworkDevicesTest, ADeviceIdFromTheRelayIsCheckedBeforeItBecomesAPath)
{
    // Put into a path as it is, this identifier would climb out of the devices' part of the
    // address. The device is unconfirmed, so that approving it is on offer.
    Json evil = device("host-9/../../admin", "host", false);
    pairing.devices.push_back(evil);
    openAndWait();
    // The dialog is still offered, so the refusal expected below comes from the step that sends
    // the request and not from the panel hiding the device.
    ASSERT_FALSE(panel()->approveDialog(QStringLiteral("host-9/../../admin")).isEmpty());
    // Forgets the requests of the first load, so the loop at the end looks only at what the two
    // actions caused.
    relay.clearRequests();
    panel()->approve(QStringLiteral("host-9/../../admin"));
    ASSERT_TRUE(spinUntil([&] { return !page.busy(); }, 10000));
    EXPECT_EQ(page.errorText(), QStringLiteral("Некорректный идентификатор устройства"));
    // The second action takes the same check: both build their path from the identifier.
    panel()->lifecycle(QStringLiteral("host-9/../../admin"), QStringLiteral("forget"));
    ASSERT_TRUE(spinUntil([&] { return !page.busy(); }, 10000));
    EXPECT_EQ(page.errorText(), QStringLiteral("Некорректный идентификатор устройства"));
    // Reading the list again would be allowed; any other method would mean that a change had left
    // for the relay despite the message.
    for (const StandinRequest &request : relay.requests())
        EXPECT_EQ(request.method, "GET") << request.path.toStdString();
}
