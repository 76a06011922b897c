// The messaging console's state and routines against the stand-in messaging service over
// real loopback HTTP: connection, permissions, recipients, history, sends and the outbox.
#include "localservicestandin.h"

#include "failureof.h"
#include "runsync.h"
#include "scopedenv.h"
#include "tempdir.h"
#include "tools/messagingsettings.h"

#include <QDateTime>
#include <QFile>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;
using Reply = LocalServiceStandin::Reply;

namespace {

// A signed-in Telegram as the service reports it. The label is what the status line prints after
// "Подключён: "; a ready record without one shows the provider id instead.
Json readyTelegram()
{
    return Json{{"state", "ready"}, {"label", "Анна Петрова"}, {"app_configured", true}};
}

// An account record with no rights, no recipients and confirmation required. Each key in "grants"
// replaces the default whole, so a "recipients" array is not merged with the empty one. The
// revision starts at 4 and later checks count from it: one save makes it 5, both in the service's
// state and in the "permission_revision" of a draft.
Json account(const char *provider, Json grants = Json::object())
{
    Json record = Json{{"id", provider},        {"contacts_read", false}, {"send_text", false},
                       {"send_file", false},    {"allow_any_recipient", false}, {"history_read", false},
                       {"download_files", false}, {"require_confirmation", true}, {"recipients", Json::array()},
                       {"revision", 4}};
    for (const auto &[key, value] : grants.items())
        record[key] = value;
    return record;
}

} // namespace

class MessagingSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override { model.setFolder(folder()); }

    QString folder() const { return temp.file(QStringLiteral("messaging")); }

    // The stand-in service with its state as given, then the screen opened on it.
    void serve(const std::function<void(Json &)> &seed = {})
    {
        // The seed changes the state between construction and start(), so the very first request
        // already sees it. A test may go on changing "service->state" afterwards; the model learns
        // of that at its next refresh.
        service = std::make_unique<LocalServiceStandin>(LocalServiceStandin::Kind::Messaging, folder());
        if (seed)
            seed(service->state);
        ASSERT_TRUE(service->start());
    }
    void open()
    {
        // open() starts a refresh that ends later, so the state is worth reading only after
        // settle(). That first refresh accounts for one read of "/api/status", which tests
        // counting the reads have to allow for.
        model.open();
        settle();
    }
    // Waits until the action or refresh under way has ended.
    void settle()
    {
        // Only actions and loud refreshes make the model busy. A quiet refresh does not, so this
        // returns at once while one is under way; use quietRefresh() to wait for that. A fatal
        // assertion ends just this helper, and the test body goes on to its own checks.
        ASSERT_TRUE(spinUntil([&] { return !model.busy(); }, 30000)) << "the console stays busy";
    }
    // One quiet refresh, as the timer runs it, to its end.
    void quietRefresh()
    {
        // The end is counted by signal because busy() stays false throughout a quiet refresh. The
        // connection is made before tick(), so the end cannot be missed, and is dropped before
        // returning, because the lambda holds a reference to the local counter while the model
        // lives on.
        int settled = 0;
        const auto connection = QObject::connect(&model, &MessagingSettings::settled, [&] { ++settled; });
        model.tick();
        EXPECT_TRUE(spinUntil([&] { return settled > 0; }, 30000));
        QObject::disconnect(connection);
    }
    // The requests recorded since the service started, not since the last action. Tests therefore
    // either expect a running total or compare with a count taken earlier. serve() must have run
    // first, since "service" is null until then.
    QList<LocalServiceStandin::Request> to(const char *method, const char *path) const
    {
        return service->requestsTo(method, path);
    }
    // An outbox card as the list reads it: its roles by name.
    QVariantMap card(int row)
    {
        // Goes through roleNames() and data() as a list delegate would, so a check covers both the
        // name of a role and its value. The map is a copy: call card() again after a refresh to
        // see the new values.
        MessagingOutboxModel *cards = model.outbox();
        QVariantMap read;
        const QHash<int, QByteArray> roles = cards->roleNames();
        for (auto it = roles.begin(); it != roles.end(); ++it)
            read.insert(QString::fromLatin1(it.value()), cards->data(cards->index(row), it.key()));
        return read;
    }

    TempDir temp;
    std::unique_ptr<LocalServiceStandin> service;
    MessagingSettings model;
};

TEST_F(MessagingSettingsTest, WithoutTheServiceTheScreenSaysSoAndQuietRefreshesKeepTheLine)
{
    open();
    EXPECT_EQ(model.errorText(), QStringLiteral("Служба мессенджеров не запущена"));
    EXPECT_EQ(model.statusLine(), QStringLiteral("Аккаунт не подключён"));
    EXPECT_TRUE(model.telegramSection());
    EXPECT_FALSE(model.busy());
    // Both refreshes fail just as the opening one did. Two in a row show that the line is neither
    // cleared nor replaced, however many ticks pass without a service.
    quietRefresh();
    quietRefresh();
    EXPECT_EQ(model.errorText(), QStringLiteral("Служба мессенджеров не запущена"));
    // A loud refresh clears the line first and shows its own failure.
    serve();
    // The wording follows the code in the answer's "error" key: elsewhere two answers with the
    // same status 400 but different codes give different lines.
    service->script("GET /api/status", Reply::with(500, Json{{"error", "messenger_operation_failed"}}));
    // The model was opened before the service existed. This refresh reaches the service without a
    // second open(), so a service started late is picked up by refreshing alone.
    model.refreshNow();
    settle();
    EXPECT_EQ(model.errorText(), QStringLiteral("Мессенджер не выполнил операцию. Проверьте вход и подключение"));
    // With the script gone the service answers properly again, so the next quiet refresh succeeds.
    // The old line must outlive even that success; only a loud refresh or an action may change it.
    service->clearScripts();
    quietRefresh();
    EXPECT_EQ(model.errorText(), QStringLiteral("Мессенджер не выполнил операцию. Проверьте вход и подключение"))
        << "a quiet refresh never touches the line";
}

