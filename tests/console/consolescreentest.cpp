// The remote console's screen as a person meets it: the real program on a private display,
// read through the accessibility tree, clicked and typed into, and photographed into the
// build folder's "tests/console/screens". The relay serves one computer, "Рабочий ПК", whose
// view the test sets as the relay would publish it; what the console posts is read back
// from the relay.
#include "consoleprogram.h"

#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Joins the computer's name from its device record with the name of the folder selected in
// hostView(). A change to either of them has to be made here too.
const QString kHint = QStringLiteral("Для Рабочий ПК / site");

ScreenQuery button(const QString &name)
{
    return ScreenQuery::of("push button", name);
}

// Found by its accessible name, which does not depend on what has been typed, so the same query
// serves for the empty field and the filled one.
ScreenQuery composer()
{
    return ScreenQuery::of("text", "Что поручить Codex?");
}

// The computer's view with its folder "site" selected and Codex idle and connected.
Json hostView()
{
    // The tests below read their expected texts out of this view: the folder and chat names, the
    // access switch, the last answer and the limits. The second limit has a length and a reset
    // time of 1e300, far beyond any integer type, to see how the console draws a number it cannot
    // turn into hours.
    Json view = Json::parse(R"({
        "host_id": "host-1", "online": true, "codex_connected": true, "busy": false, "requests": [],
        "projects": [{"id": "p-site", "name": "site", "directory": "/home/anna/work/site", "thread_id": "th-1"},
                     {"id": "p-shop", "name": "shop", "directory": "/home/anna/work/shop", "thread_id": null}],
        "selected_id": "p-site", "thread_id": "th-1", "thread_title": "Сайт пекарни",
        "full_access": true, "relay_full_access": true, "file_transfer": true, "relay_file_transfer": true,
        "chat_attachments": true, "project_selection": true, "relay_model_selection": true,
        "security_core_required": false, "phase": "Готово",
        "models": [{"model": "gpt-test", "displayName": "Test", "defaultReasoningEffort": "medium",
                    "supportedReasoningEfforts": [{"reasoningEffort": "low"}, {"reasoningEffort": "medium"}]}],
        "model": "gpt-test", "effort": "medium",
        "quota": {"buckets": [{"id": "codex", "name": "Codex", "primary": {"usedPercent": 40, "windowDurationMins": 300},
                               "secondary": {"usedPercent": 10, "windowDurationMins": 1e300, "resetsAt": 1e300}}]},
        "messages": [
            {"role": "user", "text": "Сделай страницу с меню пекарни.", "itemId": "u1"},
            {"role": "assistant", "phase": "final_answer", "text": "Готово: страница menu.html с ценами.", "itemId": "a1"}
        ]
    })");
    return view;
}

class ConsoleScreenTest : public testing::Test
{
protected:
    // Stops short of the sign-in and of the view, because the tests differ there: most open a
    // trusted console, one an untrusted one and one has no sign-in. The relay knows the account
    // and both devices in each case.
    void SetUp() override
    {
        ASSERT_TRUE(relay.start(certificates.path()));
        qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
        ASSERT_TRUE(console.startBroker());
        ASSERT_EQ(relay.command("user anna " + kConsolePassword.toUtf8()), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("phone-1", "Пульт на компьютере", "phone", true))), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("host-1", "Рабочий ПК", "host", true, true))), "ok");
    }
    // The variable belongs to the whole test process, so it is removed here and does not reach the
    // tests that run after this one.
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    // Can be called again for another computer: the view names its own in "host_id", as the picker
    // test does with "host-2".
    void show(const Json &view)
    {
        ASSERT_EQ(relay.command("view " + compactJsonBytes(view)), "ok");
    }

    // Signed in and trusted, with the computer's view on the relay: the console is ready.
    void openReady(const Json &view, QSize size = {1000, 700})
    {
        // The view is on the relay before the console exists, so the first one the console reads
        // is already the test's. The sign-in also comes before the start, since the console
        // restores it from the profile folder.
        show(view);
        console.signIn("phone-1", true);
        ASSERT_TRUE(console.start(size));
    }

    TempDir certificates;
    RelayProcess relay;
    // Holds a reference to the relay above and its certificate path, so it stays the last member:
    // built after them and destroyed before them.
    ConsoleProgram console{relay, certificates.path()};
};

} // namespace

