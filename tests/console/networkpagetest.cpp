// The network page's state over a real relay link: the sign-in form's checks in their order
// (nothing reaches the relay on bad input), registering then signing in, sign-out and its
// files, and which blocks the page shows in each layout and state.
#include "console/networkpagestate.h"
#include "console/networksigninform.h"
#include "networkpagefixture.h"
#include "relay/hostsession.h"
#include "relay/networklinksession.h"

#include <QCoroTimer>
#include <QTemporaryDir>

using namespace tessary;
using namespace tessary::test;

namespace {

// Drives the page state the way the screen would: a test opens a page on the fixture's link, fills
// the form, runs an action to its end, then reads the page's texts and flags beside what the relay
// recorded. The relay's request list is emptied once the page has started, so what it holds later
// comes from the test's own steps. Refusals are read back from the page as text, because its
// runner takes the action's failure and keeps it as the error. The page holds a plain pointer to
// the link and has to go before the fixture takes the link down.
class NetworkPageTest : public NetworkPageFixture
{
protected:
    // The link, layout and initial section are set before the page's `start()`, so the page starts
    // with its final setup. `console` goes to the fixture and `consoleLayout` to the page, so the
    // two can be chosen separately. Requests made while starting are dropped at the end; without
    // that, the checks for an empty request list could fail on traffic the form did not cause.
    void open(bool console, bool consoleLayout, int section = 1)
    {
        start(console);
        page = std::make_unique<NetworkPageState>();
        page->setLink(link.get());
        page->setConsoleLayout(consoleLayout);
        page->setInitialSection(section);
        page->start();
        relay.clearRequests();
    }
    void TearDown() override
    {
        // The page goes first, while the link it points to still exists; the base teardown comes
        // after.
        page.reset();
        NetworkPageFixture::TearDown();
    }

    // Runs the submission through the page's own runner rather than awaiting it directly, so busy,
    // error and form error change as they would for a person pressing the button. It returns once
    // the action has ended, and tests can read the result on the next line.
    void submit() { runSync(page->runAction(std::bind(&NetworkPageState::submission, page.get())), 60000); }

    // The defaults describe a plain sign-in: no repeat and registering off. Each call writes all
    // four values, so nothing typed for an earlier case stays behind. The device name is not
    // touched and keeps its previous or default value.
    void fill(const QString &user, const QString &password, const QString &repeat = {}, bool registering = false)
    {
        page->setRegistering(registering);
        page->setUserName(user);
        page->setPassword(password);
        page->setRepeat(repeat);
    }