TEST_F(MessagingSettingsTest, StatusLinesAndSectionsFollowTheProviderState)
{
    // One status answer and what both providers must show for it. The two flags concern Telegram
    // alone, because WhatsApp's section is expected in each row.
    struct Case
    {
        Json telegram;
        Json whatsapp;
        QString telegramLine;
        QString whatsappLine;
        bool renewable;
        bool telegramSection;
    };
    // The rows fix three rules. Telegram's section disappears only for "ready". A new QR code may
    // be asked for in "qr_required", "qr_expired" and "login_failed", but not while "connecting".
    // A state the model does not know, such as "something_new", and a null record both read as not
    // connected. "qr_required" is the state here whose line differs by provider, since each phone
    // application has its own path to the scanner.
    const std::vector<Case> cases = {
        {readyTelegram(), Json{{"state", "ready"}}, QStringLiteral("Подключён: Анна Петрова"),
         QStringLiteral("Подключён: whatsapp"), false, false},
        {Json{{"state", "ready"}}, Json{{"state", "qr_required"}}, QStringLiteral("Подключён: telegram"),
         QStringLiteral("Отсканируйте QR-код через WhatsApp → Связанные устройства"), false, false},
        {Json{{"state", "qr_required"}}, Json{{"state", "connecting"}},
         QStringLiteral("Telegram на телефоне → Настройки → Устройства → Подключить устройство"),
         QStringLiteral("Подключение…"), true, true},
        {Json{{"state", "qr_expired"}}, Json{{"state", "password_required"}}, QStringLiteral("QR-код истёк. Получите новый"),
         QStringLiteral("Введите пароль двухэтапной проверки"), true, true},
        {Json{{"state", "login_failed"}}, Json{{"state", "login_required"}}, QStringLiteral("Не удалось войти. Получите новый QR-код"),
         QStringLiteral("Нужен вход в аккаунт"), true, true},
        {Json{{"state", "connecting"}}, Json{{"state", "something_new"}}, QStringLiteral("Подключение…"),
         QStringLiteral("Аккаунт не подключён"), false, true},
        {Json(), Json(), QStringLiteral("Аккаунт не подключён"), QStringLiteral("Аккаунт не подключён"), false, true},
    };
    serve();
    open();
    for (const Case &c : cases) {
        service->state["providers"] = Json{{"telegram", c.telegram}, {"whatsapp", c.whatsapp}};
        // The previous round ended on WhatsApp, so Telegram has to be chosen again before its line
        // is checked.
        model.selectProvider(QStringLiteral("telegram"));
        model.refreshNow();
        settle();
        EXPECT_EQ(model.statusLine(), c.telegramLine);
        EXPECT_EQ(model.qrRenewable(), c.renewable) << c.telegramLine.toStdString();
        EXPECT_EQ(model.telegramSection(), c.telegramSection) << c.telegramLine.toStdString();
        EXPECT_FALSE(model.whatsappSection());
        // No refresh follows this switch. The last status holds both providers, so the line and
        // the sections must change at once from what was already read.
        model.selectProvider(QStringLiteral("whatsapp"));
        EXPECT_EQ(model.statusLine(), c.whatsappLine);
        EXPECT_TRUE(model.whatsappSection()) << "WhatsApp's section stays in every state";
        EXPECT_FALSE(model.telegramSection());
    }
    // A status without "providers" or "accounts".
    service->script("GET /api/status", Reply::with(200, Json::object()));
    model.selectProvider(QStringLiteral("telegram"));
    model.refreshNow();
    settle();
    EXPECT_EQ(model.statusLine(), QStringLiteral("Аккаунт не подключён"));
    EXPECT_FALSE(model.hasAccount());
    const QVariantMap flags = model.flags();
    // The expected value is computed from the key: true for "require_confirmation" and false for
    // the other flags. With no account record the model thus falls back to the strictest rights,
    // granting nothing and asking before each send.
    for (auto it = flags.begin(); it != flags.end(); ++it)
        EXPECT_EQ(it.value().toBool(), it.key() == QLatin1String("require_confirmation")) << it.key().toStdString();
    EXPECT_TRUE(model.recipients().isEmpty());
}

TEST_F(MessagingSettingsTest, TelegramConnectsByQrWithTheApplicationParametersAsTyped)
{
    serve([](Json &state) { state["providers"]["telegram"]["app_configured"] = true; });
    open();
    EXPECT_FALSE(model.appMissing());
    // One press makes three steps in order: the connection request, the request for a QR code, and
    // a refresh that brings the code to the screen. The checks below look for a trace of each.
    model.connectTelegram();
    settle();
    ASSERT_EQ(to("POST", "/api/connect/telegram").size(), 1);
    EXPECT_EQ(to("POST", "/api/connect/telegram")[0].body, "{}") << "both inputs empty";
    ASSERT_EQ(to("POST", "/api/telegram/qr").size(), 1);
    EXPECT_EQ(to("POST", "/api/telegram/qr")[0].body, "{}");
    EXPECT_TRUE(model.hasQr()) << "the refresh brought the QR code";
    EXPECT_GT(model.qrImage().width(), 100);
    EXPECT_TRUE(model.qrRenewable());

    // A blank in the API id alone still counts as given.
    model.setApiId(QStringLiteral(" "));
    // Whether the parameters were given is decided before trimming, so " " is enough to send both
    // keys. With no digits in it the id becomes 0, and the untouched hash goes along as an empty
    // string.
    model.connectTelegram();
    settle();
    EXPECT_EQ(to("POST", "/api/connect/telegram").last().body, R"({"api_id":0,"api_hash":""})");
    EXPECT_EQ(model.errorText(), QStringLiteral("Для тестового подключения нужны параметры Telegram-приложения"));

    model.setApiId(QStringLiteral("12345"));
    model.setApiHash(QStringLiteral("  0123abcd  "));
    model.connectTelegram();
    settle();
    // The blanks around the hash are cut and the id travels as a number, not a string. The
    // comparison is on the raw body, so the order of the keys counts too.
    EXPECT_EQ(to("POST", "/api/connect/telegram").last().body, R"({"api_id":12345,"api_hash":"0123abcd"})");
    EXPECT_EQ(model.apiHash(), QString()) << "the hash is not kept";
    EXPECT_EQ(model.apiId(), QStringLiteral("12345"));
    EXPECT_EQ(model.errorText(), QString());

    // A failed connection clears nothing.
    service->script("POST /api/connect/telegram", Reply::with(400, Json{{"error", "telegram_app_credentials_required"}}));
    model.setApiHash(QStringLiteral("secret"));
    model.connectTelegram();
    settle();
    EXPECT_EQ(model.apiHash(), QStringLiteral("secret"));
}

