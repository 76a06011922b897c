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

// The Telegram login's secret fields, the code (0) and the two-step password (1). The
// accessibility bridge reads a secret field out without its name, so they are told apart
// by their order, both in view above "Завершить вход".
ScreenQuery loginSecret(ServiceScreens &console, int index)
{
    const ScreenQuery secrets = ScreenQuery::ofRole("password text");
    console.reveal(button("Завершить вход"));
    for (int turn = 0; turn < 8 && !console.screen.look(secrets.at(1), 300); ++turn)
        console.screen.wheel(console.window().center(), -1);
    return secrets.at(index);
}

} // namespace

TEST(MessagingScreen, APersonConnectsTelegramGrantsRightsFindsAFileAndConfirmsASend)
{
    ServiceScreens console;
    ASSERT_TRUE(console.open(kProgram, {"--messaging-settings"}, "tessary", "Тессари"));
    AccessibleScreen &screen = console.screen;

    // No service: the screen says so at once, and the Telegram section is there.
    ASSERT_TRUE(screen.find(named("Служба мессенджеров не запущена"), 20000));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", kStatusStopped)));
    EXPECT_TRUE(screen.find(title("Мессенджеры и разрешения")));
    EXPECT_TRUE(screen.find(button("Подключить Telegram по QR")));
    EXPECT_FALSE(console.photograph("messaging-service-stopped").isNull());

    auto service = console.serve("messaging", seed());
    ASSERT_TRUE(console.press("Обновить состояние"));
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Нужен вход в аккаунт"), 15000));
    EXPECT_TRUE(screen.gone(named("Служба мессенджеров не запущена")));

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
    ASSERT_TRUE(console.typeSecret(loginSecret(console, 0), "12345"));
    ASSERT_TRUE(console.press("Завершить вход"));
    ASSERT_TRUE(screen.find(named(kTwoStep).in(ScreenQuery::ofRole("frame")), 15000));
    EXPECT_EQ(service->requestsTo("POST", "/api/telegram/login").at(0)["body"], (Json{{"code", "12345"}, {"password", ""}}));
    EXPECT_FALSE(console.photograph("messaging-code-asked").isNull());

    ASSERT_TRUE(console.typeSecret(loginSecret(console, 0), "12345"));
    ASSERT_TRUE(console.typeSecret(loginSecret(console, 1), "пароль"));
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
