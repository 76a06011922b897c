// "Моя сеть" as a person meets it: the device page on a console link against the stand-in
// relay, found and operated through the accessibility tree with real clicks and keys, its
// dialogs and details sheet checked by what they say and by what reached the relay, and
// photographed into the build folder's "tests/console/screens".
#include "devicescreens.h"

#include <QDateTime>

using namespace tessary::test;

namespace {

// Each step finds an element by role and name, clicks it or sends keys, waits for a dialog or card
// to appear or go, then compares the lines the page has logged about its requests to the relay.
// The fixture opens one wide page per test, and act() strings together the usual path of card,
// action, dialog and answer. The last two tests open pages of their own, because they need a
// narrow, a dark or a low window. Waiting for one state to end before the next click is what keeps
// the steps from landing on the wrong surface.
constexpr QSize kPage{900, 1500};

// The title must be the one shown on the card: this device's own card carries the suffix " · это
// устройство", so its bare name is not the title.
ScreenQuery card(const QString &title)
{
    return ScreenQuery::of("list item", title);
}

// Serves both as a query and as the scope of .in(). The scope matters because names repeat:
// "Название сети" is a button on the page and also the title of the dialog it opens.
ScreenQuery dialog(const QString &title)
{
    return ScreenQuery::of("dialog", title);
}

// Formats in local time, so the expectation holds in whatever time zone the test runs, as long as
// the page uses the same one. The quoted 'в' is literal text. For 1714000000 the result is
// "24.04.2024 в 23:06" in UTC.
QString dated(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("dd.MM.yyyy 'в' HH:mm"));
}

// GoogleTest builds a new fixture object for every test, so each test begins with its own page and
// may change names and devices without regard to the others.
class NetworkDevicesScreen : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to search a
    // page that did not open.
    void SetUp() override { ASSERT_TRUE(page.frame) << "the page did not open"; }

    // Opens the device's details and presses one of its actions, then answers its dialog.
    void act(const QString &device, const QString &action, const QString &dialogTitle, const QString &answer,
             const QString &photograph = {})
    {
        // A failed ASSERT in this helper returns from act() alone; the calling test continues with
        // its next line.
        ASSERT_TRUE(page.clickRevealed(card(device)));
        ASSERT_TRUE(screen().click(button(action)));
        ASSERT_TRUE(screen().find(dialog(dialogTitle)));
        if (!photograph.isEmpty()) {
            EXPECT_FALSE(page.photograph(photograph).isNull());
        }
        // The answer is looked up inside the dialog, since the sheet and the cards behind it have
        // buttons too.
        ASSERT_TRUE(screen().click(button(answer).in(dialog(dialogTitle))));
        // Returns only once the dialog is gone, so the caller's next click meets the page itself.
        ASSERT_TRUE(screen().gone(dialog(dialogTitle)));
    }
    // The line holds the method, the path and, if the caller gives it, the JSON body. Approving is
    // checked by path alone; the other changes also pin the body's text, members in the order
    // logged.
    bool posted(const QString &line, int times = 1) { return page.waitForLines("relay POST " + line, times); }
    AccessibleScreen &screen() { return page.screen; }

    DeviceScreens page{"network", kPage};
};

} // namespace

