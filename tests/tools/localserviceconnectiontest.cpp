// The one way of calling a local service, through both clients against the stand-in
// services over real loopback HTTP: the descriptor, the token, the time limits, the cap on
// the answer and the status rule.
#include "localservicestandin.h"
#include "standinprogram.h"

#include "failureof.h"
#include "runsync.h"
#include "tempdir.h"
#include "tools/browserlocalapi.h"
#include "tools/localserviceconnection.h"
#include "tools/messaginglocalapi.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTcpServer>
#include <QThread>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;
using Reply = LocalServiceStandin::Reply;

namespace {

// Failure texts are compared whole, so rewording a message in a client breaks these tests until it
// is changed here too. These three are the messaging client's: no usable descriptor, a descriptor
// with a wrong port or token, and a refusal whose error code has no text of its own.
const QString kNotRunning = QStringLiteral("Служба мессенджеров не запущена");
const QString kBadSetting = QStringLiteral("Некорректная настройка службы");
const QString kDefaultError = QStringLiteral("Операция не выполнена. Проверьте подключение, адрес и разрешения");

} // namespace

class LocalServiceConnectionTest : public ::testing::Test
{
protected:
    // Only names the path. The subfolder must not exist until something is written there, since
    // the first test begins with the service's folder absent.
    QString folder() const { return temp.file(QStringLiteral("messaging")); }
    void descriptor(const QByteArray &text) const { temp.write(QStringLiteral("messaging/local-connection.json"), text); }
    // Runs one status call to its end and returns the text of its failure, so a test can compare
    // what the user would be told.
    QString statusFailure() { return failureOf(api.request(QStringLiteral("/api/status"))); }

    // Must stay declared before the client: members are initialised in declaration order, and the
    // client's initialiser calls folder(), which uses this one.
    TempDir temp;
    MessagingLocalApi api{folder()};
};

TEST_F(LocalServiceConnectionTest, AMissingOrOversizeDescriptorMeansTheServiceIsNotRunning)
{
    EXPECT_EQ(statusFailure(), kNotRunning) << "no folder at all";
    // The JSON around the token takes 21 bytes: 19 up to and including the token's opening quote,
    // 2 for the closing quote and brace. With 4075 filler bytes the file is exactly 4096 bytes
    // long.
    descriptor("{\"port\":1,\"token\":\"" + QByteArray(4096 - 21, 'x') + "\"}");
    // Guards the arithmetic above: if the wrapping text changes, the test stops here instead of
    // checking the wrong boundary.
    ASSERT_EQ(QFileInfo(temp.file("messaging/local-connection.json")).size(), 4096);
    // Exactly 4,096 bytes are read: the port is then tried, and nothing listens there.
    EXPECT_NE(statusFailure(), kNotRunning);
    // One filler byte more gives 4097. The content is still valid JSON with a valid port, so only
    // its size can make the outcome differ.
    descriptor("{\"port\":1,\"token\":\"" + QByteArray(4096 - 20, 'x') + "\"}");
    EXPECT_EQ(statusFailure(), kNotRunning) << "4,097 bytes";
}

TEST_F(LocalServiceConnectionTest, PortAndTokenMustBeWhatTheyAre)
{
    struct Case
    {
        const char *descriptor;
        bool accepted;
    };
    // The port has to be written as a whole number from 1 to 65535. A quoted number is refused,
    // and so is 80.0, because a decimal point makes it a floating-point value even though nothing
    // follows it. The token must be present and be a string, but it may be empty, and unknown keys
    // are ignored.
    const std::vector<Case> cases = {
        {R"({"port":0,"token":"t"})", false},     {R"({"port":65536,"token":"t"})", false},
        {R"({"port":"8080","token":"t"})", false}, {R"({"port":80.5,"token":"t"})", false},
        {R"({"port":80.0,"token":"t"})", false},   {R"({"port":-1,"token":"t"})", false},
        {R"({"port":8080,"token":7})", false},     {R"({"port":8080})", false},
        {R"({"port":1,"token":"t"})", true},       {R"({"port":65535,"token":"t"})", true},
        {R"({"port":1,"token":"","extra":[1]})", true},
    };
    for (const Case &c : cases) {
        descriptor(c.descriptor);
        const QString failure = statusFailure();
        // An accepted descriptor leads to a connection attempt (nothing listens there).
        EXPECT_EQ(failure == kBadSetting, !c.accepted) << c.descriptor << " → " << failure.toStdString();
        // An accepted case would also pass the comparison above if the call gave no error text at
        // all. This requires a failure in both kinds of case, so acceptance shows as a failed
        // connection and not as silence.
        EXPECT_FALSE(failure.isEmpty());
    }
    // Text that does not parse has a third message, distinct from both the absent service and the
    // wrong value.
    descriptor("not json");
    EXPECT_EQ(statusFailure(), QStringLiteral("Не удалось прочитать настройку службы мессенджеров. Перезапустите службу"));
}