TEST_F(ConsoleScreenTest, ReadyConsoleAt1000x700SendsTheTypedTask)
{
    openReady(hostView());
    AccessibleScreen &screen = console.screen;
    // The badge appears once the view has arrived. The long limit covers the program's start, its
    // connection and the first drawing; the checks after it can then use the default wait.
    ASSERT_TRUE(screen.find(button("Codex готов"), 30000));
    const ScreenNode field = screen.find(composer());
    EXPECT_EQ(field.description, kHint);
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Полный доступ включён")));
    // Wide: the chat list stands beside the conversation, the open folder marked.
    const ScreenNode site = screen.find(ScreenQuery::of("list item", "site"));
    EXPECT_TRUE(site.has("selected"));
    EXPECT_TRUE(screen.find(ScreenQuery::of("panel", "Итоговый ответ").described("Готово: страница menu.html с ценами.")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Сайт пекарни")));
    // An absence proves something only on a finished screen, so this comes after the finds above.
    // The view says "busy": false, and there is nothing to stop.
    EXPECT_FALSE(screen.look(ScreenQuery::of("push button", "Стоп")));
    // Only the destinations this console has are offered.
    EXPECT_TRUE(screen.find(ScreenQuery::of("page tab", "Разговор")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("page tab", "Файлы")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("page tab", "Настройки")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("page tab", "Чаты")));
    // A control without an accessible name cannot be told apart by a screen reader or by these
    // tests. The loop goes through the interactive roles and reports the text and place of a
    // nameless one, as it has no name to be reported by.
    for (const char *role : {"push button", "page tab", "combo box", "text", "check box", "toggle button"}) {
        for (const ScreenNode &node : screen.all(ScreenQuery::ofRole(QString::fromUtf8(role))))
            EXPECT_FALSE(node.name.isEmpty()) << role << " without a name, showing \""
                                              << node.text.toStdString() << "\" at " << node.rect.x() << ","
                                              << node.rect.y();
    }
    EXPECT_FALSE(console.photograph(QStringLiteral("console-ready-1000x700")).isNull());

    EXPECT_TRUE(screen.find(composer()).has("focused")) << "the conversation opens ready to type into";
    ASSERT_TRUE(screen.typeInto(composer(), QStringLiteral("Добавь страницу с контактами")));
    // Tab leaves the field for the next control instead of typing into it.
    ASSERT_TRUE(screen.key("Tab"));
    // The focus moves a moment after the key press, so the state is waited for. The text is
    // compared only afterwards, when a tab character typed by mistake would already be in it.
    EXPECT_TRUE(screen.waitFor(composer(), [](const ScreenNode &node) { return !node.has("focused"); }));
    EXPECT_EQ(screen.find(composer()).text, "Добавь страницу с контактами");
    // The node is kept so that its state is checked and the click goes to that very button: it has
    // to be enabled once the field holds text.
    const ScreenNode send = screen.find(button("Отправить"));
    ASSERT_TRUE(send.has("enabled"));
    ASSERT_TRUE(screen.click(send));
    // The post travels through another process, so the relay is asked repeatedly until it has one;
    // front() on an empty list would not be valid.
    ASSERT_TRUE(spinUntil([&] { return !relay.posted("command").empty(); }, 15000));
    const Json posted = relay.posted("command").front();
    EXPECT_EQ(posted["text"], "Добавь страницу с контактами");
    // Follows "full_access": true in the view. The settings test below turns the same wish off.
    EXPECT_EQ(posted["full_access"], true);
    // The id is made by the console anew, so its length can be checked here but not its value.
    EXPECT_EQ(posted["command_id"].get<std::string>().size(), 32u);
    EXPECT_TRUE(screen.waitFor(composer(), [](const ScreenNode &node) { return node.text.isEmpty(); }))
        << "a confirmed task leaves the field empty";

    // The files destination holds the computer's transfer list.
    ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", "Файлы")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Файлообмен")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("combo box", "Компьютер для поручений")));
    // The composer belongs to the conversation. Its disappearance shows that the destination was
    // really changed and not drawn over it.
    EXPECT_TRUE(screen.gone(composer()));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-files")).isNull());
    // Beside it, the folders the network's computers grant.
    console.screen.wheel(screen.find(ScreenQuery::of("label", "Файлообмен")).rect.center(), 10);
    // Looked for after the wheel has turned over the transfer list, as this section lies further
    // down the page.
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Папки и голос на устройства")));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-files-folders")).isNull());
    ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", "Разговор")));
    // Coming back has to bring the composer with it.
    EXPECT_TRUE(screen.find(composer()));
}