TEST_F(NetworkDevicesScreen, DevicesOfEveryPresenceStandInTheirLists)
{
    // Ends every description in the table. The code after it can come from the identifier:
    // "watch-1" without its hyphen and in capitals is WATCH1.
    const QString code = QStringLiteral(" · № ");
    const struct
    {
        QString title;
        // Compared as a whole: presence, platform, usage and code, in that order. A change to any
        // of these parts or to their separators shows up here.
        QString description;
    } known[] = {
        {"Пульт на ноутбуке · это устройство", "Онлайн · Linux · Личное" + code + "PULT1"},
        {"Рабочий компьютер", "Онлайн · Linux · Личное" + code + "0042"},
        {"Телефон Анны", "Недавно на связи · Android · Совместное" + code + "AB12CD34EF56"},
        {"Планшет на кухне", "Было на связи " + dated(1714000000) + " · iOS · Личное" + code + "TABLET1"},
        {"Новое устройство", "Не в сети · время неизвестно · Платформа не указана · Личное" + code + "WATCH1"},
        {"Старый ноутбук", "Вход отключён · macOS · Личное" + code + "LAPTOP3"},
    };
    // EXPECT rather than ASSERT, so one run reports every card that differs, each by its title.
    for (const auto &device : known) {
        const ScreenNode node = screen().find(card(device.title));
        EXPECT_EQ(node.description, device.description) << device.title.toStdString();
    }
    // The age is counted up to the moment the card is read, so a slow start can turn five minutes
    // into six; the pattern takes both. It is tied only to the beginning of the description and
    // leaves the usage and code open.
    EXPECT_TRUE(screen().find(card("Ноутбук дома")).description.contains(QRegularExpression("^Было на связи [56] мин\\. назад · Windows")));
    EXPECT_TRUE(screen().find(ScreenQuery::of("label", "Дом и работа")));
    // Seven is the six devices of the table plus "Ноутбук дома". Blocked and forgotten devices,
    // and the revoked one kept among them, are not counted.
    EXPECT_TRUE(screen().find(ScreenQuery::of("label", "Аккаунт: anna\n7 устройств")));
    // Blocked and forgotten devices wait in their closed sections.
    for (const QString &hidden : QStringList{"Чужой компьютер", "Старый телефон", "Планшет сына"})
        EXPECT_FALSE(screen().look(card(hidden))) << hidden.toStdString();
    EXPECT_FALSE(page.photograph("my-network").isNull());

    ASSERT_TRUE(screen().click(button("Бан-лист")));
    EXPECT_EQ(screen().find(card("Чужой компьютер")).description, "Заблокировано · Linux · Личное" + code + "HOST9");
    // Each blocked card has a button of the same name, so the device's title in the button's
    // description tells them apart.
    EXPECT_TRUE(screen().find(button("Разблокировать").described("Чужой компьютер")));
    ASSERT_TRUE(page.clickRevealed(button("Забытые устройства")));
    EXPECT_TRUE(page.reveal(card("Старый телефон")).description.startsWith("Забыто · "));
    EXPECT_TRUE(page.reveal(button("Восстановить").described("Старый телефон")));
    EXPECT_TRUE(page.reveal(card("Планшет сына")).description.startsWith("Вход отключён · "))
        << "on line but revoked";
    // The tablet's card was revealed just above, so a missing button here says something about the
    // button, not about a section that is still closed.
    EXPECT_FALSE(screen().look(button("Восстановить").described("Планшет сына"))) << "revoked, not forgotten: no way back";
    EXPECT_FALSE(page.photograph("my-network-sections").isNull());

    // Every control on the page says what it does.
    for (const QString &role : QStringList{"push button", "list item", "toggle button", "check box", "text"}) {
        // Runs after both sections were opened, so their cards and buttons are checked along with
        // the rest.
        for (const ScreenNode &node : screen().all(ScreenQuery::ofRole(role)))
            EXPECT_FALSE(node.name.isEmpty()) << role.toStdString() << " without a name";
    }
}