TEST_F(LocalServiceConnectionTest, EveryCallCarriesTheTokenAndReadsTheDescriptorAgain)
{
    LocalServiceStandin first(LocalServiceStandin::Kind::Messaging, folder());
    // The token holds non-ASCII letters on purpose: the header is expected to carry their UTF-8
    // bytes unchanged.
    ASSERT_TRUE(first.start(QStringLiteral("первый-token")));
    runSync(api.request(QStringLiteral("/api/status")));
    runSync(api.request(QStringLiteral("/api/outbox")));
    ASSERT_EQ(first.requests().size(), 2);
    for (const auto &request : first.requests())
        EXPECT_EQ(request.authorization, QByteArray("Bearer ") + QStringLiteral("первый-token").toUtf8());

    // The service restarts on another port with another token: the next call finds it.
    LocalServiceStandin second(LocalServiceStandin::Kind::Messaging, folder());
    ASSERT_TRUE(second.start(QStringLiteral("second")));
    ASSERT_NE(first.port(), second.port());
    runSync(api.request(QStringLiteral("/api/status")));
    // The count staying at 2 shows that the client kept neither the old port nor the old
    // connection for the new call.
    EXPECT_EQ(first.requests().size(), 2);
    ASSERT_EQ(second.requests().size(), 1);
    EXPECT_EQ(second.requests()[0].authorization, "Bearer second");

    // An empty token is sent as it is; the service refuses a token it does not know.
    descriptor(QByteArray(R"({"port":)") + QByteArray::number(second.port()) + R"(,"token":""})");
    EXPECT_EQ(statusFailure(), kDefaultError);
    // With an empty token only the scheme word is left. The space after it does not arrive,
    // because HTTP does not count trailing whitespace as part of a header's value.
    EXPECT_EQ(second.requests().last().authorization, "Bearer");
}

TEST_F(LocalServiceConnectionTest, BodiesAreSentAsTheCallGivesThem)
{
    LocalServiceStandin service(LocalServiceStandin::Kind::Messaging, folder());
    ASSERT_TRUE(service.start());
    for (const char *path : {"/api/a", "/api/b", "/api/c"})
        service.script(QStringLiteral("POST ") + path, Reply::with(200, Json::object()));
    service.script(QStringLiteral("PUT /api/d"), Reply::with(200, Json::object()));
    runSync(api.request(QStringLiteral("/api/a"), "POST"));
    // An empty object is still a body and goes out as "{}" with a JSON content type, unlike the
    // call before it, which passes no JSON and sends nothing.
    runSync(api.request(QStringLiteral("/api/b"), "POST", Json::object()));
    // When raw bytes are given they win and the JSON argument is not sent. The length 5 is spelled
    // out because the data starts with a zero byte, which would otherwise end the string and leave
    // an empty array.
    runSync(api.request(QStringLiteral("/api/c"), "POST", Json{{"ignored", true}}, QByteArray("\x00\x01raw", 5)));
    runSync(api.request(QStringLiteral("/api/d"), "PUT", Json{{"ключ", "значение"}}));
    const auto &requests = service.requests();
    ASSERT_EQ(requests.size(), 4);
    EXPECT_TRUE(requests[0].body.isEmpty());
    EXPECT_TRUE(requests[0].contentType.isEmpty()) << "no body, no content type";
    EXPECT_EQ(requests[1].body, "{}");
    EXPECT_EQ(requests[1].contentType, "application/json; charset=utf-8");
    EXPECT_EQ(requests[2].body, QByteArray("\x00\x01raw", 5));
    EXPECT_EQ(requests[2].contentType, "application/octet-stream");
    EXPECT_EQ(requests[3].method, "PUT");
    EXPECT_EQ(requests[3].body, QStringLiteral(R"({"ключ":"значение"})").toUtf8());
}

