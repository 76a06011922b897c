// The messaging console as a person meets it in "tessary --messaging-settings": the real
// program on a private display, read through the accessibility tree, against the
// stand-in messaging service program; every state it passes through is photographed into
// "tests/tools/screens".
#include "servicescreens.h"

using namespace tessary::test;
using tessary::Json;

namespace {

const QString kStatusStopped = QStringLiteral("Аккаунт не подключён");
const QString kTwoStep = QStringLiteral("Введите пароль двухэтапной проверки");
const QString kCode = QStringLiteral("Код входа");
const QString kTwoStepPassword = QStringLiteral("Пароль двухэтапной проверки, если включён");

Json seed()
{
    Json state = Json::object();
    state["providers"] = Json{{"telegram", Json{{"state", "login_required"}, {"app_configured", true}}},
                              {"whatsapp", Json{{"state", "login_required"}}}};
    state["two_factor_password"] = "пароль";
    state["history"] = Json{{"@buh", Json::array({Json{{"text", "Пришлите, пожалуйста, счёт за май"}, {"date", "2024-05-02"}, {"message_id", 10}},
                                                  Json{{"text", ""}, {"date", "2024-05-03"}, {"message_id", 11},
                                                       {"attachment", Json{{"name", "счёт-май.pdf"}, {"media_id", "m-11"}}}}})}};
    return state;
}

// A secret field of the Telegram login, by its name, in view above "Завершить вход".
ScreenQuery loginSecret(ServiceScreens &console, const QString &name)
{
    const ScreenQuery secret = ScreenQuery::of("password text", name);
    console.reveal(button("Завершить вход"));
    for (int turn = 0; turn < 8 && !console.screen.look(secret, 300); ++turn)
        console.screen.wheel(console.window().center(), -1);
    return secret;
}

// The screen's next quiet refresh once no action runs, as the service sees it: the screen
// reads the outbox only after it has shown the status it read just before.
bool nextQuietRefresh(ServiceScreens &console, const StandinProgram &service)
{
    if (!console.screen.gone(named("Выполняется действие")))
        return false;
    const size_t reads = service.requestsTo("GET", "/api/outbox").size();
    return service.waitFor("GET", "/api/outbox", reads + 1);
}

} // namespace