TEST_F(MessagingSettingsTest, LoginAskingForThePasswordEmptiesTheInputsWithoutRefreshing)
{
    serve([](Json &state) { state["two_factor_password"] = "пароль"; });
    open();
    // Only the blanks at the ends are cut. Those inside the number and its hyphens reach the
    // service as typed.
    model.setPhone(QStringLiteral(" +7 916 123-45-67 "));
    model.requestCode();
    settle();
    EXPECT_EQ(to("POST", "/api/telegram/code").last().json(), (Json{{"phone", "+7 916 123-45-67"}}));
    const qsizetype statusReads = to("GET", "/api/status").size();
    EXPECT_EQ(statusReads, 1) << "nothing follows the code request";

    model.setLoginCode(QStringLiteral(" 12345 "));
    // Unlike the code, the password is sent exactly as typed. A space may be part of a password,
    // so trimming it would turn a correct one into a wrong one.
    model.setPassword(QStringLiteral(" "));
    model.finishLogin();
    settle();
    EXPECT_EQ(to("POST", "/api/telegram/login").last().body, R"({"code":"12345","password":" "})");
    EXPECT_EQ(model.errorText(), QStringLiteral("Введите пароль двухэтапной проверки"));
    // Both inputs are emptied even though the login is not finished, so the person types the code
    // again together with the password, as the second round does.
    EXPECT_EQ(model.loginCode(), QString());
    EXPECT_EQ(model.password(), QString());
    EXPECT_EQ(to("GET", "/api/status").size(), statusReads);

    model.setLoginCode(QStringLiteral("12345"));
    model.setPassword(QStringLiteral("пароль"));
    model.finishLogin();
    settle();
    // A finished login does refresh: the name in the line comes from the service's status, and the
    // account record, which was not there before, arrives with it.
    EXPECT_EQ(model.statusLine(), QStringLiteral("Подключён: Анна Петрова"));
    EXPECT_FALSE(model.telegramSection());
    EXPECT_TRUE(model.hasAccount());
}

TEST_F(MessagingSettingsTest, ServiceStartWaitsThenRefreshesOrSaysItIsNotInstalled)
{
    serve();
    const QString systemd = temp.file(QStringLiteral("systemd"));
    QDir().mkpath(systemd);
    ScopedEnv path("PATH", QByteArray(TESSARY_TEST_BINARY_DIR "/tests/support/systemd-standin:") + qgetenv("PATH"));
    ScopedEnv state("TESSARY_SYSTEMD_STANDIN", systemd.toUtf8());
    ScopedEnv home("HOME", temp.path().toUtf8());
    open();
    // The count after opening is the base for both halves: a failed start must leave it as it is,
    // and a successful one must add exactly one read.
    const qsizetype reads = to("GET", "/api/status").size();

    // No unit: the start fails and nothing is refreshed.
    model.startService();
    settle();
    EXPECT_EQ(model.errorText(), QStringLiteral("Служба мессенджеров ещё не установлена"));
    // Beside it, how the service is installed and found.
    EXPECT_TRUE(model.installHint().contains(QStringLiteral("«tessary-messaging.service»"))) << model.installHint().toStdString();
    EXPECT_TRUE(model.installHint().contains(QStringLiteral("в папке «%1»").arg(model.folder())));
    EXPECT_TRUE(model.installHint().contains(QStringLiteral("local-connection.json")));
    EXPECT_EQ(to("GET", "/api/status").size(), reads);

    temp.write(QStringLiteral(".config/systemd/user/tessary-messaging.service"),
               "[Service]\nExecStart=\"/bin/true\" --directory \"/tmp\"\n");
    const qint64 pressed = QDateTime::currentMSecsSinceEpoch();
    qint64 refreshed = 0;
    // Keeps the time of the first status read after the press and ignores later ones. If none
    // came, "refreshed" would stay 0, the difference below would be far below zero, and the check
    // would fail as it should.
    service->onRequest = [&](const LocalServiceStandin::Request &request) {
        if (request.path == "/api/status" && !refreshed)
            refreshed = QDateTime::currentMSecsSinceEpoch();
    };
    model.startService();
    settle();
    // The line and the hint left by the failed start must both go once a start succeeds.
    EXPECT_EQ(model.errorText(), QString());
    EXPECT_EQ(model.installHint(), QString());
    EXPECT_EQ(to("GET", "/api/status").size(), reads + 1);
    EXPECT_GE(refreshed - pressed, 1000) << "the screen lets the service settle for a second";
    QFile calls(systemd + QStringLiteral("/calls"));
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    EXPECT_TRUE(calls.readAll().contains("--user start tessary-messaging.service"));
}