    std::unique_ptr<NetworkPageState> page;
};

TEST_F(NetworkPageTest, FormChecksRunInOrderAndSendNothingOnBadInput)
{
    open(true, true);
    EXPECT_EQ(page->deviceName(), QStringLiteral("Пульт на компьютере"));
    EXPECT_EQ(page->server(), relay.base().toString());
    const QString cyrillic37(37, QChar(0x0416));
    // Several rows break more than one rule, and the message shows which check came first. "an"
    // with "short" and "x" fails the name, password and repeat rules, yet only the name is
    // reported. Rows with an empty device name still report the password or the repeat, so the
    // device name is checked last. Its final row is a space and 65 letters: trimmed, that is 65,
    // one over the limit of 64.
    const struct
    {
        bool registering;
        QString user;
        QString password;
        QString repeat;
        QString device;
        const char *message;
    } cases[] = {
        {false, QStringLiteral("   "), kPassword, {}, QStringLiteral("Ноутбук"), "Введите имя аккаунта и пароль."},
        {false, QStringLiteral("anna"), QString(), {}, QStringLiteral("Ноутбук"), "Введите имя аккаунта и пароль."},
        // The name rule comes before the password rule, which comes before the repeat.
        {true, QStringLiteral("an"), QStringLiteral("short"), QStringLiteral("x"), QString(),
         "Имя: от 3 до 64 символов, латинские буквы, цифры, _ или -."},
        {true, QStringLiteral("анна"), kPassword, kPassword, QStringLiteral("Ноутбук"),
         "Имя: от 3 до 64 символов, латинские буквы, цифры, _ или -."},
        {true, QStringLiteral("anna_2"), QStringLiteral("123456789"), QStringLiteral("123456789"), QString(),
         "Пароль должен содержать от 10 символов. Если пароль очень длинный, сократите его."},
        // 37 code points and 37 UTF-16 units, but 74 bytes in UTF-8.
        {true, QStringLiteral("anna_2"), cyrillic37, cyrillic37, QStringLiteral("Ноутбук"),
         "Пароль должен содержать от 10 символов. Если пароль очень длинный, сократите его."},
        {true, QStringLiteral("anna_2"), kPassword, kPassword + QLatin1Char(' '), QString(),
         "Пароли не совпадают. Повторите пароль."},
        {false, QStringLiteral("anna"), kPassword, {}, QStringLiteral("    "),
         "Введите название устройства: от 1 до 64 символов."},
        {false, QStringLiteral("anna"), kPassword, {}, QStringLiteral(" ") + QString(65, QLatin1Char('x')),
         "Введите название устройства: от 1 до 64 символов."},
    };
    // One page serves all the rows, so each refusal must also replace the message of the row
    // before it and leave the page ready for another submit.
    for (const auto &item : cases) {
        fill(item.user, item.password, item.repeat, item.registering);
        page->setDeviceName(item.device);
        submit();
        EXPECT_EQ(page->error(), QString::fromUtf8(item.message)) << item.user.toStdString();
        EXPECT_EQ(page->formError(), page->error()) << "the refusal stands in the form";
        EXPECT_NE(page->statusLine(), page->error()) << "and is not repeated under the page";
        EXPECT_FALSE(page->busy());
        EXPECT_TRUE(relay.requests().empty()) << item.user.toStdString();
    }
    EXPECT_FALSE(link->signedIn());
}

TEST_F(NetworkPageTest, SignInHasNoLengthRuleAndSendsTheNameTrimmedAndThePasswordAsTyped)
{
    open(true, true);
    // Nine characters, the length refused when registering. Here the relay's answer is the proof
    // that the form let it through.
    fill(QStringLiteral("anna"), QStringLiteral("123456789"));
    submit();
    EXPECT_EQ(page->error(), QStringLiteral("Неверное имя или пароль"));
    EXPECT_EQ(page->formError(), QStringLiteral("Неверное имя или пароль"));
    EXPECT_TRUE(page->statusLine().isEmpty()) << page->statusLine().toStdString();
    ASSERT_FALSE(relay.requests().empty()) << "a nine-character password is sent when signing in";
    // The last request is the one that carried the password; the assertion above keeps `back()`
    // off an empty list.
    const Json begin = relay.requests().back().json();
    EXPECT_EQ(begin.value("password", Json()), Json("123456789"));

    // The outer spaces belong to this password, so the sign-in below succeeds only if they are
    // sent unchanged.
    auth.addUser(QStringLiteral("anna"), QStringLiteral("  spaced password  "));
    fill(QStringLiteral("  anna "), QStringLiteral("  spaced password  "));
    page->setDeviceName(QStringLiteral("  Ноутбук Анны  "));
    submit();
    EXPECT_TRUE(page->error().isEmpty()) << page->error().toStdString();
    EXPECT_TRUE(link->signedIn());
    EXPECT_TRUE(page->password().isEmpty());
    // Trimming applies to what is sent, not to the field: the text stays as typed, while the
    // password is cleared after success.
    EXPECT_EQ(page->userName(), QStringLiteral("  anna "));
    const auto begins = relay.requestsTo("POST", QStringLiteral("/api/auth/remembered/login/begin"));
    // The record was not cleared after the refused attempt, so `back()` picks the newest request,
    // the one from the second submit.
    ASSERT_FALSE(begins.empty());
    EXPECT_EQ(begins.back().json().value("username", Json()), Json("anna"));
    EXPECT_EQ(begins.back().json().value("device_name", Json()), Json("Ноутбук Анны"));
}

TEST_F(NetworkPageTest, RegistersThenSignsIn)
{
    open(true, true);
    // The password has 14 characters and takes 25 bytes in UTF-8 (11 Cyrillic letters at two
    // bytes, plus two spaces and a digit), so it passes both the minimum length and the byte
    // limit.
    fill(QStringLiteral("new_user-1"), QStringLiteral("Новый пароль 1"), QStringLiteral("Новый пароль 1"), true);
    submit();
    EXPECT_TRUE(page->error().isEmpty()) << page->error().toStdString();
    EXPECT_TRUE(auth.hasUser(QStringLiteral("new_user-1")));
    EXPECT_TRUE(auth.passwordIs(QStringLiteral("new_user-1"), QStringLiteral("Новый пароль 1")));
    EXPECT_TRUE(link->signedIn());
    // The form returns to signing in by itself, and both password fields are emptied.
    EXPECT_FALSE(page->registering());
    EXPECT_TRUE(page->repeat().isEmpty());
    EXPECT_TRUE(page->password().isEmpty());
    const std::vector<QString> sent = paths();
    // Only a lower bound, since signing in may take further requests after these two. It also
    // protects the indexing below.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], QStringLiteral("/api/register"));
    EXPECT_EQ(sent[1], QStringLiteral("/api/auth/remembered/login/begin"));
    EXPECT_TRUE(QFile::exists(file(QStringLiteral("network-session.json"))));
}

TEST_F(NetworkPageTest, ARegistrationFollowedByAFailedSignInLeavesTheSignInForm)
{
    open(true, true);
    relay.override("POST", QStringLiteral("/api/auth/remembered/login/begin"),
                   StandinReply::error(503, QStringLiteral("Сервис входа временно недоступен")), 1);
    // Ten characters, exactly the shortest password that registration accepts.
    fill(QStringLiteral("second_user"), QStringLiteral("0123456789"), QStringLiteral("0123456789"), true);
    submit();
    EXPECT_TRUE(auth.hasUser(QStringLiteral("second_user")));
    // Registering is switched off although the submission failed. Pressing the button again
    // therefore signs in to the new account instead of trying to register a name that is now
    // taken.
    EXPECT_FALSE(page->registering());
    EXPECT_FALSE(link->signedIn());
    EXPECT_EQ(page->error(), QStringLiteral("Сервис входа временно недоступен"));
    EXPECT_EQ(page->submitLabel(), QStringLiteral("Войти"));
}

TEST_F(NetworkPageTest, SigningOutRemovesTheSessionAndTheConsolesSelections)
{
    open(true, true);
    fill(QStringLiteral("anna"), kPassword);
    submit();
    ASSERT_TRUE(link->signedIn()) << page->error().toStdString();
    // The test writes these two files itself; otherwise their absence after signing out would
    // prove nothing.
    for (const QString &name : {QStringLiteral("phone-selection.json"), QStringLiteral("phone-access.json")}) {
        QFile saved(file(name));
        ASSERT_TRUE(saved.open(QIODevice::WriteOnly));
        saved.write("{}");
    }
    ASSERT_TRUE(QFile::exists(file(QStringLiteral("network-session.json"))));
    const QVariantMap dialog = NetworkPageState::leaveDialog(false);
    EXPECT_EQ(dialog.value("title").toString(), QStringLiteral("Выйти из VELMIRAN?"));
    EXPECT_EQ(dialog.value("confirm").toString(), QStringLiteral("Выйти"));

    // The bound flag matches the one given to `leaveDialog`: false signs out, true switches
    // accounts.
    runSync(page->runAction(std::bind(&NetworkPageState::leave, page.get(), false)), 30000);
    // The page's error text also carries the news of a successful sign-out, so a non-empty error
    // does not by itself mean failure here.
    EXPECT_EQ(page->error(), QStringLiteral("Вы вышли из аккаунта VELMIRAN."));
    EXPECT_FALSE(link->signedIn());
    for (const char *name : {"network-session.json", "phone-selection.json", "phone-access.json"})
        EXPECT_FALSE(QFile::exists(file(QString::fromUtf8(name)))) << name;
    // Unlike signing in, which keeps the typed name, signing out clears it as well.
    EXPECT_TRUE(page->userName().isEmpty());
    EXPECT_TRUE(page->password().isEmpty());
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/logout")).size(), 1u);
}

TEST_F(NetworkPageTest, SwitchingAccountsAsksForTheOtherAccount)
{
    open(true, true);
    signIn(true);
    const QVariantMap dialog = NetworkPageState::leaveDialog(true);
    EXPECT_EQ(dialog.value("title").toString(), QStringLiteral("Сменить аккаунт VELMIRAN?"));
    EXPECT_EQ(dialog.value("confirm").toString(), QStringLiteral("Сменить аккаунт"));
    // Set beforehand so that the last check shows switching accounts turning registration off,
    // rather than finding it off already.
    page->setRegistering(true);
    runSync(page->runAction(std::bind(&NetworkPageState::leave, page.get(), true)), 30000);
    EXPECT_EQ(page->error(), QStringLiteral("Введите логин и пароль другого аккаунта VELMIRAN."));
    EXPECT_FALSE(page->registering());
}

TEST_F(NetworkPageTest, AnAccountChangeWaitsForARunningTask)
{
    open(true, true);
    signIn(true);
    bool busy = true;
    QObject owner;
    // The guard reads the local flag by reference, so changing `busy` changes its answer without
    // registering it again.
    link->registerAccountGuard(&owner, [&busy] { return busy; });
    EXPECT_TRUE(page->accountChangeBlocked());
    runSync(page->runAction(std::bind(&NetworkPageState::leave, page.get(), false)), 30000);
    // A refused change leaves everything in place: the session stays, the page gives a reason, and
    // no logout request is sent.
    EXPECT_TRUE(link->signedIn());
    EXPECT_FALSE(page->error().isEmpty());
    EXPECT_TRUE(relay.requestsTo("POST", QStringLiteral("/api/logout")).empty());
    busy = false;
    // The answer follows the guard at once, with no event or refresh in between.
    EXPECT_FALSE(page->accountChangeBlocked());
}

TEST_F(NetworkPageTest, TheConsoleLayoutFollowsTheSignIn)
{
    open(true, true);
    EXPECT_EQ(page->title(), QStringLiteral("Велмиран"));
    EXPECT_EQ(page->headerTitle(), QStringLiteral("Вход в вашу сеть"));
    EXPECT_TRUE(page->introduction().startsWith(QStringLiteral("Войдите в свой аккаунт VELMIRAN")));
    EXPECT_TRUE(page->showPairingCard());
    EXPECT_FALSE(page->showMessagingLink());

    // The argument of `signIn` decides which block appears: false gives the owner recovery, true
    // the account controls, and the two are not shown together.
    signIn(false);
    EXPECT_EQ(page->headerTitle(), QStringLiteral("Настройки пульта"));
    EXPECT_TRUE(page->introduction().isEmpty());
    EXPECT_TRUE(page->showOwnerRecovery());
    EXPECT_FALSE(page->showAccountControls());
    EXPECT_FALSE(page->showPairingCard()) << "on a console the pairing card is only shown before sign-in";

    signIn(true);
    EXPECT_TRUE(page->showAccountControls());
    EXPECT_FALSE(page->showOwnerRecovery());

    // The account button: the account block is brought into view.
    int requests = 0;
    // In the console layout the button is answered by a signal, which must come exactly once per
    // call; the desktop layout is checked by its change of section.
    QObject::connect(page.get(), &NetworkPageState::accountRequested, [&requests] { ++requests; });
    page->openNetworkAccount();
    EXPECT_EQ(requests, 1);
}

TEST_F(NetworkPageTest, TheDesktopLayoutShowsItsSections)
{
    open(false, false, 3);
    EXPECT_EQ(page->section(), 3);
    EXPECT_EQ(page->title(), QStringLiteral("Чаты"));
    EXPECT_FALSE(page->networkView());
    page->openNetworkAccount();
    EXPECT_EQ(page->section(), 1);
    // Section 1 and signed out are not enough for the leading form. It depends on the section the
    // page was opened with, which was 3 here.
    EXPECT_FALSE(page->signInFirst()) << "opened for the chats, not to sign in";
    EXPECT_EQ(page->title(), QStringLiteral("Настройки Тессари"));
    EXPECT_EQ(page->headerTitle(), QStringLiteral("Устройства и телефон"));
    EXPECT_TRUE(page->introduction().startsWith(QStringLiteral("Создайте аккаунт или войдите в существующий.")));
    EXPECT_EQ(page->deviceName(), QStringLiteral("Мой компьютер"));
    EXPECT_TRUE(page->showMessagingLink());
    EXPECT_TRUE(page->showPairingCard());
    EXPECT_FALSE(page->showFileExchange());

    signIn(true);
    // On the desktop the pairing card stays after signing in, unlike in the console layout, while
    // the file exchange appears only now.
    EXPECT_TRUE(page->showPairingCard());
    EXPECT_TRUE(page->showFileExchange());
    EXPECT_EQ(page->hostToggleLabel(), QStringLiteral("Включить пульт"));
    EXPECT_EQ(page->hostLine(), QStringLiteral("Пульт выключен"));

    // Switched on but without its channel (not yet, or the server went away): the line
    // beside "Выключить пульт" never says that it is off.
    HostSession *host = link->hostSession();
    ASSERT_TRUE(host);
    host->enable();
    // Pins the state the next two lines rely on: switched on, but with no connection. If the host
    // were already connected, the reconnecting text would not be expected.
    ASSERT_FALSE(host->connected());
    EXPECT_EQ(page->hostToggleLabel(), QStringLiteral("Выключить пульт"));
    EXPECT_EQ(page->hostLine(), QStringLiteral("Пульт включён, но связи с сервером нет. Переподключаемся…"));
    // What became of this computer's server is said on the page's status line.
    link->setServerNotice(QStringLiteral("Локальный сервер VELMIRAN остановился и снова запущен. Вход и устройства сохранены."));
    // A server notice takes precedence over the link's own detail, and clearing it brings the
    // detail back.
    EXPECT_EQ(page->statusLine(), link->serverNotice());
    link->setServerNotice(QString());
    EXPECT_EQ(page->statusLine(), link->detail());
    host->disable();
}

// Opened on "Моя сеть" while signed out (the setup wizard's way to sign in), the desktop page
// leads with its sign-in form until the person signs in or chooses another section.
TEST_F(NetworkPageTest, TheDesktopPageOpenedSignedOutOnTheNetworkSectionLeadsWithTheForm)
{
    start(false);
    // Builds a fresh page on the same link for each call and reports its state straight after
    // starting. The link is started only once, so the layout and the section are the only things
    // that differ between calls.
    const auto opened = [this](bool consoleLayout, int section) {
        page = std::make_unique<NetworkPageState>();
        page->setLink(link.get());
        page->setConsoleLayout(consoleLayout);
        page->setInitialSection(section);
        page->start();
        return page->signInFirst();
    };
    EXPECT_FALSE(opened(true, 1)) << "the console is all sign-in before it signs in";
    EXPECT_FALSE(opened(false, 0));
    EXPECT_FALSE(opened(false, 2));

    EXPECT_TRUE(opened(false, 1));
    page->setSection(2);
    EXPECT_FALSE(page->signInFirst());
    page->setSection(1);
    // Leaving the section ends the leading form for good on this page; coming back does not
    // restore it. The next check therefore needs a newly opened page.
    EXPECT_FALSE(page->signInFirst()) << "the person has gone on to other sections";

    EXPECT_TRUE(opened(false, 1));
    signIn(false);
    EXPECT_FALSE(page->signInFirst()) << "signed in, there is no form";
}

// The hub's entries name sections whose screens may not be given yet: those open "Моя сеть".
TEST_F(NetworkPageTest, ASectionWithoutItsScreenOpensTheNetworkSection)
{
    start(false);
    page = std::make_unique<NetworkPageState>();
    page->setLink(link.get());
    // Given before the initial section and `start()`, so the page already knows that section 0 has
    // no screen when it is asked to open there.
    page->setAbsentSections({0, 5});
    page->setInitialSection(0);
    page->start();
    EXPECT_EQ(page->section(), 1);
    EXPECT_TRUE(page->networkView());
    // The same redirection applies to a later choice, not only to the opening section.
    page->setSection(5);
    EXPECT_EQ(page->section(), 1);
    page->setSection(3);
    EXPECT_EQ(page->section(), 3) << "a given section opens";
    // Section 3 is open at this moment. Adding it to the absent set must move the page at once,
    // without another call to `setSection`.
    page->setAbsentSections({0, 3, 5});
    EXPECT_EQ(page->section(), 1) << "a section taken away leaves the page on the network section";
}

TEST_F(NetworkPageTest, TheDeviceActionsRunThroughThePagesRunner)
{
    open(false, false);
    ActionRunner *runner = page.get();
    int changes = 0;
    QObject::connect(runner, &ActionRunner::busyChanged, [&changes] { ++changes; });
    bool release = false;
    // The loop keeps the task suspended until the test sets `release`, which makes the busy state
    // observable. A coroutine lambda's captures live in the closure and not in the coroutine's
    // frame, so the runner has to keep the closure until the task ends.
    runner->run([&release]() -> QCoro::Task<> {
        while (!release)
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        throw Failure(QStringLiteral("Устройство не ответило"));
    });
    EXPECT_TRUE(runner->busy());
    release = true;
    ASSERT_TRUE(spinUntil([runner] { return !runner->busy(); }, 5000));
    // One change for becoming busy and one for becoming idle; the failure adds no third signal.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(page->statusLine(), QStringLiteral("Устройство не ответило")) << "its failure is the page's status line";
}

TEST_F(NetworkPageTest, ProjectFoldersAreAddedThroughTheController)
{
    open(false, false, 2);
    QTemporaryDir projects;
    // Three spaces trim to nothing, so no task is started and the page is not busy even right
    // after the call.
    page->addRoot(QStringLiteral("   "));
    EXPECT_FALSE(page->busy()) << "a blank answer adds nothing";
    page->addRoot(QStringLiteral("  ") + projects.path() + QStringLiteral(" "));
    // `addRoot` returns before its work is done, so the result may be read only once the page is
    // idle again.
    ASSERT_TRUE(spinUntil([this] { return !page->busy(); }, 20000));
    EXPECT_TRUE(page->error().isEmpty()) << page->error().toStdString();
    ASSERT_EQ(page->projectRoots().size(), 1);
    // Both sides are made canonical because a temporary folder may be reached through a symbolic
    // link, and then the plain paths could differ for the same folder.
    EXPECT_EQ(QDir(page->projectRoots().front()).canonicalPath(), QDir(projects.path()).canonicalPath());

    page->addRoot(QStringLiteral("/no/such/folder/here"));
    ASSERT_TRUE(spinUntil([this] { return !page->busy(); }, 20000));
    EXPECT_FALSE(page->error().isEmpty()) << "the controller's own refusal is the status line";
    // This refusal goes to the status line, whereas a refusal by the sign-in form stays in the
    // form and is kept off that line.
    EXPECT_EQ(page->statusLine(), page->error());
}

TEST(NetworkSignInFormTest, AddressesAreCheckedAndEndInASlash)
{
    // The outer spaces go and a slash is added. The slash matters when relative paths are
    // resolved: `api` against `/tessary` gives `/api`, but against `/tessary/` it gives
    // `/tessary/api`.
    EXPECT_EQ(NetworkSignInForm::relayAddress(QStringLiteral(" https://relay.example/tessary ")).toString(),
              QStringLiteral("https://relay.example/tessary/"));
    // In order: empty text, a host without a scheme, a scheme without a host, and text that is not
    // an address. Each must be refused with a message, not merely rejected.
    for (const char *bad : {"", "relay.example", "https://", "::::"}) {
        const QString failure = failureOf([&] { NetworkSignInForm::relayAddress(QString::fromUtf8(bad)); });
        EXPECT_FALSE(failure.isEmpty()) << bad;
    }
}

} // namespace