TEST_F(ConsoleScreenTest, SettingsSheetTellsWhereTheTaskRunsAndTheLimitsLeft)
{
    openReady(hostView());
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.find(button("Codex готов"), 30000));
    ASSERT_TRUE(screen.click(button("Настройки разговора")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Настройки текущего разговора")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Компьютер: Рабочий ПК")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Рабочая папка: /home/anna/work/site")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Чат: Сайт пекарни")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Остаток лимитов Codex")));
    // The view gives what is used, the sheet what is left: 40 percent used leaves 60, and 300
    // minutes are 5 hours.
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "5 ч.: осталось 60%")));
    // A window no limit has is drawn without its length, within the sheet.
    const ScreenNode unbounded = screen.find(ScreenQuery::of("label", "Окно: осталось 90%"));
    // The secondary limit: 10 percent used leaves 90. The word "Окно" stands where the other label
    // has its length in hours.
    EXPECT_TRUE(unbounded);
    const ScreenNode frame = screen.find(ScreenQuery::ofRole("frame"));
    // Compares whole rectangles, so a label that begins inside the window but ends beyond its edge
    // fails.
    EXPECT_TRUE(frame.rect.contains(unbounded.rect)) << "the label runs out of the window";
    EXPECT_TRUE(screen.find(ScreenQuery::of("combo box", "Модель")));
    // Starts checked because the view has "full_access": true. The click below therefore turns it
    // off.
    EXPECT_TRUE(screen.find(ScreenQuery::of("check box", "Дать полный доступ")).has("checked"));
    EXPECT_FALSE(console.photograph(QStringLiteral("console-settings-sheet")).isNull());

    // The switch keeps the wish for the next tasks.
    ASSERT_TRUE(screen.click(ScreenQuery::of("check box", "Дать полный доступ")));
    EXPECT_TRUE(screen.waitFor(ScreenQuery::of("check box", "Дать полный доступ"),
                               [](const ScreenNode &node) { return !node.has("checked"); }));
    // The file is opened again on each try, because the save may come after the switch has moved.
    // The comparison is byte for byte, so a change in how the file is written, even a space, fails
    // here.
    EXPECT_TRUE(spinUntil([&] {
        QFile file(console.profile() + QStringLiteral("/phone-access.json"));
        return file.open(QIODevice::ReadOnly) && file.readAll() == R"({"full_access":false})";
    }, 5000));
    ASSERT_TRUE(screen.key("Escape"));
    EXPECT_TRUE(screen.gone(ScreenQuery::of("label", "Настройки текущего разговора")));
    // The conversation's label has changed from "Полный доступ включён", which the first test
    // finds for the same view, so the switch reached the conversation and not just the file.
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "С подтверждением действий")));
}

TEST_F(ConsoleScreenTest, NarrowWindowKeepsTheChatListInADrawerAndLowOneFoldsTheHeader)
{
    // One pixel below the width of 900 at which the list returns further down, so both sides of
    // the limit are checked.
    openReady(hostView(), {899, 700});
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.find(button("Codex готов"), 30000));
    EXPECT_TRUE(screen.gone(ScreenQuery::of("list item", "site"))) << "no chat list beside the conversation at 899";
    ASSERT_TRUE(screen.click(button("Список чатов")));
    const ScreenNode site = screen.find(ScreenQuery::of("list item", "site"));
    ASSERT_TRUE(site);
    // The drawer's width is measured by an item in it, which must not be wider than 320 pixels
    // even though the window has 899.
    EXPECT_LE(site.rect.width(), 320);
    EXPECT_FALSE(console.photograph(QStringLiteral("console-drawer-899")).isNull());
    ASSERT_TRUE(screen.key("Escape"));
    // Escape has to close the drawer before the window is widened; otherwise the item found at 900
    // could still be the drawer's.
    EXPECT_TRUE(screen.gone(ScreenQuery::of("list item", "site")));

    // At 900 the list is back beside the conversation.
    ASSERT_TRUE(console.resize({900, 700}));
    EXPECT_TRUE(screen.find(ScreenQuery::of("list item", "site")));

    // Low: the computer row is folded away and the readiness joins the title row.
    const ScreenNode title = screen.find(ScreenQuery::of("label", "Сайт пекарни"));
    EXPECT_TRUE(screen.find(ScreenQuery::of("combo box", "Компьютер для поручений")));
    // The sum is 547 pixels against 700 before, with the width still 900, so the height alone
    // causes what changes.
    ASSERT_TRUE(console.resize({900, 449 + 42 + 56}));
    EXPECT_TRUE(screen.gone(ScreenQuery::of("combo box", "Компьютер для поручений")));
    // Badge and title are looked up again: a node holds the rectangle it had when it was found,
    // and both have moved.
    const ScreenNode badge = screen.find(button("Codex готов"));
    const ScreenNode lowTitle = screen.find(ScreenQuery::of("label", "Сайт пекарни"));
    EXPECT_NEAR(badge.rect.center().y(), lowTitle.rect.center().y(), 12) << "the badge stands in the title row";
    // With the computer's row gone, the title stands higher than it did in the tall window.
    EXPECT_LT(lowTitle.rect.top(), title.rect.top());
    EXPECT_FALSE(console.photograph(QStringLiteral("console-low-449")).isNull());
}