TEST_F(MessagingSettingsTest, ChangedPermissionsSurviveRefreshesUntilSavedAndSwitchingDropsThem)
{
    serve([](Json &state) {
        state["providers"]["telegram"] = readyTelegram();
        state["providers"]["whatsapp"] = Json{{"state", "ready"}};
        state["accounts"] = Json::array({account("telegram", Json{{"recipients", Json::array({Json{
                                                                       {"id", "@anna"}, {"title", "Анна"}, {"kept", 1}}})}}),
                                         account("whatsapp", Json{{"send_file", true}, {"require_confirmation", false}})});
    });
    open();
    // Nobody has chosen a recipient yet: opening selects the first one of the saved list.
    EXPECT_EQ(model.selectedRecipient(), Json("@anna"));
    model.setFlag(QStringLiteral("send_text"), true);
    EXPECT_TRUE(model.unsaved());
    quietRefresh();
    quietRefresh();
    EXPECT_TRUE(model.flags()["send_text"].toBool()) << "the change survives the periodic refresh";

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    model.savePermissions();
    settle();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    ASSERT_EQ(to("PUT", "/api/permissions/telegram").size(), 1);
    const Json body = to("PUT", "/api/permissions/telegram")[0].json();
    std::vector<std::string> keys;
    for (const auto &[key, value] : body.items())
        keys.push_back(key);
    // The body holds these nine keys and no others, so the record's "id" and "revision" are not
    // sent back. The list is not alphabetical; the comparison works because Json keeps keys in the
    // order they were written.
    EXPECT_EQ(keys, (std::vector<std::string>{"history_read", "download_files", "allow_any_recipient", "contacts_read",
                                              "send_text", "send_file", "require_confirmation", "expires", "recipients"}));
    EXPECT_EQ(body["send_text"], true);
    EXPECT_EQ(body["require_confirmation"], true);
    EXPECT_EQ(body["recipients"], Json::array({Json{{"id", "@anna"}, {"title", "Анна"}, {"kept", 1}}}))
        << "a recipient's further keys go back to the service";
    ASSERT_TRUE(body["expires"].is_number_float());
    // The grant runs for seven days: 7 × 24 × 3600 × 1000 = 604800000 ms. "expires" is in seconds
    // with a fraction, so it is multiplied by 1000 first; a save at 1000000 ms would give 605800
    // s. The moment of saving lies between "before" and "after", and the extra millisecond on
    // either side absorbs rounding in the conversion.
    EXPECT_GE(body["expires"].get<double>() * 1000, double(before + 604800000LL) - 1);
    EXPECT_LE(body["expires"].get<double>() * 1000, double(after + 604800000LL) + 1);
    EXPECT_NE(to("PUT", "/api/permissions/telegram")[0].body.indexOf("\"expires\":"), -1);
    EXPECT_FALSE(model.unsaved());
    EXPECT_TRUE(model.flags()["send_text"].toBool()) << "the saved value is shown";
    EXPECT_EQ(service->state["accounts"][0]["revision"], 5);

    // Switching the provider drops an unsaved change and shows the other's saved rights.
    model.setFlag(QStringLiteral("contacts_read"), true);
    model.selectProvider(QStringLiteral("whatsapp"));
    EXPECT_FALSE(model.unsaved());
    EXPECT_FALSE(model.flags()["contacts_read"].toBool());
    EXPECT_TRUE(model.flags()["send_file"].toBool());
    EXPECT_FALSE(model.flags()["require_confirmation"].toBool());
    model.selectProvider(QStringLiteral("telegram"));
    // Coming back shows the saved right, not the tick made before the switch. The dropped change
    // is not kept for the provider it belonged to.
    EXPECT_FALSE(model.flags()["contacts_read"].toBool());
}

TEST_F(MessagingSettingsTest, WithoutAnAccountRecordOnlyTheCheckboxesWork)
{
    serve();
    open();
    EXPECT_FALSE(model.hasAccount());
    model.setFlag(QStringLiteral("send_text"), true);
    EXPECT_TRUE(model.flags()["send_text"].toBool());
    // Saving and revoking can be called back to back here because neither sends anything without
    // an account record. The ticked flag above lives in the model alone.
    model.savePermissions();
    model.revoke();
    settle();
    EXPECT_TRUE(to("PUT", "/api/permissions/telegram").isEmpty());
    EXPECT_TRUE(to("POST", "/api/revoke/telegram").isEmpty());
    // Signing out, by contrast, needs no account record. Its body is truly empty, not "{}".
    model.signOut();
    settle();
    EXPECT_EQ(to("POST", "/api/disconnect/telegram").size(), 1);
    EXPECT_TRUE(to("POST", "/api/disconnect/telegram")[0].body.isEmpty());
}