TEST_F(NetworkDevicesScreen, TheNetworkNameDialogSavesATrimmedNameAndRefusesABlankOne)
{
    ASSERT_TRUE(screen().click(button("Название сети")));
    // The field is named by its placeholder, which stays the same whatever is typed; the current
    // network name is read from its text instead.
    const ScreenQuery field = ScreenQuery::of("text", "Например, Дом и работа").in(dialog("Название сети"));
    EXPECT_EQ(screen().find(field).text, "Дом и работа");
    EXPECT_FALSE(page.photograph("network-name-dialog").isNull());

    // Keys go to whatever has the focus, so the test waits for the field to take it; sent earlier,
    // ctrl+a and BackSpace could miss the text.
    ASSERT_TRUE(screen().waitFor(field, [](const ScreenNode &node) { return node.has("focused"); }));
    ASSERT_TRUE(screen().key("ctrl+a BackSpace"));
    ASSERT_TRUE(screen().waitFor(field, [](const ScreenNode &node) { return node.text.isEmpty(); }));
    // Nothing to save: neither the button nor Enter closes the dialog.
    ASSERT_TRUE(screen().click(button("Сохранить").in(dialog("Название сети"))));
    ASSERT_TRUE(screen().key("Return"));
    // Checked after both attempts, the click and Enter, and together with the zero count below it
    // shows that an empty name neither closes the dialog nor reaches the relay.
    EXPECT_TRUE(screen().find(dialog("Название сети")));
    EXPECT_EQ(page.count("relay POST /api/network/profile"), 0);

    // Latin letters: the virtual display's keyboard map types them without remapping keys.
    ASSERT_TRUE(screen().typeInto(field, "  Dacha  "));
    ASSERT_TRUE(screen().key("Return"));
    ASSERT_TRUE(screen().gone(dialog("Название сети")));
    // The two spaces on either side of the typed name are gone from the posted body.
    ASSERT_TRUE(posted(R"(/api/network/profile {"name":"Dacha"})"));
    EXPECT_TRUE(screen().find(ScreenQuery::of("label", "Dacha")));

    // Escape leaves the name as it is.
    ASSERT_TRUE(screen().click(button("Название сети")));
    // The dialog has to be open before Escape is pressed, otherwise the key would go to the page
    // and the wait for its closing would prove nothing.
    ASSERT_TRUE(screen().find(dialog("Название сети")));
    ASSERT_TRUE(screen().key("Escape"));
    ASSERT_TRUE(screen().gone(dialog("Название сети")));
    // Still the one request from the save above; the count takes in every POST to this path,
    // whatever its body.
    EXPECT_EQ(page.count("relay POST /api/network/profile"), 1);
}

TEST_F(NetworkDevicesScreen, TheDetailsSheetConfirmsANewDeviceAfterItsDialog)
{
    ASSERT_TRUE(screen().click(card("Новое устройство")));
    EXPECT_TRUE(screen().find(ScreenQuery::of("label", "Подключение к аккаунту ещё не подтверждено.")));
    // The identifier is the name of the text element and its caption is the description. This is
    // the full "watch-1", while the card and the dialog show the short code WATCH1.
    EXPECT_TRUE(screen().find(ScreenQuery::of("text", "watch-1").described("Номер устройства")));
    EXPECT_TRUE(screen().find(button("Скопировать номер")));
    EXPECT_TRUE(screen().find(ScreenQuery::of("label", "Аккаунт сети: anna")));
    EXPECT_TRUE(screen().find(ScreenQuery::of("label", "Сеть: Дом и работа")));
    EXPECT_TRUE(screen().find(ScreenQuery::of("label", "Использование: личное")));
    // A device not yet confirmed offers all four actions; the first disappears once it is
    // approved, as checked further down.
    for (const QString &action : QStringList{"Подтвердить устройство", "Отключить вход", "Заблокировать", "Забыть устройство"})
        EXPECT_TRUE(screen().find(button(action))) << action.toStdString();
    EXPECT_FALSE(page.photograph("device-details").isNull());

    ASSERT_TRUE(screen().click(button("Подтвердить устройство")));
    const ScreenNode question = screen().find(dialog("Подтвердить устройство?"));
    ASSERT_TRUE(question);
    // The label repeats the device's title, platform and code, so a person can see which device is
    // being confirmed before answering.
    EXPECT_TRUE(screen().find(ScreenQuery::of("label", "Новое устройство\nПлатформа не указана · № WATCH1\n\n"
                                                       "Подтверждается вход в ваш аккаунт. Доступ к файлам и управлению "
                                                       "задаётся отдельно на устройстве; защищённая привязка проверяет ключи.")));
    EXPECT_FALSE(page.photograph("approve-dialog").isNull());
    ASSERT_TRUE(screen().click(button("Подтвердить вход")));
    ASSERT_TRUE(posted("/api/devices/watch-1/approve"));

    // The dialog and the sheet close first: a click while they still slide away lands on them.
    ASSERT_TRUE(screen().gone(dialog("Подтвердить устройство?")));
    ASSERT_TRUE(screen().gone(ScreenQuery::of("label", "Подключение к аккаунту ещё не подтверждено.")));
    ASSERT_TRUE(screen().click(screen().steady(card("Новое устройство"))));
    // The sheet is opened afresh to read the new state, which shows that the page took up the
    // approval and did not merely send it.
    EXPECT_TRUE(screen().find(ScreenQuery::of("label", "Подключение к аккаунту подтверждено.")));
    EXPECT_FALSE(screen().look(button("Подтвердить устройство")));
    ASSERT_TRUE(screen().key("Escape"));
    EXPECT_TRUE(screen().gone(ScreenQuery::of("label", "Подключение к аккаунту подтверждено.")));
}