TEST_F(LocalServiceConnectionTest, TheStatusRuleAndTheErrorTable)
{
    LocalServiceStandin service(LocalServiceStandin::Kind::Messaging, folder());
    ASSERT_TRUE(service.start());
    service.script("GET /api/ok", Reply::with(200, Json{{"error", "invalid_send"}, {"value", 1}}));
    // The status alone decides success: an "error" member in a 200 answer does not make the call
    // fail, and the other members remain readable.
    EXPECT_EQ(runSync(api.request(QStringLiteral("/api/ok")))["value"], 1) << "200 with an error is a success";

    struct Case
    {
        int status;
        QByteArray body;
        QString text;
    };
    const QString unreadable = QStringLiteral("Служба мессенджеров прислала непонятный ответ");
    // For a failed status the error code picks the text, so two 403 answers can read differently.
    // A missing code or one that is not a string falls back to the general text. An answer that is
    // not a JSON object in valid UTF-8 is reported as unreadable whatever its status: the empty
    // 500, the 200 holding an array, and the 200 with the bytes FF FE.
    const std::vector<Case> cases = {
        {403, R"({"error":"invalid_send"})", QStringLiteral("Добавьте текст или файл. Черновик мог устареть")},
        {403, R"({"error":"contacts_permission_denied"})", QStringLiteral("Сначала разрешите чтение контактов и сохраните права")},
        {409, R"({"error":"messenger_account_changed"})", QStringLiteral("Аккаунт изменился. Выдайте разрешения заново")},
        {400, R"({"error":"invalid_attachment"})", QStringLiteral("Выберите документ поддерживаемого формата до 25 МиБ")},
        {404, "{}", kDefaultError},
        {400, R"({"error":5})", kDefaultError},
        {500, "", unreadable},
        {200, "[1,2]", unreadable},
        {200, "{\"text\":\"\xff\xfe\"}", unreadable},
    };
    for (const Case &c : cases) {
        Reply reply;
        reply.status = c.status;
        // Set as raw bytes, since several cases are not valid JSON and could not be built as a
        // Json value.
        reply.raw = c.body;
        service.script("GET /api/case", reply);
        EXPECT_EQ(failureOf(api.request(QStringLiteral("/api/case"))), c.text) << c.status << " " << c.body.toStdString();
        service.clearScripts();
    }
}

TEST_F(LocalServiceConnectionTest, AnAnswerIsCappedAtExactlyItsLimit)
{
    LocalServiceStandin messaging(LocalServiceStandin::Kind::Messaging, folder());
    ASSERT_TRUE(messaging.start());
    Reply exact;
    exact.fillTo = 2 * 1024 * 1024;
    messaging.script("GET /api/big", exact);
    // The wrapper {"pad":""} takes 10 bytes, so a whole answer of 2097152 bytes holds 2097142
    // characters of padding. Checking the length proves that nothing was cut off at the limit.
    EXPECT_EQ(runSync(api.request(QStringLiteral("/api/big")))["pad"].get<std::string>().size(), 2u * 1024 * 1024 - 10);
    messaging.clearScripts();
    Reply over = exact;
    // A single byte over the limit has to fail the whole call, not return a shortened answer.
    over.fillTo += 1;
    messaging.script("GET /api/big", over);
    EXPECT_EQ(failureOf(api.request(QStringLiteral("/api/big"))), QStringLiteral("Слишком большой ответ службы"));

    const QString browserFolder = temp.file(QStringLiteral("browser"));
    LocalServiceStandin browser(LocalServiceStandin::Kind::Browser, browserFolder);
    ASSERT_TRUE(browser.start());
    BrowserLocalApi client(browserFolder);
    Reply page;
    // The browser client has a smaller cap of its own, 256 KiB, so 262144 bytes pass and 262145
    // fail, with the browser's wording.
    page.fillTo = 262144;
    browser.script("GET /api/status", page);
    EXPECT_NO_THROW(runSync(client.request(QStringLiteral("/api/status"))));
    browser.clearScripts();
    page.fillTo += 1;
    browser.script("GET /api/status", page);
    EXPECT_EQ(failureOf(client.request(QStringLiteral("/api/status"))), QStringLiteral("Слишком большой ответ браузера"));
}