TEST_F(ConsoleScreenTest, RequestSheetAnswersAnApprovalAndOnlyListsAQuestion)
{
    Json view = hostView();
    // A busy view with two requests open. One has a number for an id and an approval method, the
    // other a string id and a method that asks for the user's input, so the sheet has to tell them
    // apart by method.
    view["busy"] = true;
    view["phase"] = "Codex ждёт вашего ответа";
    view["requests"] = Json::parse(R"([
        {"id": 7, "method": "item/commandExecution/requestApproval", "reason": "Удалить временные файлы", "command": "rm -rf build"},
        {"id": "q-8", "method": "item/tool/requestUserInput", "reason": "Какой цвет выбрать?", "command": null}
    ])");
    // The running job for the same computer and folder as the view. Its id, "job-9", has to come
    // back in the reply. It is given to the relay before the console opens.
    ASSERT_EQ(relay.command(R"(job {"id":"job-9","host_id":"host-1","project_id":"p-site","command_id":"c-9","state":"running","detail":""})"), "ok");
    openReady(view);
    AccessibleScreen &screen = console.screen;
    // The badge is not "Codex готов" here, so the test waits for the text that stands for an open
    // request.
    ASSERT_TRUE(screen.find(button("Нужен ответ"), 30000));
    EXPECT_TRUE(screen.find(button("Стоп")).has("enabled"));
    // While a task runs, the stop button is there and the send button is not; the ready console
    // shows the reverse.
    EXPECT_FALSE(screen.look(button("Отправить")));
    ASSERT_TRUE(screen.click(button("Codex ждёт разрешения")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Codex просит разрешение: Удалить временные файлы")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Codex просит разрешение: Какой цвет выбрать?")));
    // Both requests are on the sheet by now, found by the two labels above, so a single pair of
    // buttons means that one of them has no answers to offer.
    EXPECT_EQ(screen.all(button("Разрешить")).size(), 1) << "a question is listed without answers";
    EXPECT_EQ(screen.all(button("Отказать")).size(), 1);
    EXPECT_FALSE(console.photograph(QStringLiteral("console-request-sheet")).isNull());

    ASSERT_TRUE(screen.click(button("Разрешить")));
    EXPECT_TRUE(screen.gone(button("Разрешить"))) << "the sheet closes";
    // The sheet closes without proving that anything was sent; what the relay received does.
    ASSERT_TRUE(spinUntil([&] { return !relay.posted("reply").empty(); }, 15000));
    const Json reply = relay.posted("reply").front();
    EXPECT_EQ(reply["_job"], "job-9");
    // Compared as a number: the id 7 has to return as it was in the view, and the string "7" would
    // not be equal to it.
    EXPECT_EQ(reply["request_id"], 7);
    EXPECT_EQ(reply["decision"], "accept");
}

TEST_F(ConsoleScreenTest, UntrustedConsoleExplainsWhoCanConfirmIt)
{
    // The view is published here too, so what the console leaves out is left out for want of trust
    // and not because the relay has nothing to show.
    show(hostView());
    // Signs in the device as untrusted, and signIn() itself checks that the link reports it so
    // before the console starts.
    console.signIn("phone-1", false);
    ASSERT_TRUE(console.start());
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Устройство ещё не подтверждено"), 30000));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Вход в аккаунт anna выполнен. Но вход и разрешение управлять "
                                                     "устройствами — разные этапы.")));
    const ScreenNode host = screen.find(ScreenQuery::of("list item", "Рабочий ПК"));
    // The computer is listed by name with a note on when it was seen, although it cannot be
    // controlled yet.
    EXPECT_EQ(host.description, "Недавно на связи");
    EXPECT_FALSE(screen.look(composer())) << "nothing to send from before the device is trusted";
    // The files destination shows the same.
    ASSERT_TRUE(screen.click(ScreenQuery::of("page tab", "Файлы")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Устройство ещё не подтверждено")));
    // Asked after both destinations have been opened, so neither of them has sent a task.
    EXPECT_TRUE(relay.posted("command").empty());
    EXPECT_FALSE(console.photograph(QStringLiteral("console-untrusted")).isNull());
}

TEST_F(ConsoleScreenTest, ConsoleWithoutASignInSaysHowToSignIn)
{
    // Neither show() nor signIn() comes before this, so the console finds no sign-in to restore,
    // even though the relay knows the account.
    ASSERT_TRUE(console.start());
    AccessibleScreen &screen = console.screen;
    // This label is waited for with the long limit. The absences below are checked once it is
    // there, and not on a window still being built.
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Вход в вашу сеть"), 30000));
    // The network page before sign-in reads as a "page tab" itself: the destinations are
    // those of the bottom bar.
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole("page tab").in(ScreenQuery::ofRole("page tab list"))))
        << "no destinations before sign-in";
    EXPECT_FALSE(screen.look(composer()));
    EXPECT_FALSE(screen.look(ScreenQuery::of("text", "Пульт выключен"))) << "a host's status has no place here";
    EXPECT_FALSE(console.photograph(QStringLiteral("console-signed-out")).isNull());
}