TEST_F(NetworkDevicesScreen, BlockForgetRestoreAndUnblockMoveDevicesBetweenTheLists)
{
    // "Отмена" sends nothing.
    act("Ноутбук дома", "Заблокировать", "Заблокировать устройство?", "Отмена");
    // Counts the path without a body, so any lifecycle action sent for this laptop would be
    // noticed, not just a block.
    EXPECT_EQ(page.count("relay POST /api/devices/laptop-2/lifecycle"), 0);

    act("Ноутбук дома", "Заблокировать", "Заблокировать устройство?", "Продолжить", "block-dialog");
    ASSERT_TRUE(posted(R"(/api/devices/laptop-2/lifecycle {"action":"block"})"));
    // Must come before the ban list is opened: there the same title appears again on a card, and
    // this wait would then not end.
    ASSERT_TRUE(screen().gone(card("Ноутбук дома")));
    ASSERT_TRUE(page.clickRevealed(button("Бан-лист")));
    EXPECT_TRUE(page.reveal(button("Разблокировать").described("Ноутбук дома")));
    // Seven known devices at the start, less the one just blocked.
    EXPECT_TRUE(screen().find(ScreenQuery::of("label", "Аккаунт: anna\n6 устройств")));

    act("Старый ноутбук", "Забыть устройство", "Забыть устройство?", "Продолжить", "forget-dialog");
    ASSERT_TRUE(posted(R"(/api/devices/laptop-3/lifecycle {"action":"forget"})"));
    ASSERT_TRUE(page.clickRevealed(button("Забытые устройства")));
    ASSERT_TRUE(page.clickRevealed(button("Восстановить").described("Старый ноутбук")));
    const ScreenQuery restore = dialog("Восстановить устройство?");
    EXPECT_TRUE(screen().find(ScreenQuery::ofRole("label").containing("Старый ноутбук · № LAPTOP3\n\nУстройство вернётся с "
                                                                          "прежним номером.").in(restore)));
    EXPECT_FALSE(page.photograph("restore-dialog").isNull());
    ASSERT_TRUE(screen().click(button("Продолжить").in(restore)));
    // Restoring and unblocking send the generation they expect, here 0; blocking and forgetting
    // send the action alone.
    ASSERT_TRUE(posted(R"(/api/devices/laptop-3/lifecycle {"action":"restore","expected_generation":0})"));
    EXPECT_TRUE(screen().gone(button("Восстановить").described("Старый ноутбук")));

    // The ban list is still open from the blocking step above, so this button can be reached
    // without opening the section again.
    ASSERT_TRUE(page.clickRevealed(button("Разблокировать").described("Чужой компьютер")));
    ASSERT_TRUE(screen().find(dialog("Разблокировать устройство?")));
    EXPECT_FALSE(page.photograph("unblock-dialog").isNull());
    ASSERT_TRUE(screen().click(button("Продолжить").in(dialog("Разблокировать устройство?"))));
    ASSERT_TRUE(posted(R"(/api/devices/host-9/lifecycle {"action":"unblock","expected_generation":0})"));
    // Once unblocked, the device shows its real presence again in place of "Заблокировано".
    EXPECT_TRUE(page.reveal(card("Чужой компьютер")).description.startsWith("Онлайн"));

    // Each change was followed by a full refresh of the link.
    EXPECT_GE(page.count("relay GET /api/devices "), 5);
    EXPECT_FALSE(page.photograph("my-network-after-changes").isNull());
}