// An answer that never ends is read no further than its cap: the call fails with the
// too-large text while the service has handed over little more than the cap (what the
// system buffers on the loopback connection aside), and a trickle that never ends is ended
// by the time limits.
TEST_F(LocalServiceConnectionTest, AnAnswerThatNeverEndsIsStoppedAtItsCap)
{
    // What the system may hold on the way, and the little the client reads ahead.
    const qint64 kSystemBuffers = systemSocketBuffers() + 1024 * 1024;
    LocalServiceStandin messaging(LocalServiceStandin::Kind::Messaging, folder());
    ASSERT_TRUE(messaging.start());
    Reply flood;
    flood.endless = EndlessBody::Pace::Flood;
    messaging.script("GET /api/status", flood);
    EXPECT_EQ(statusFailure(), QStringLiteral("Слишком большой ответ службы"));
    // The failure text alone would not show when reading stopped. Counting what the service
    // managed to hand over does: a client that collected far more before checking the size would
    // exceed this bound.
    EXPECT_LT(messaging.endlessBytes(), MessagingLocalApi::rules().bodyCap + kSystemBuffers);

    const QString browserFolder = temp.file(QStringLiteral("browser"));
    LocalServiceStandin browser(LocalServiceStandin::Kind::Browser, browserFolder);
    ASSERT_TRUE(browser.start());
    browser.script("POST /api/action", flood);
    // The temporary client lives until the end of the full expression, and failureOf has finished
    // the call by then. Keeping the task for later would need a client that outlives it.
    EXPECT_EQ(failureOf(BrowserLocalApi(browserFolder).action(QStringLiteral("snapshot"), Json{{"tab_id", "t-1"}})),
              QStringLiteral("Слишком большой ответ браузера"));
    EXPECT_LT(browser.endlessBytes(), BrowserLocalApi::rules().bodyCap + kSystemBuffers);

    // The next call is answered as ever.
    messaging.clearScripts();
    EXPECT_TRUE(runSync(api.request(QStringLiteral("/api/status"))).contains("providers"));

    // A copy, so shortening the limits to one second does not touch the client's own rules. The
    // call below goes straight to the connection because that is where rules can be passed in.
    LocalServiceRules rules = MessagingLocalApi::rules();
    rules.headLimit = std::chrono::milliseconds(1000);
    rules.bodyLimit = std::chrono::milliseconds(1000);
    Reply trickle;
    trickle.endless = EndlessBody::Pace::Trickle;
    messaging.script("GET /api/outbox", trickle);
    const qint64 before = messaging.endlessBytes();
    EXPECT_EQ(failureOf(LocalServiceConnection::call(folder(), rules, "GET", QStringLiteral("/api/outbox"))),
              QStringLiteral("Служба мессенджеров не ответила вовремя. Обновите состояние"));
    EXPECT_GT(messaging.endlessBytes(), before) << "the answer was still coming when the limit ended it";
}

// The same against the service as a program of its own, as it runs beside the studio: it
// sends as fast as the system carries the bytes, while the window's thread is held by other
// work for a second and a half right after the call went out. Nothing may be read ahead of
// the window meanwhile.
TEST_F(LocalServiceConnectionTest, AnAnswerThatNeverEndsWhileTheWindowIsBusyIsNotReadAhead)
{
    // A separate process keeps sending while this thread sleeps, which the test depends on.
    StandinProgram service(QStringLiteral("messaging"), folder(), Json());
    ASSERT_TRUE(service.started);
    service.script(Json{{"GET /api/status", Json{{"endless", "flood"}}}});
    // A QCoro task starts running when it is created, so the request is under way before the sleep
    // begins. The task is kept unfinished and handed over afterwards.
    QCoro::Task<Json> call = api.request(QStringLiteral("/api/status"));
    // No event loop runs on this thread meanwhile, so the client's code gets no chance to check
    // the size. Whatever is taken in during this time must already be bounded by other means.
    QThread::msleep(1500);
    EXPECT_EQ(failureOf(std::move(call)), QStringLiteral("Слишком большой ответ службы"));
    // The count can be negative until it is known, and a negative number would pass the comparison
    // below without proving anything. So the test waits up to 30 seconds for a real one and stops
    // if none comes.
    ASSERT_TRUE(spinUntil([&] { return service.endlessBytes() >= 0; }, 30000)) << "the answer's connection stays open";
    EXPECT_LT(service.endlessBytes(), MessagingLocalApi::rules().bodyCap + systemSocketBuffers() + 1024 * 1024);
}