TEST_F(MessagingSettingsTest, RecipientsAreCheckedPickedAndRemoved)
{
    serve([](Json &state) {
        state["providers"]["telegram"] = readyTelegram();
        state["accounts"] = Json::array({account("telegram", Json{{"contacts_read", true}})});
    });
    open();
    model.setRecipientQuery(QStringLiteral("  @anna  "));
    model.resolveRecipient();
    settle();
    EXPECT_EQ(to("POST", "/api/resolve/telegram").last().json(), (Json{{"query", "@anna"}}));
    EXPECT_EQ(model.recipientRecords(), Json::array({Json{{"id", "@anna"}, {"title", "anna"}}}));
    EXPECT_EQ(model.selectedRecipient(), Json("@anna"));
    // Checking a recipient asks the service who it is but adds it only to the list held here, so
    // it counts as an unsaved change until the permissions are saved.
    EXPECT_TRUE(model.unsaved());
    EXPECT_EQ(model.recipientQuery(), QStringLiteral("  @anna  ")) << "the query stays";
    model.resolveRecipient();
    settle();
    // Recipients are told apart by id. The second answer again carries "@anna", so the list keeps
    // its one entry.
    EXPECT_EQ(model.recipientRecords().size(), 1u) << "a listed recipient is selected, not added again";

    // Contacts: no match shows one line that cannot be chosen; closing changes nothing.
    model.setRecipientQuery(QStringLiteral("Зоя"));
    model.findContacts();
    // The action pauses in the middle, waiting for answerContact(). settle() would not do here:
    // the model stays busy until the question is answered, so it would run into its time limit.
    ASSERT_TRUE(spinUntil([&] { return model.choosingContact(); }));
    EXPECT_TRUE(model.busy()) << "the console waits while the person chooses";
    ASSERT_EQ(model.contactOptions().size(), 1);
    EXPECT_EQ(model.contactOptions()[0].toMap()["label"], QStringLiteral("Совпадений нет"));
    EXPECT_FALSE(model.contactOptions()[0].toMap()["choosable"].toBool());
    // A row of -1 stands for closing the list without a choice. It still has to be sent, since it
    // is what lets the paused action end.
    model.answerContact(-1);
    settle();
    EXPECT_EQ(model.recipientRecords().size(), 1u);
    // The query is percent-encoded as UTF-8, two bytes for each Cyrillic letter: "З" is D0 97, "о"
    // is D0 BE and "я" is D1 8F.
    EXPECT_EQ(QByteArray(to("GET", "/api/contacts/telegram").last().target),
              "/api/contacts/telegram?query=%D0%97%D0%BE%D1%8F");

    model.setRecipientQuery(QStringLiteral("бух"));
    model.findContacts();
    ASSERT_TRUE(spinUntil([&] { return model.choosingContact(); }));
    EXPECT_EQ(model.contactOptions()[0].toMap()["label"], QStringLiteral("Бухгалтерия\n@buhgalter"));
    model.answerContact(0);
    settle();
    EXPECT_EQ(model.recipientRecords().size(), 2u);
    EXPECT_EQ(model.selectedRecipient(), Json("@buhgalter"));

    // Removing the selected recipient leaves none selected; the list survives refreshes.
    model.removeRecipient(1);
    // Row 1 is "@buhgalter", added last and selected. The selection becomes empty and does not
    // move to "@anna", and the quiet refresh below must not choose the first recipient either,
    // although opening does. Otherwise a message could go to somebody the person had not picked.
    EXPECT_FALSE(model.selectedRecipient().has_value());
    quietRefresh();
    EXPECT_EQ(model.recipientRecords().size(), 1u);
    EXPECT_FALSE(model.selectedRecipient().has_value());

    service->script("POST /api/resolve/telegram", Reply::with(400, Json{{"error", "use_exact_telegram_username_or_me"}}));
    model.resolveRecipient();
    settle();
    EXPECT_EQ(model.errorText(), QStringLiteral("Укажите точный @username или me для «Избранного»"));
    EXPECT_EQ(model.recipientRecords().size(), 1u);
}

TEST_F(MessagingSettingsTest, HistorySearchNeedsTheSavedRightAndDownloadsAFoundFile)
{
    serve([](Json &state) {
        state["providers"]["telegram"] = readyTelegram();
        state["accounts"] = Json::array({account("telegram", Json{{"recipients", Json::array({Json{{"id", "@buh"}, {"title", "Бухгалтерия"}}})}})});
        state["history"]["@buh"] = Json::array(
            {Json{{"text", "Пришлите счёт"}, {"date", "2024-05-02"}, {"message_id", 10}},
             Json{{"text", ""}, {"date", "2024-05-03"}, {"message_id", 11},
                  {"attachment", Json{{"name", "счёт-май.pdf"}, {"media_id", "m-11"}}}}});
    });
    open();
    model.setFlag(QStringLiteral("history_read"), true);
    EXPECT_FALSE(model.canSearchHistory()) << "the ticked but unsaved right does not count";
    model.savePermissions();
    settle();
    EXPECT_TRUE(model.canSearchHistory());
    model.setHistoryQuery(QStringLiteral(" счёт "));
    model.searchHistory();
    settle();
    EXPECT_EQ(to("POST", "/api/history/telegram").last().body,
              QStringLiteral(R"({"account":"telegram","recipient_id":"@buh","query":"счёт","limit":10})").toUtf8());
    ASSERT_EQ(model.history().size(), 2);
    // The title is the message's text, or the attachment's name when the text is empty, as in the
    // second result.
    EXPECT_EQ(model.history()[0].toMap()["title"], QStringLiteral("Пришлите счёт"));
    EXPECT_EQ(model.history()[0].toMap()["detail"], QStringLiteral("2024-05-02 · сообщение 10"));
    EXPECT_FALSE(model.history()[0].toMap()["file"].toBool());
    EXPECT_EQ(model.history()[1].toMap()["title"], QStringLiteral("счёт-май.pdf"));
    EXPECT_TRUE(model.history()[1].toMap()["file"].toBool());
    EXPECT_FALSE(model.canDownload());

    model.setFlag(QStringLiteral("download_files"), true);
    model.savePermissions();
    settle();
    // Saving refreshed the state but left the search results in place, so row 1 still names the
    // file found before the right was granted.
    ASSERT_TRUE(model.canDownload());
    model.download(1);
    settle();
    EXPECT_EQ(to("POST", "/api/download/telegram").last().body,
              R"({"account":"telegram","recipient_id":"@buh","message_id":11,"media_id":"m-11"})");
    EXPECT_EQ(model.downloadNotice(), QStringLiteral("Скачано в тессари: счёт-май.pdf"));

    // A failed search keeps the previous results.
    service->script("POST /api/history/telegram", Reply::with(403, Json{{"error", "messaging_permission_denied"}}));
    model.searchHistory();
    settle();
    EXPECT_EQ(model.history().size(), 2);
    // Row 0 is the recipient already selected, yet choosing it still clears the results and the
    // notice. Results belong to one choice of chat and are not carried over to the next.
    model.chooseHistoryRecipient(0);
    EXPECT_TRUE(model.history().isEmpty());
    EXPECT_EQ(model.downloadNotice(), QString());
}