TEST(MessagingScreen, APersonConnectsTelegramGrantsRightsFindsAFileAndConfirmsASend)
{
    ServiceScreens console;
    // "systemctl --user" of this test: a user's service manager that knows no messaging unit.
    QDir().mkpath(console.dir.file("systemd"));
    console.environment.insert("TESSARY_SYSTEMD_STANDIN", console.dir.file("systemd"));
    console.environment.insert("PATH", QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/systemd-standin:")
                                           + console.environment.value("PATH"));
    ASSERT_TRUE(console.open(kProgram, {"--messaging-settings"}, "tessary", "Тессари"));
    AccessibleScreen &screen = console.screen;

    // No service: the screen says so at once, and the Telegram section is there.
    ASSERT_TRUE(screen.find(named("Служба мессенджеров не запущена"), 20000));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", kStatusStopped)));
    EXPECT_TRUE(screen.find(title("Мессенджеры и разрешения")));
    EXPECT_TRUE(screen.find(button("Подключить Telegram по QR")));
    EXPECT_FALSE(console.photograph("messaging-service-stopped").isNull());

    // Starting a service that was never installed says so, and beside it how the service is
    // installed and where the program looks for it.
    ASSERT_TRUE(console.press("Запустить службу"));
    ASSERT_TRUE(screen.find(named("Служба мессенджеров ещё не установлена"), 20000));
    const ScreenNode hint = screen.find(ScreenQuery::ofRole(QString()).containing("Служба мессенджеров — отдельная программа"));
    ASSERT_TRUE(hint);
    EXPECT_TRUE(hint.name.contains(QStringLiteral("в папке «%1»").arg(console.data("messaging")))) << hint.name.toStdString();
    EXPECT_TRUE(hint.name.contains("«tessary-messaging.service»"));
    EXPECT_FALSE(console.photograph("messaging-service-not-installed").isNull());

    auto service = console.serve("messaging", seed());
    ASSERT_TRUE(console.press("Обновить состояние"));
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Нужен вход в аккаунт"), 15000));
    EXPECT_TRUE(screen.gone(named("Служба мессенджеров ещё не установлена")));
    EXPECT_TRUE(screen.gone(ScreenQuery::ofRole(QString()).containing("Служба мессенджеров — отдельная программа")));

    // By QR code: the code appears with the line that says where to scan it.
    ASSERT_TRUE(console.press("Подключить Telegram по QR"));
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Telegram на телефоне → Настройки → Устройства → Подключить устройство"), 15000));
    EXPECT_TRUE(console.reveal(named("QR-код для входа")));
    EXPECT_TRUE(screen.find(button("Обновить QR-код")));
    EXPECT_EQ(service->requestsTo("POST", "/api/connect/telegram").at(0)["body"], Json::object());
    EXPECT_FALSE(console.photograph("messaging-qr").isNull());

    // By login code: the service then asks for the two-step password.
    ASSERT_TRUE(console.typeInto(ScreenQuery::ofRole("text").named("Номер телефона с кодом страны"), "+79161234567"));
    ASSERT_TRUE(console.press("Получить код входа"));
    ASSERT_TRUE(service->waitFor("POST", "/api/telegram/code", 1));
    EXPECT_EQ(service->requestsTo("POST", "/api/telegram/code").at(0)["body"], (Json{{"phone", "+79161234567"}}));
    // The service no longer offers a QR code, so the screen drops it at its next quiet
    // refresh and all under it moves up by the code's height: a person reaches for the
    // login fields once that has happened. A click aimed before then landed where
    // "Завершить вход" had been, and the login was never asked for.
    ASSERT_TRUE(nextQuietRefresh(console, *service));
    EXPECT_TRUE(screen.gone(named("QR-код для входа"))) << "the QR code the service dropped has left the screen";
    ASSERT_TRUE(console.typeSecret(loginSecret(console, kCode), "12345"));
    ASSERT_TRUE(console.press("Завершить вход"));
    ASSERT_TRUE(screen.find(named(kTwoStep).in(ScreenQuery::ofRole("frame")), 15000));
    EXPECT_EQ(service->requestsTo("POST", "/api/telegram/login").at(0)["body"], (Json{{"code", "12345"}, {"password", ""}}));
    EXPECT_FALSE(console.photograph("messaging-code-asked").isNull());

    ASSERT_TRUE(console.typeSecret(loginSecret(console, kCode), "12345"));
    ASSERT_TRUE(console.typeSecret(loginSecret(console, kTwoStepPassword), "пароль"));
    ASSERT_TRUE(console.press("Завершить вход"));
    ASSERT_TRUE(console.ready(ScreenQuery::of("label", "Подключён: Анна Петрова")));
    EXPECT_TRUE(screen.gone(button("Подключить Telegram по QR"))) << "a connected Telegram needs no connection section";

    // Rights for 7 days with one checked recipient, saved as one grant.
    ASSERT_TRUE(screen.click(console.reveal(ScreenQuery::of("check box", "Отправлять текст"))));
    ASSERT_TRUE(screen.click(console.reveal(ScreenQuery::of("check box", "Читать историю выбранных чатов"))));
    ASSERT_TRUE(console.typeInto(ScreenQuery::ofRole("text").named("Точный @username или me для «Избранного»"), "@buh"));
    ASSERT_TRUE(console.press("Проверить получателя"));
    ASSERT_TRUE(console.ready(ScreenQuery::of("label", "buh")));
    ASSERT_TRUE(console.press("Сохранить разрешения"));
    ASSERT_TRUE(service->waitFor("PUT", "/api/permissions/telegram", 1));
    const Json grant = service->requestsTo("PUT", "/api/permissions/telegram").at(0)["body"];
    EXPECT_EQ(grant["send_text"], true);
    EXPECT_EQ(grant["history_read"], true);
    EXPECT_EQ(grant["recipients"], Json::array({Json{{"id", "@buh"}, {"title", "buh"}}}));
    EXPECT_TRUE(console.ready(ScreenQuery::of("check box", "Отправлять текст")).has("checked"))
        << "the refresh after saving shows the saved right";
    EXPECT_FALSE(console.photograph("messaging-permissions").isNull());

    // A file found in the chat's history.
    ASSERT_TRUE(console.typeInto(ScreenQuery::ofRole("text").named("Поиск в чате, например счёт"), "счёт"));
    ASSERT_TRUE(console.press("Найти сообщения и вложения"));
    ASSERT_TRUE(console.ready(ScreenQuery::of("label", "счёт-май.pdf")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "2024-05-03 · сообщение 11")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Пришлите, пожалуйста, счёт за май")));
    EXPECT_FALSE(console.photograph("messaging-history").isNull());

    // A message by hand: it waits in the outbox until it is confirmed here.
    ASSERT_TRUE(console.typeInto(ScreenQuery::ofRole("text").named("Сообщение или подпись к файлу"), "Счёт получен, спасибо"));
    ASSERT_TRUE(console.press("Подготовить отправку"));
    ASSERT_TRUE(console.ready(ScreenQuery::of("label", "Ожидает вашего подтверждения")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "telegram → @buh")));
    EXPECT_EQ(service->requestsTo("POST", "/api/drafts").at(0)["body"],
              (Json{{"account", "telegram"}, {"recipient_id", "@buh"}, {"text", "Счёт получен, спасибо"},
                    {"attachment_id", ""}, {"permission_revision", 2}}));
    EXPECT_FALSE(console.photograph("messaging-outbox").isNull());
    ASSERT_TRUE(console.press("Подтвердить эту отправку"));
    ASSERT_TRUE(console.ready(ScreenQuery::of("label", "Мессенджер принял отправку. Прочтение получателем не подтверждено.")));
    size_t confirmations = 0;
    for (const Json &request : service->requests())
        confirmations += request["target"].get<std::string>().rfind("/api/confirm/out-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(confirmations, 1u);
    for (const Json &request : service->requests())
        EXPECT_EQ(request["authorization"].get<std::string>().rfind("Bearer ", 0), 0u) << request.dump();
}

TEST(MessagingScreen, TypingDuringQuietRefreshesKeepsTheFieldItsFocusAndItsText)
{
    ServiceScreens console({900, 900});
    Json state = seed();
    state["providers"]["telegram"] = Json{{"state", "ready"}, {"label", "Анна Петрова"}, {"app_configured", true}};
    state["accounts"] = Json::array({Json{{"id", "telegram"}, {"send_text", true}, {"require_confirmation", true},
                                          {"recipients", Json::array({Json{{"id", "@buh"}, {"title", "Бухгалтерия"}}})},
                                          {"revision", 1}}});
    auto service = console.serve("messaging", state);
    ASSERT_TRUE(console.open(kProgram, {"--messaging-settings"}, "tessary", "Тессари"));
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Подключён: Анна Петрова"), 20000));

    // Every status answer now takes two seconds: a quiet refresh is nearly always on its way.
    service->script(Json{{"GET /api/status", Json{{"delay_ms", 2000}}}});
    const ScreenQuery field = ScreenQuery::ofRole("text").named("Сообщение или подпись к файлу");
    ASSERT_TRUE(screen.click(console.reveal(field)));
    const size_t before = service->requestsTo("GET", "/api/status").size();
    const QString text = QStringLiteral("Добрый день! Пересылаю акт сверки за второй квартал, проверьте, пожалуйста.");
    for (const QString &word : text.split(QLatin1Char(' '))) {
        ASSERT_TRUE(screen.type(word + QLatin1Char(' ')));
        QThread::msleep(250);
    }
    ASSERT_TRUE(service->waitFor("GET", "/api/status", before + 1))
        << "the quiet refresh ran while the person typed";
    const ScreenNode typed = screen.waitFor(field, [&](const ScreenNode &node) { return node.text == text + QLatin1Char(' '); });
    ASSERT_TRUE(typed) << "every key reached the field";
    EXPECT_TRUE(typed.has("focused")) << "the field kept the focus";
    EXPECT_FALSE(screen.look(named("Выполняется действие"))) << "no busy bar for a quiet refresh";
    EXPECT_FALSE(console.photograph("messaging-typing-during-refresh").isNull());

    // The console at a phone's width.
    const std::optional<QString> window = screen.display().waitForWindow("messagingSettings", 5000);
    ASSERT_TRUE(window);
    ASSERT_TRUE(screen.display().resize(*window, {440, 860}));
    ASSERT_TRUE(screen.waitFor(ScreenQuery::ofRole("frame"), [](const ScreenNode &node) { return node.rect.width() <= 460; }));
    EXPECT_FALSE(console.photograph("messaging-narrow").isNull());
}

// A service that lists thousands of sends: the console opens and answers as ever, keeps
// the outbox within a list of bounded height that scrolls on its own (a card for each send
// made the page thousands of cards long, froze the console for seconds and took hundreds of
// megabytes), and says how many sends it keeps.
TEST(MessagingScreen, AnOutboxOfThousandsOfSendsScrollsWithinABoundedList)
{
    // Tall enough for the whole page above the outbox and the list's first cards.
    ServiceScreens console({1100, 2000});
    Json state = seed();
    state["providers"]["telegram"] = Json{{"state", "ready"}, {"label", "Анна Петрова"}, {"app_configured", true}};
    state["accounts"] = Json::array({Json{{"id", "telegram"}, {"send_text", true}, {"require_confirmation", true},
                                          {"recipients", Json::array({Json{{"id", "@buh"}, {"title", "Бухгалтерия"}}})},
                                          {"revision", 1}}});
    state["outbox"] = Json::array();
    for (int i = 0; i < 2000; ++i)
        state["outbox"].push_back(Json{{"id", "out-" + std::to_string(i)},
                                       {"state", "sent"},
                                       {"payload", Json{{"account", "telegram"}, {"recipient_id", "@buh"},
                                                        {"text", "Письмо номер " + std::to_string(i)},
                                                        {"attachment_id", ""}}}});
    auto service = console.serve("messaging", state);
    ASSERT_TRUE(console.open(kProgram, {"--messaging-settings"}, "tessary", "Тессари"));
    AccessibleScreen &screen = console.screen;
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Подключён: Анна Петрова"), 20000));
    const std::optional<QString> window = screen.display().waitForWindow("messagingSettings", 5000);
    ASSERT_TRUE(window);
    ASSERT_TRUE(screen.display().resize(*window, {1100, 2000}));
    ASSERT_TRUE(screen.waitFor(ScreenQuery::ofRole("frame"), [](const ScreenNode &node) { return node.rect.height() >= 1900; }));
    // The list takes its height once its first cards are made.
    const ScreenQuery outboxList = ScreenQuery::of("list", "Отправки");
    const ScreenNode shown = screen.waitFor(outboxList, [](const ScreenNode &node) { return node.rect.height() >= 600; });
    ASSERT_TRUE(shown) << screen.tree().toStdString();
    EXPECT_LE(shown.rect.height(), console.window().height()) << "the outbox is a list of bounded height, not a page of cards";
    // The page scrolls the whole list into view when the wheel turns beside it.
    ScreenNode list = screen.look(outboxList);
    for (int turn = 0; turn < 40 && !console.page().contains(list.rect); ++turn) {
        screen.wheel(QPoint(console.window().left() + 20, console.page().center().y()), 3);
        QThread::msleep(300);
        list = screen.look(outboxList, 2000);
    }
    ASSERT_TRUE(console.page().contains(list.rect)) << screen.tree().toStdString();
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Письмо номер 0"), 10000));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Показаны первые 500 отправок из 2000")));
    EXPECT_FALSE(screen.look(ScreenQuery::of("label", "Письмо номер 40"))) << "later sends wait below, inside the list";
    EXPECT_FALSE(console.photograph("messaging-long-outbox").isNull());
    // The console still answers: a send is prepared as ever.
    ASSERT_TRUE(console.typeInto(ScreenQuery::ofRole("text").named("Сообщение или подпись к файлу"), "Счёт получен"));
    ASSERT_TRUE(console.press("Подготовить отправку"));
    ASSERT_TRUE(service->waitFor("POST", "/api/drafts", 1));
}