TEST_F(LocalServiceConnectionTest, AStalledOrDroppedAnswerEndsInItsError)
{
    LocalServiceStandin service(LocalServiceStandin::Kind::Messaging, folder());
    ASSERT_TRUE(service.start());
    // The clients' own limits, then the same rules made short enough for a test.
    EXPECT_EQ(MessagingLocalApi::rules().headLimit, std::chrono::seconds(70));
    EXPECT_EQ(MessagingLocalApi::rules().bodyLimit, std::chrono::seconds(70));
    EXPECT_EQ(BrowserLocalApi::rules().headLimit, std::chrono::seconds(40));
    EXPECT_EQ(BrowserLocalApi::rules().bodyLimit, std::chrono::seconds(40));
    LocalServiceRules rules = MessagingLocalApi::rules();
    rules.headLimit = std::chrono::milliseconds(1500);
    rules.bodyLimit = std::chrono::milliseconds(1500);
    // Takes the rules by reference and passes them on each call, so the limits must be shortened
    // before it is used.
    const auto call = [&](const char *path) {
        return failureOf(LocalServiceConnection::call(folder(), rules, "GET", QString::fromLatin1(path)));
    };
    const QString late = QStringLiteral("Служба мессенджеров не ответила вовремя. Обновите состояние");

    Reply body;
    body.body = Json{{"items", Json::array({1, 2, 3})}};
    body.stall = Reply::Stall::AfterHead;
    service.script("GET /api/stall-body", body);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(call("/api/stall-body"), late) << "headers sent, the body never ends";
    // Far above the 1.5 second limit to allow for a slow machine, yet well below the client's own
    // 70 seconds, so it fails if the shortened rules are not applied.
    EXPECT_LT(clock.elapsed(), 20000);

    Reply head;
    head.stall = Reply::Stall::BeforeHead;
    // Here not even the headers arrive. The user sees the same text as for a stalled body,
    // although a separate limit covers this stage.
    service.script("GET /api/stall-head", head);
    EXPECT_EQ(call("/api/stall-head"), late);

    Reply dropped;
    dropped.drop = true;
    // A closed connection is not a timeout and has its own text, which tells the user to start the
    // service.
    service.script("GET /api/drop", dropped);
    const QString unreachable = QStringLiteral("Не удалось связаться со службой мессенджеров. Запустите службу и обновите состояние");
    EXPECT_EQ(call("/api/drop"), unreachable);

    // Nothing listens on the port the descriptor names.
    quint16 port = 0;
    {
        // Listening without naming a port lets the system choose a free one. The number is read
        // while the probe is open, and leaving the block closes it, so the connection that follows
        // is refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    descriptor(QByteArray(R"({"port":)") + QByteArray::number(port) + R"(,"token":"t"})");
    EXPECT_EQ(call("/api/status"), unreachable);
}

TEST_F(LocalServiceConnectionTest, ValuesInPathsCannotAddressAnotherEndpoint)
{
    EXPECT_EQ(MessagingLocalApi::providerPath(QStringLiteral("/api/revoke/"), QStringLiteral("telegram")),
              QStringLiteral("/api/revoke/telegram"));
    // The key must match a known messenger exactly, including case. It is refused, not escaped, so
    // no altered key ends up in a path. The check throws directly and not through a task, hence
    // the lambda.
    for (const char *key : {"../status", "telegram/../../x", "Telegram", "", "whatsapp?x=1"})
        EXPECT_EQ(failureOf([&] { MessagingLocalApi::providerPath(QStringLiteral("/api/revoke/"), QString::fromUtf8(key)); }),
                  QStringLiteral("Неизвестный мессенджер. Выберите Telegram или WhatsApp"))
            << key;

    EXPECT_EQ(MessagingLocalApi::confirmPath(Json("out-7")), QStringLiteral("/api/confirm/out-7"));
    // A numeric id is accepted and written as its digits.
    EXPECT_EQ(MessagingLocalApi::confirmPath(Json(42)), QStringLiteral("/api/confirm/42"));
    // The slash, question mark, equals sign and hash are escaped, so the id stays one path segment
    // and cannot add a query or fragment. The dots remain, but no longer stand alone between
    // slashes.
    EXPECT_EQ(MessagingLocalApi::confirmPath(Json("../revoke/telegram?x=1#y")),
              QStringLiteral("/api/confirm/..%2Frevoke%2Ftelegram%3Fx%3D1%23y"));
    // The percent sign must be escaped as well, or the receiver would take it for the start of an
    // escape sequence.
    EXPECT_EQ(MessagingLocalApi::confirmPath(Json("50%")), QStringLiteral("/api/confirm/50%25"));
    // Escaping cannot help with "." and "..", as dots are left as they are: /api/confirm/.. would
    // resolve to /api/. An empty id would leave the path without a target, and null or an object
    // has no id to write.
    for (const Json &id : {Json(".."), Json("."), Json(""), Json(), Json::object()})
        EXPECT_EQ(failureOf([&] { MessagingLocalApi::confirmPath(id); }),
                  QStringLiteral("Служба прислала отправку с неверным номером. Обновите состояние"))
            << id.dump();

    // Each Cyrillic letter becomes its two UTF-8 bytes, and the space becomes %20, not a plus
    // sign.
    EXPECT_EQ(MessagingLocalApi::queryValue(QStringLiteral("счёт 1.pdf")), QStringLiteral("%D1%81%D1%87%D1%91%D1%82%201.pdf"));
    // The characters left alone are those that JavaScript's encodeURIComponent leaves. The
    // ampersand, equals sign and slash are escaped, so a value cannot begin another parameter.
    EXPECT_EQ(MessagingLocalApi::queryValue(QStringLiteral("a-_.!~*'()b&c=d/e")), QStringLiteral("a-_.!~*'()b%26c%3Dd%2Fe"));
}

TEST(BrowserLocalApiTest, ErrorTableMatchesOnlyTextCodes)
{
    const QString addresses = QStringLiteral("Укажите адреса вида https://example.org, по одному на строку, без пути и порта");
    EXPECT_EQ(BrowserLocalApi::_errorText(Json("tab_limit")), QStringLiteral("Открыто восемь вкладок. Закройте ненужные"));
    EXPECT_EQ(BrowserLocalApi::_errorText(Json("site_not_granted")),
              QStringLiteral("Сначала добавьте сайт в разрешённые и сохраните настройки"));
    EXPECT_EQ(BrowserLocalApi::_errorText(Json("unknown_requires_review")),
              QStringLiteral("Проверьте неопределённый результат перед новым открытием страницы"));
    EXPECT_EQ(BrowserLocalApi::_errorText(Json("browser_disabled")), QStringLiteral("Включите отдельный браузер и сохраните настройки"));
    for (const char *code : {"invalid_policy", "exact_origins_required", "invalid_https_url"})
        EXPECT_EQ(BrowserLocalApi::_errorText(Json(code)), addresses) << code;
    const QString fallback = QStringLiteral("Браузер не выполнил операцию. Проверьте разрешения и состояние службы");
    // Anything but a known string gets the general text without an error of its own. An array
    // holding a known code is not unwrapped.
    for (const Json &code : {Json("nope"), Json(), Json(3), Json::array({"tab_limit"})})
        EXPECT_EQ(BrowserLocalApi::_errorText(code), fallback) << code.dump();
}

TEST(BrowserLocalApiTest, ActionsGoToTheActionPathWithTheirArguments)
{
    TempDir temp;
    LocalServiceStandin service(LocalServiceStandin::Kind::Browser, temp.path());
    ASSERT_TRUE(service.start());
    BrowserLocalApi api(temp.path());
    EXPECT_EQ(runSync(api.action(QStringLiteral("tabs")))["tabs"], Json::array());
    Reply refused;
    refused.status = 403;
    refused.body = Json{{"error", "tab_limit"}};
    service.script("POST /api/action", refused);
    EXPECT_EQ(failureOf(api.action(QStringLiteral("navigate"), Json{{"url", "https://example.org/"}})),
              QStringLiteral("Открыто восемь вкладок. Закройте ненужные"));
    ASSERT_EQ(service.requests().size(), 2);
    // The client puts "browser." before the action's name and sends an empty object when no
    // arguments are given. The comparison is byte for byte, so it also fixes the key order and the
    // lack of spaces.
    EXPECT_EQ(service.requests()[0].body, R"({"action":"browser.tabs","args":{}})");
    EXPECT_EQ(service.requests()[1].json(), (Json{{"action", "browser.navigate"}, {"args", {{"url", "https://example.org/"}}}}));
    // A folder without a descriptor gives the browser's own wording, not the messaging one checked
    // earlier.
    EXPECT_EQ(failureOf(BrowserLocalApi(temp.file("none")).request(QStringLiteral("/api/status"))),
              QStringLiteral("Служба браузера не установлена или не запущена"));
}