// At the console's narrowest usual width, 420 pixels, the computer's name in its picker is
// whole: drawn as wide as in a wide window, not cut short before room left free at the
// drop-down arrow. A short name and an ordinary one.
TEST_F(ConsoleScreenTest, TheComputersNameIsWholeInItsPickerAt420)
{
    // A second computer, trusted and online like the first, with a longer name. The picker has two
    // entries from here on.
    ASSERT_EQ(relay.command("device " + compactJsonBytes(deviceRecord("host-2", "Домашний компьютер", "host", true, true))), "ok");
    // Each computer needs a view of its own: this copy differs in "host_id" alone, and the first
    // computer's view is published by openReady() after it.
    Json home = hostView();
    home["host_id"] = "host-2";
    show(home);
    openReady(hostView());
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.find(button("Codex готов"), 30000));
    const ScreenQuery picker = ScreenQuery::of("combo box", "Компьютер для поручений");
    // The name's ink: the picker without its arrow at the right end, with the pointer on
    // the window's title, where no hint opens over the picker.
    const auto nameInk = [&](const QString &name) {
        // The name of each picture also says which computer and width it shows, so the four shots
        // do not overwrite each other.
        screen.display().hover(screen.find(ConsoleProgram::frameQuery()).rect.topLeft() + QPoint(20, 10));
        QThread::msleep(400);
        // Found anew on each call, because resizing the window moves the picker and changes its
        // width.
        const ScreenNode node = screen.find(picker);
        const QImage picture = screen.display()
                                   .photograph(node.rect, kConsoleScreens + name + QStringLiteral(".png"))
                                   .convertToFormat(QImage::Format_RGB32);
        // Cuts 32 pixels off the right end, where the arrow is, so that the rectangle returned
        // spans the name's own ink and can be compared between two widths of the picker.
        return PhotoJudge::ink(picture, picture.rect().adjusted(0, 0, -32, 0));
    };
    struct Case
    {
        QString name;
        QString file;
    };
    for (const Case &host : {Case{QStringLiteral("Рабочий ПК"), QStringLiteral("work")},
                             Case{QStringLiteral("Домашний компьютер"), QStringLiteral("home")}}) {
        SCOPED_TRACE(host.name.toStdString());
        // The case before ended at 420 pixels, so each one first goes back to the wide window that
        // gives the measure.
        ASSERT_TRUE(console.resize({1000, 700}));
        // The first computer of the account is the one shown at first.
        if (host.file == QLatin1String("home")) {
            ASSERT_TRUE(screen.click(picker));
            ASSERT_TRUE(screen.click(ScreenQuery::of("menu item", host.name)));
        }
        // After a switch to the other computer the badge has to be there again before the picker
        // is photographed.
        ASSERT_TRUE(screen.find(button("Codex готов"), 30000));
        const QRect wide = nameInk(QStringLiteral("console-host-picker-%1-1000").arg(host.file));
        // Guards the comparison below: two empty pictures would have equal widths and pass it.
        ASSERT_GT(wide.width(), 40) << "the name is drawn";
        ASSERT_TRUE(console.resize({420, 760}));
        ASSERT_TRUE(screen.find(picker));
        const QRect narrow = nameInk(QStringLiteral("console-host-picker-%1-420").arg(host.file));
        // Two pixels are allowed for differences in drawing. A name cut short or ended with dots
        // would lose more than that.
        EXPECT_NEAR(narrow.width(), wide.width(), 2) << "the name is cut at 420 pixels";
        EXPECT_FALSE(console.photograph(QStringLiteral("console-ready-%1-420").arg(host.file)).isNull());
    }
}
