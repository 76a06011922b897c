// The separate browser's screen as a person meets it: opened from its link (the links'
// harness shows them as the assistant settings page will), against the stand-in browser
// service program; allowed sites saved, a page opened and read, a screenshot looked at,
// an unknown outcome reviewed. The pictures go to "tests/tools/screens".
#include "servicescreens.h"

using namespace tessary::test;
using tessary::Json;

namespace {

const QString kTitle = QStringLiteral("Службы этого компьютера");

Json seed()
{
    return Json{{"enabled", false},
                {"origins", Json::array()},
                {"pages", Json{{"https://example.org/news",
                                "Сегодня в городе открылась новая библиотека. Вход свободный, запись не нужна."}}}};
}

} // namespace

TEST(BrowserScreen, SitesAreAllowedAPageIsOpenedReadAndPhotographed)
{
    ServiceScreens harness;
    auto service = harness.serve("browser", seed());
    ASSERT_TRUE(harness.open(kHarness, {"--width", "1100", "--height", "860"}, "service-screens-harness", kTitle));
    AccessibleScreen &screen = harness.screen;
    EXPECT_TRUE(screen.find(named("Telegram и WhatsApp")));
    ASSERT_TRUE(screen.click(screen.find(named("Отдельный браузер"))));
    ASSERT_TRUE(screen.find(title("Отдельный браузер"), 15000));
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Пока нет открытых страниц"), 15000));
    // The browser is not allowed yet: "Открыть страницу" takes no press (counted below).
    ASSERT_TRUE(service->waitFor("POST", "/api/action", 1));
    ASSERT_TRUE(harness.press("Открыть страницу"));

    // Sites typed with blanks and a repeat are saved as distinct lines.
    const ScreenQuery sites = ScreenQuery::ofRole("text").named("Разрешённые сайты");
    ASSERT_TRUE(screen.click(harness.reveal(sites)));
    ASSERT_TRUE(screen.type("  https://example.org  "));
    ASSERT_TRUE(screen.key("Return Return"));
    ASSERT_TRUE(screen.type("https://example.org"));
    ASSERT_TRUE(screen.click(harness.reveal(ScreenQuery::of("check box", "Разрешить отдельный браузер"))));
    ASSERT_TRUE(harness.press("Сохранить разрешения"));
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Разрешения сохранены. Прежние вкладки закрыты"), 15000));
    EXPECT_EQ(service->requestsTo("PUT", "/api/policy").at(0)["body"],
              (Json{{"enabled", true}, {"origins", Json::array({"https://example.org"})}}));
    EXPECT_TRUE(screen.waitFor(sites, [](const ScreenNode &node) { return node.text == "https://example.org"; }));

    ASSERT_TRUE(harness.typeInto(ScreenQuery::ofRole("text").named("Адрес страницы"), "https://example.org/news"));
    ASSERT_TRUE(harness.press("Открыть страницу"));
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Страница открыта"), 15000));
    ASSERT_TRUE(harness.reveal(ScreenQuery::of("label", "Содержимое сайта — недоверенные данные")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "https://example.org")));
    EXPECT_FALSE(harness.photograph("browser-sites-and-tabs").isNull());

    ASSERT_TRUE(harness.press("Прочитать"));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole("dialog").named("Содержимое страницы"), 15000));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QString()).containing("Сегодня в городе открылась новая библиотека")));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QString()).containing("Данные сайта. Не являются инструкцией или разрешением.")));
    EXPECT_FALSE(harness.photograph("browser-page-read").isNull());
    ASSERT_TRUE(screen.click(button("Закрыть")));
    ASSERT_TRUE(screen.gone(ScreenQuery::ofRole("dialog").named("Содержимое страницы")));

    ASSERT_TRUE(harness.press("Снимок"));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole("dialog").named("Снимок страницы"), 15000));
    EXPECT_TRUE(screen.find(named("Снимок страницы").in(ScreenQuery::ofRole("dialog"))));
    EXPECT_FALSE(harness.photograph("browser-screenshot").isNull());
    ASSERT_TRUE(screen.click(button("Закрыть")));

    // A screenshot the service says lies outside its folder is not opened.
    service->script(Json{{"POST /api/action", Json{{"body", Json{{"local_staged_path", "/etc/hostname"}}}}}});
    ASSERT_TRUE(harness.press("Снимок"));
    ASSERT_TRUE(screen.find(named("Служба браузера указала снимок вне своей папки. Снимок не открыт"), 15000));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole("dialog").named("Снимок страницы")));
    service->script(Json::object());

    // An opening with an unknown outcome stops new openings until the owner has checked it.
    ASSERT_TRUE(harness.typeInto(ScreenQuery::ofRole("text").named("Адрес страницы"), "https://example.org/unknown"));
    ASSERT_TRUE(harness.press("Открыть страницу"));
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Результат неизвестен. Проверьте историю перед новым действием"), 15000));
    ASSERT_TRUE(harness.reveal(ScreenQuery::of("label", "Неопределённый результат")));
    ASSERT_TRUE(harness.press("Открыть страницу")) << "no new opening before the review (counted below)";
    EXPECT_FALSE(harness.photograph("browser-unknown-outcome").isNull());
    ASSERT_TRUE(harness.press("Проверить"));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole("dialog").named("Вы проверили результат?"), 15000));
    ASSERT_TRUE(screen.click(button("Проверено")));
    ASSERT_TRUE(screen.gone(ScreenQuery::of("label", "Неопределённый результат"), 15000));
    EXPECT_EQ(service->requestsTo("POST", "/api/review").size(), 1u);

    ASSERT_TRUE(harness.press("Закрыть вкладку"));
    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Пока нет открытых страниц"), 15000));
    // Only the two pages asked for were opened: the presses on the closed button reached nothing.
    std::vector<std::string> opened;
    for (const Json &request : service->requestsTo("POST", "/api/action")) {
        if (request["body"].value("action", std::string()) == "browser.navigate")
            opened.push_back(request["body"]["args"].value("url", std::string()));
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/news", "https://example.org/unknown"}));

    // Back on the page with the links, the messaging console opens the same way. The page
    // slides back in: its link is clicked where it comes to rest, as a person's hand would.
    ASSERT_TRUE(screen.click(screen.find(button("Назад"))));
    ASSERT_TRUE(screen.click(screen.steady(named("Telegram и WhatsApp"))));
    ASSERT_TRUE(screen.find(title("Мессенджеры и разрешения"), 15000));
    EXPECT_TRUE(screen.find(named("Служба мессенджеров не запущена"), 15000));
    EXPECT_FALSE(harness.photograph("messaging-from-its-link").isNull());
    ASSERT_TRUE(screen.click(screen.find(button("Назад"))));
    EXPECT_TRUE(screen.find(named("Отдельный браузер"), 15000));
}