TEST_F(NetworkDevicesScreen, ThisDeviceOffersItsSettingsAndNoLifecycleAction)
{
    ASSERT_TRUE(screen().click(card("Пульт на ноутбуке · это устройство")));
    ASSERT_TRUE(screen().find(button("Настройки этого устройства")));
    // The settings button was found first, so the sheet is open and these absences are about this
    // device, not about a sheet that has yet to appear.
    for (const QString &absent : QStringList{"Отключить вход", "Заблокировать", "Забыть устройство", "Подтвердить устройство"})
        EXPECT_FALSE(screen().look(button(absent))) << absent.toStdString();
    EXPECT_TRUE(screen().find(ScreenQuery::of("list item", "Права доступа")));
    EXPECT_TRUE(screen().find(button("Настроить разрешения здесь")));
    ASSERT_TRUE(screen().click(button("Настройки этого устройства")));
    const ScreenQuery settings = dialog("Это устройство");
    const ScreenQuery name = ScreenQuery::of("text", "Понятное имя").in(settings);
    EXPECT_EQ(screen().find(name).text, "Пульт на ноутбуке");
    EXPECT_TRUE(screen().find(ScreenQuery::ofRole("combo box").named("Тип устройства").in(settings)));
    EXPECT_TRUE(screen().find(ScreenQuery::ofRole("combo box").named("Кто пользуется").in(settings)));
    EXPECT_FALSE(page.photograph("device-settings-dialog").isNull());
    ASSERT_TRUE(screen().typeInto(name, " Anna's console "));
    ASSERT_TRUE(screen().click(button("Сохранить").in(settings)));
    // The posted name has neither the old text nor the outer spaces. Usage, form and platform go
    // along although only the name was edited: the settings are sent as a whole.
    ASSERT_TRUE(posted(R"(/api/devices/pult-1/settings {"name":"Anna's console","usage":"personal","form":"laptop","platform":"linux"})"));
    // The suffix is added by the page and is not part of the stored name, which the settings field
    // showed without it.
    EXPECT_TRUE(screen().find(card("Anna's console · это устройство")));

    // Another device's rights are changed on that device: the row explains where.
    ASSERT_TRUE(screen().click(card("Рабочий компьютер")));
    ASSERT_TRUE(screen().click(ScreenQuery::ofRole("list item").named("Права доступа")));
    const ScreenQuery rights = dialog("Права на «Рабочий компьютер»");
    ASSERT_TRUE(screen().find(rights));
    EXPECT_FALSE(page.photograph("device-rights-dialog").isNull());
    ASSERT_TRUE(screen().click(button("Понятно").in(rights)));
    EXPECT_TRUE(screen().gone(rights));
}

TEST_F(NetworkDevicesScreen, KeysRefreshAndTheRefreshButtonAsksTheRelayAgain)
{
    // The first load has to be in the log before it is counted, or it could pass for the refresh
    // asked for by the button. The space after the path keeps requests to longer paths, such as
    // one device's own, out of the count.
    ASSERT_TRUE(page.waitForLines("relay GET /api/devices ", 1));
    const int before = page.count("relay GET /api/devices ");
    ASSERT_TRUE(screen().click(button("Обновить устройства")));
    ASSERT_TRUE(page.waitForLines("relay GET /api/devices ", before + 1));
    ASSERT_TRUE(screen().key("F5"));
    // Counted from the same start: one more for the button, one more for F5.
    EXPECT_TRUE(page.waitForLines("relay GET /api/devices ", before + 2));
}

TEST(NetworkDevicesNarrowScreen, ANarrowWindowWrapsTheCardsInsideIt)
{
    DeviceScreens page("network", {380, 900});
    ASSERT_TRUE(page.frame);
    const ScreenNode phone = page.screen.find(card("Телефон Анны"));
    ASSERT_TRUE(phone);
    // Both edges are compared with the window's frame, so a card that kept its wide layout and ran
    // out on the right would fail.
    EXPECT_GE(phone.rect.left(), page.frame.rect.left());
    EXPECT_LE(phone.rect.right(), page.frame.rect.right());
    EXPECT_FALSE(page.photograph("my-network-narrow").isNull());

    DeviceScreens night("network", {900, 1250}, {"--palette", "night"});
    ASSERT_TRUE(night.frame);
    ASSERT_TRUE(night.screen.find(card("Рабочий компьютер")));
    const ScreenFacts dark = ScreenFacts::of(night.photograph("my-network-night"));
    EXPECT_TRUE(dark.painted());
    // The narrow page's photograph is read back from disk, so it must have been taken earlier in
    // this same test. Differing dominant colours show that the night palette really reached the
    // screen.
    EXPECT_NE(dark.dominant, ScreenFacts::of(QImage(kConsoleScreens + "my-network-narrow.png")).dominant);
}

// The page scrolled by its bar until the network card's edit button slides under the page's
// own bar: the button is inside the window, so the bus still calls it showing, yet a person
// sees at most a part of it. The page's scrolling area tells where its view ends, so the
// photograph's judge, which judges a button only by the whole of it, leaves it out; a
// scrolling area that said nothing had the hidden part judged as a button without a label.
TEST(NetworkDevicesScrolledScreen, AButtonScrolledUnderThePagesBarIsNotJudgedAsShown)
{
    // Low enough that the page has to scroll, which the rest of the test depends on.
    DeviceScreens page("network", {900, 600});
    ASSERT_TRUE(page.frame);
    AccessibleScreen &screen = page.screen;
    const QString name = QStringLiteral("Название сети");
    // Asks for the judged nodes anew on each call, so the same check serves before and after
    // scrolling.
    const auto judged = [&] {
        for (const QJsonValue &node : screen.judgedNodes()) {
            if (node.toObject().value("name").toString() == name)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(screen.find(button(name)));
    ASSERT_TRUE(judged()) << "wholly in view, the button is judged";
    // The page's own bar is the tallest: it runs along the whole scrolling area.
    ScreenNode bar;
    // Starts from an empty node, so the first bar with any height is taken and a taller one
    // replaces it. With no bar at all the node stays empty and the assertion below prints the
    // tree.
    for (const ScreenNode &candidate : screen.all(ScreenQuery::ofRole("scroll bar"))) {
        if (candidate.rect.height() > bar.rect.height())
            bar = candidate;
    }
    ASSERT_TRUE(bar) << screen.tree().toStdString();

    // A pixel of the bar at a time, the handle taken where it was last let go.
    const int x = bar.rect.center().x();
    int moved = 0;
    ScreenNode covered;
    // Ends in one of three ways: the button's top passes above the bar's top, the button is no
    // longer found, or the handle has moved half the bar's height. Only the first sets covered.
    for (ScreenNode node = screen.look(button(name)); node && moved < bar.rect.height() / 2;) {
        // The scroll bar begins where the scrolling area begins, so its top marks the lower edge
        // of the page's own bar.
        if (node.rect.top() < bar.rect.top()) {
            covered = node;
            break;
        }
        // Follows the handle as it moves. With the bar's top at 100 the first drag goes from 104
        // to 105 and the second from 105 to 106, each starting where the last one ended.
        const int from = bar.rect.top() + 4 + moved;
        ASSERT_TRUE(screen.drag(QPoint(x, from), QPoint(x, from + 1)));
        ++moved;
        // Gives the page time to move before the button's place is read; an old position would
        // make the loop scroll too far.
        QThread::msleep(60);
        node = screen.look(button(name));
    }
    ASSERT_TRUE(covered) << "the edit button never reached the page's bar (moved " << moved << " px)\n"
                         << screen.tree().toStdString();
    // These two checks establish the case itself: the bus calls the button showing and it lies
    // inside the window, so only the scrolling area's edge can exclude it.
    EXPECT_TRUE(covered.has("showing"));
    EXPECT_GE(covered.rect.top(), page.frame.rect.top()) << "inside the window";
    EXPECT_FALSE(judged()) << "under the page's bar from " << covered.rect.top() << " to " << bar.rect.top();
    EXPECT_FALSE(page.photograph("my-network-scrolled-under-bar").isNull());
}