TEST_F(MessagingSettingsTest, ASendIsADraftForTheServiceAndWaitsInTheOutbox)
{
    serve([](Json &state) {
        state["providers"]["telegram"] = readyTelegram();
        state["accounts"] = Json::array({account("telegram", Json{{"send_text", true},
                                                                  {"recipients", Json::array({Json{{"id", "@anna"}, {"title", "Анна"}}})}})});
    });
    open();
    // The draft needs only "send_text", which is saved. Any unsaved change still blocks it,
    // because a draft carries the revision of the saved permissions and the screen would be
    // showing different ones.
    model.setFlag(QStringLiteral("send_file"), true);
    model.setMessage(QStringLiteral("Добрый день"));
    model.prepareSend();
    settle();
    EXPECT_EQ(model.errorText(), QStringLiteral("Сначала сохраните разрешения"));
    EXPECT_TRUE(to("POST", "/api/drafts").isEmpty());
    EXPECT_EQ(model.message(), QStringLiteral("Добрый день"));
    model.savePermissions();
    settle();

    model.prepareSend();
    settle();
    ASSERT_EQ(to("POST", "/api/drafts").size(), 1);
    // The revision is 5: the record was seeded with 4 and has been saved once. The draft thus
    // names the permissions it was prepared under.
    EXPECT_EQ(to("POST", "/api/drafts")[0].body,
              QStringLiteral(R"({"account":"telegram","recipient_id":"@anna","text":"Добрый день","attachment_id":"","permission_revision":5})")
                  .toUtf8());
    // The message is cleared only after the service took the draft; the refused attempt above kept
    // it. The same action refreshes the outbox, so the new card is there without another call.
    EXPECT_EQ(model.message(), QString());
    ASSERT_EQ(model.outbox()->count(), 1);
    const QVariantMap first = card(0);
    EXPECT_EQ(first["route"], QStringLiteral("telegram → @anna"));
    EXPECT_EQ(first["message"], QStringLiteral("Добрый день"));
    EXPECT_EQ(first["file"], QString());
    EXPECT_EQ(first["stateLine"], QStringLiteral("Ожидает вашего подтверждения"));
    EXPECT_TRUE(first["confirmable"].toBool());
    model.confirm(0);
    settle();
    EXPECT_EQ(to("POST", "/api/confirm/out-1").size(), 1);
    EXPECT_TRUE(to("POST", "/api/confirm/out-1")[0].body.isEmpty());
    EXPECT_EQ(card(0)["stateLine"], QStringLiteral("Мессенджер принял отправку. Прочтение получателем не подтверждено."));

    // An empty draft is still the service's to refuse.
    model.prepareSend();
    settle();
    EXPECT_EQ(model.errorText(), QStringLiteral("Добавьте текст или файл. Черновик мог устареть"));
}

TEST_F(MessagingSettingsTest, AttachmentsAreBoundedBeforeTheyAreReadAndNamedEncoded)
{
    serve([](Json &state) {
        state["providers"]["telegram"] = readyTelegram();
        state["accounts"] = Json::array({account("telegram", Json{{"send_file", true},
                                                                  {"recipients", Json::array({Json{{"id", "@anna"}, {"title", "Анна"}}})}})});
    });
    open();
    QString chosen;
    // Takes the place of the file dialog. "chosen" is captured by reference, so assigning it later
    // decides what the next chooseFile() gets; an empty path stands for a dialog closed without a
    // choice.
    model.setFileChooser([&chosen]() -> QCoro::Task<std::optional<QString>> {
        // A copy: a named capture in "co_return" may be moved from.
        const QString path = chosen;
        if (path.isEmpty())
            co_return std::nullopt;
        co_return path;
    });
    model.chooseFile();
    settle();
    EXPECT_TRUE(to("POST", "/api/attachments").isEmpty()) << "nothing chosen, nothing sent";

    const QString exact = temp.file(QStringLiteral("счёт 1.pdf"));
    {
        QFile file(exact);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // resize() gives the file its length without writing the bytes one by one. A file of
        // exactly the limit must pass, and the one a single byte longer, further down, must not.
        ASSERT_TRUE(file.resize(MessagingSettings::kLargestAttachment));
    }
    chosen = exact;
    model.chooseFile();
    settle();
    ASSERT_EQ(to("POST", "/api/attachments").size(), 1);
    const auto upload = to("POST", "/api/attachments")[0];
    // The name travels in the query and the body is the bare content of the file. A space becomes
    // "%20", not "+", and "ё" its two UTF-8 bytes, D1 91.
    EXPECT_EQ(upload.target, "/api/attachments?name=%D1%81%D1%87%D1%91%D1%82%201.pdf");
    EXPECT_EQ(upload.body.size(), MessagingSettings::kLargestAttachment);
    EXPECT_EQ(upload.contentType, "application/octet-stream");
    EXPECT_EQ(model.attachmentName(), QStringLiteral("счёт 1.pdf"));

    const QString over = temp.file(QStringLiteral("big.bin"));
    {
        QFile file(over);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(MessagingSettings::kLargestAttachment + 1));
    }
    chosen = over;
    model.chooseFile();
    settle();
    EXPECT_EQ(model.errorText(), QStringLiteral("Файл превышает 25 МиБ"));
    // The count is still 1, so the file was refused by its size before any of it was sent.
    EXPECT_EQ(to("POST", "/api/attachments").size(), 1);
    EXPECT_EQ(model.attachmentName(), QStringLiteral("счёт 1.pdf")) << "the prepared file stays";

    // A second file replaces the first; the close icon drops it without a call.
    const QString small = temp.file(QStringLiteral("акт.txt"));
    temp.write(QStringLiteral("акт.txt"), "акт");
    chosen = small;
    model.chooseFile();
    settle();
    EXPECT_EQ(model.attachmentName(), QStringLiteral("акт.txt"));
    const qsizetype requests = service->requests().size();
    model.dropAttachment();
    EXPECT_FALSE(model.hasAttachment());
    EXPECT_EQ(service->requests().size(), requests);

    // With a file prepared the draft names it, and the outbox card says which.
    model.chooseFile();
    settle();
    ASSERT_TRUE(model.hasAttachment()) << model.errorText().toStdString();
    model.prepareSend();
    settle();
    // The number counts uploads that reached the service: the file of the largest size, "акт.txt",
    // and "акт.txt" again after it was dropped. The closed dialog and the oversized file sent
    // nothing and took no number.
    EXPECT_EQ(to("POST", "/api/drafts").last().json()["attachment_id"], "file-3");
    ASSERT_GT(model.outbox()->count(), 0) << model.errorText().toStdString();
    EXPECT_EQ(card(model.outbox()->count() - 1)["file"], QStringLiteral("Файл: акт.txt"));
    EXPECT_FALSE(model.hasAttachment());
}