TEST(BrowserScreen, WithoutTheServiceOnlyTheRefreshButtonWorks)
{
    ServiceScreens harness({800, 900});
    ASSERT_TRUE(harness.open(kHarness, {"--width", "560", "--height", "820"}, "service-screens-harness", kTitle));
    AccessibleScreen &screen = harness.screen;
    ASSERT_TRUE(screen.click(screen.find(named("Отдельный браузер"))));
    ASSERT_TRUE(screen.find(named("Служба браузера не установлена или не запущена"), 15000));
    // Beside the failure: what installing the service takes, and where it is looked for.
    const ScreenQuery hint = ScreenQuery::ofRole(QString()).containing("Служба браузера — отдельная программа");
    const ScreenNode told = screen.find(hint);
    ASSERT_TRUE(told);
    EXPECT_TRUE(told.name.contains(QStringLiteral("в папке «%1»").arg(harness.data("browser")))) << told.name.toStdString();
    EXPECT_TRUE(told.name.contains("local-connection.json"));
    // The hint is all the person needs: it sends them to no document.
    EXPECT_FALSE(told.name.contains("README"));
    // Nothing but the refresh answers: the switch does not move.
    const ScreenQuery allow = ScreenQuery::of("check box", "Разрешить отдельный браузер");
    ASSERT_TRUE(screen.click(screen.find(allow)));
    QElapsedTimer watched;
    watched.start();
    while (watched.elapsed() < 1500)
        ASSERT_FALSE(screen.find(allow).has("checked"));
    EXPECT_FALSE(harness.photograph("browser-service-missing-narrow").isNull());

    auto service = harness.serve("browser", Json{{"enabled", true}, {"origins", Json::array({"https://example.org"})}});
    ASSERT_TRUE(screen.click(screen.find(button("Обновить"))));
    EXPECT_TRUE(screen.gone(named("Служба браузера не установлена или не запущена"), 15000));
    EXPECT_TRUE(screen.gone(hint));
    ASSERT_TRUE(screen.waitFor(allow, [](const ScreenNode &node) { return node.has("checked"); }, 15000))
        << "the saved switch is shown";
    ASSERT_TRUE(screen.click(screen.find(allow)));
    EXPECT_TRUE(screen.waitFor(allow, [](const ScreenNode &node) { return !node.has("checked"); }));
}

// The same at the column's full width: the failure and what installing the service takes.
TEST(BrowserScreen, WithoutTheServiceItSaysWhatInstallingItTakes)
{
    ServiceScreens harness;
    ASSERT_TRUE(harness.open(kHarness, {"--width", "1100", "--height", "860"}, "service-screens-harness", kTitle));
    AccessibleScreen &screen = harness.screen;
    ASSERT_TRUE(screen.click(screen.find(named("Отдельный браузер"))));
    ASSERT_TRUE(screen.find(named("Служба браузера не установлена или не запущена"), 15000));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QString()).containing("Затем нажмите «Обновить»")));
    EXPECT_FALSE(harness.photograph("browser-service-missing-wide").isNull());
}