TEST_F(MessagingSettingsTest, OutboxCardsReadEveryStateAndAHostileIdStaysInItsSegment)
{
    serve([](Json &state) {
        state["providers"]["telegram"] = readyTelegram();
        state["accounts"] = Json::array({account("telegram")});
        state["outbox"] = Json::array(
            {Json{{"id", "a"}, {"state", "unknown"}, {"payload", Json{{"account", "telegram"}, {"recipient_id", "@x"}, {"text", ""}, {"attachment_id", ""}}}},
             Json{{"id", "b"}, {"state", "queued"}, {"payload", Json{{"account", "whatsapp"}, {"recipient_id", "+7"}, {"text", "t"}, {"attachment_id", "f-9"}}}},
             Json{{"id", "../revoke/telegram"}, {"state", "needs_confirmation"}, {"payload", Json{{"account", "telegram"}, {"recipient_id", "@y"}, {"text", "x"}, {"attachment_id", ""}}}},
             Json{{"id", ".."}, {"state", "needs_confirmation"}, {"payload", Json::object()}}});
    });
    open();
    ASSERT_EQ(model.outbox()->count(), 4);
    EXPECT_EQ(card(0)["stateLine"], QStringLiteral("Результат неизвестен. Автоматического повтора нет."));
    EXPECT_FALSE(card(0)["confirmable"].toBool());
    EXPECT_EQ(card(1)["stateLine"], QStringLiteral("Отправка выполняется"));
    EXPECT_FALSE(card(1)["confirmable"].toBool());
    // No file with this id was prepared here, and the card shows the id in place of a name.
    EXPECT_EQ(card(1)["file"], QStringLiteral("Файл: f-9"));

    model.confirm(2);
    settle();
    // The slashes in the id are encoded, so it stays one segment of the path. Left as they are,
    // "/api/confirm/../revoke/telegram" would resolve to "/api/revoke/telegram", and confirming a
    // send would withdraw the permissions.
    EXPECT_EQ(to("POST", "/api/confirm/..%2Frevoke%2Ftelegram").size(), 1);
    EXPECT_TRUE(to("POST", "/api/revoke/telegram").isEmpty());
    EXPECT_EQ(service->state["accounts"][0]["revision"], 4) << "nothing was revoked";

    const qsizetype requests = service->requests().size();
    // Encoding cannot help with "..": dots are left as they are, and the segment would still mean
    // the parent folder. The model has to refuse such an id itself, before any request.
    model.confirm(3);
    settle();
    EXPECT_EQ(model.errorText(), QStringLiteral("Служба прислала отправку с неверным номером. Обновите состояние"));
    EXPECT_EQ(service->requests().size(), requests) << "a dot segment is never sent";
}

TEST_F(MessagingSettingsTest, AQuietRefreshNeitherBlocksTheScreenNorDropsAPress)
{
    serve([](Json &state) {
        state["providers"]["telegram"] = readyTelegram();
        state["accounts"] = Json::array({account("telegram", Json{{"recipients", Json::array({Json{{"id", "@anna"}, {"title", "Анна"}}})}})});
    });
    open();
    model.setMessage(QStringLiteral("Пишу сообщение"));
    Reply slow;
    slow.delayMs = 3000;
    // Only the next status read is slow. Any later one is answered normally, so the refresh
    // overtaken below is the one that answers late.
    slow.times = 1;
    service->script("GET /api/status", slow);
    const qsizetype reads = to("GET", "/api/status").size();
    model.tick();
    // Waits until the service has received the read. From here on the refresh is known to be under
    // way, and for three seconds it cannot end.
    ASSERT_TRUE(spinUntil([&] { return to("GET", "/api/status").size() > reads; }));
    EXPECT_FALSE(model.busy()) << "the quiet refresh leaves every control usable";
    EXPECT_TRUE(model.canSend());

    // A press during the quiet refresh runs at once.
    model.setRecipientQuery(QStringLiteral("@boris"));
    model.resolveRecipient();
    // Checked with no waiting in between: the press takes effect within the call itself and is not
    // queued behind the refresh.
    EXPECT_TRUE(model.busy());
    settle();
    EXPECT_EQ(to("POST", "/api/resolve/telegram").size(), 1);
    EXPECT_EQ(model.recipientRecords().size(), 2u);
    EXPECT_TRUE(model.unsaved());
    // The overtaken quiet refresh answers later with what the service holds then, and
    // that answer changes nothing.
    service->state["providers"]["telegram"]["label"] = "Другое имя";
    int ended = 0;
    // Connected only after the action has ended, so the count covers what ends from now on, which
    // is the slow refresh.
    QObject::connect(&model, &MessagingSettings::settled, [&] { ++ended; });
    ASSERT_TRUE(spinUntil([&] { return ended > 0; }, 30000));
    EXPECT_EQ(model.statusLine(), QStringLiteral("Подключён: Анна Петрова"));
    EXPECT_EQ(model.recipientRecords().size(), 2u);
    EXPECT_EQ(model.message(), QStringLiteral("Пишу сообщение"));
    EXPECT_EQ(model.errorText(), QString());
}

// A service that lists thousands of sends costs the console only the first ones it keeps,
// and says that the rest were left out; a refresh changes the cards in place (the list
// keeps its place under the person) and a confirmation still names the right send.
TEST_F(MessagingSettingsTest, ALongOutboxKeepsItsFirstSendsAndChangesCardsInPlace)
{
    serve([](Json &state) {
        state["providers"]["telegram"] = readyTelegram();
        state["accounts"] = Json::array({account("telegram")});
        for (int i = 0; i < 2000; ++i)
            state["outbox"].push_back(Json{{"id", "o-" + std::to_string(i)},
                                           {"state", i == 3 ? "needs_confirmation" : "sent"},
                                           {"payload", Json{{"account", "telegram"}, {"recipient_id", "@x"},
                                                            {"text", "письмо " + std::to_string(i)}, {"attachment_id", ""}}}});
    });
    open();
    MessagingOutboxModel *cards = model.outbox();
    ASSERT_EQ(cards->count(), int(MessagingSettings::kOutboxKept));
    EXPECT_EQ(model.outboxItems().size(), size_t(MessagingSettings::kOutboxKept));
    // Row 499 is the last one kept. It must be the send with that number, which shows that the
    // first 500 are kept, in the service's order.
    EXPECT_EQ(card(499)["message"], QStringLiteral("письмо 499"));
    EXPECT_EQ(cards->omittedNote(), QStringLiteral("Показаны первые 500 отправок из 2000"));

    int resets = 0;
    int moves = 0;
    std::vector<std::pair<int, int>> changed;
    QObject::connect(cards, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(cards, &QAbstractItemModel::rowsInserted, [&] { ++moves; });
    QObject::connect(cards, &QAbstractItemModel::rowsRemoved, [&] { ++moves; });
    QObject::connect(cards, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex &from, const QModelIndex &to) { changed.emplace_back(from.row(), to.row()); });
    service->state["outbox"][4]["payload"]["text"] = "исправлено";
    service->state["outbox"][5]["state"] = "unknown";
    quietRefresh();
    // Rows 4 and 5 changed and lie side by side, so they are announced as one range, {4, 5}. The
    // 498 cards that stayed the same are not announced, and no row is inserted, removed or reset,
    // since that could move the list under the person.
    EXPECT_EQ(changed, (std::vector<std::pair<int, int>>{{4, 5}}));
    EXPECT_EQ(resets + moves, 0);
    EXPECT_EQ(card(4)["message"], QStringLiteral("исправлено"));

    model.confirm(3);
    settle();
    // Row 3 still leads to "o-3" after the refresh: cards and sends keep the same order, which is
    // what lets confirm() take a row number.
    EXPECT_EQ(to("POST", "/api/confirm/o-3").size(), 1);
    EXPECT_FALSE(card(3)["confirmable"].toBool());

    // Fewer sends: the cards past them go, and nothing is left out any more.
    Json kept = Json::array();
    for (int i = 0; i < 10; ++i)
        kept.push_back(service->state["outbox"][size_t(i)]);
    service->state["outbox"] = kept;
    quietRefresh();
    EXPECT_EQ(cards->count(), 10);
    EXPECT_EQ(cards->omittedNote(), QString());
}

// A status of 200,000 keys (under 2 MB, within the answer's cap) is read, off the
// window's thread, and the console shows what it says.
TEST_F(MessagingSettingsTest, AStatusOfManyKeysIsReadAndShown)
{
    serve([](Json &state) {
        state["accounts"] = Json::array({account("telegram", Json{{"send_text", true}})});
    });
    // Written as text by hand so that its size is known. The numbers in base 36 run from "0" to
    // "4abj", all different and too short to clash with "telegram" or "whatsapp". An entry such as
    // "4abj":0 with its comma takes at most 9 bytes, so 200,000 of them stay under 1.8 MB.
    std::string status = R"({"providers":{"telegram":{"state":"ready","label":"Анна Петрова"},)";
    for (int i = 0; i < 200000; ++i)
        status += "\"" + QString::number(i, 36).toStdString() + "\":0,";
    status += R"("whatsapp":{}},"accounts":)" + compactJson(service->state["accounts"]) + "}";
    Reply many;
    many.raw = QByteArray::fromStdString(status);
    // Makes sure the answer is within the size limit. Without this check a refusal for size could
    // be mistaken for a failure to read many keys.
    ASSERT_LE(many.raw->size(), MessagingLocalApi::rules().bodyCap);
    service->script("GET /api/status", many);
    open();
    EXPECT_EQ(model.errorText(), QString());
    EXPECT_EQ(model.statusLine(), QStringLiteral("Подключён: Анна Петрова"));
    EXPECT_TRUE(model.flags()["send_text"].toBool());
}
