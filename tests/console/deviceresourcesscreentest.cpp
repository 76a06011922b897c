// The resources panel and the folder browser as a person meets them: a console paired with
// the computer "host-1" browses that computer's granted folders through signed resource
// commands, delivered by the stand-in relay and admitted by the computer's own security
// broker; the harness's log tells what reached the relay and what the computer ran. The
// screens are found and operated through the accessibility tree and photographed.
#include "devicescreens.h"
#include "runsync.h"

#include <QDir>

using namespace tessary::test;

namespace {

constexpr QSize kWindow{900, 1500};

ScreenQuery row(const QString &device)
{
    return ScreenQuery::of("panel", device);
}

ScreenQuery item(const QString &name)
{
    return ScreenQuery::of("list item", name);
}

ScreenQuery label(const QString &text)
{
    return ScreenQuery::of("label", text);
}

// The browser's app bar, which names the computer whose folders it shows.
ScreenQuery appBar(const QString &device)
{
    return label(device).in(ScreenQuery::ofRole("tool bar"));
}

// The names of the listed entries, in order.
QStringList listed(AccessibleScreen &screen)
{
    QStringList names;
    for (const ScreenNode &node : screen.all(ScreenQuery::ofRole("list item")))
        names << node.name;
    return names;
}

QStringList notes(int from, int to)
{
    QStringList names;
    for (int index = from; index <= to; ++index)
        names << QStringLiteral("заметка-%1.txt").arg(index, 2, 10, QLatin1Char('0'));
    return names;
}

} // namespace

TEST(DeviceResourcesScreen, AConsolePagesAComputersGrantedFoldersThroughSignedCommands)
{
    DeviceScreens page("resources", kWindow);
    ASSERT_TRUE(page.frame) << "the scene did not open";
    AccessibleScreen &screen = page.screen;

    // Confirmed computers only, and no grants card on a console.
    ASSERT_TRUE(screen.find(label("Папки и голос на устройства")));
    EXPECT_TRUE(screen.find(label("Прямые действия, без ожидания Codex")));
    EXPECT_TRUE(screen.find(button("Папки устройства").in(row("Рабочий компьютер"))));
    EXPECT_TRUE(screen.find(button("Папки устройства").in(row("Ноутбук с Windows"))));
    for (const QString &absent : QStringList{"Отозванный компьютер", "Неподтверждённый компьютер", "Телефон", "Пульт"})
        EXPECT_FALSE(screen.look(row(absent))) << absent.toStdString();
    EXPECT_FALSE(screen.look(label("Доступ к этому компьютеру")));
    EXPECT_FALSE(page.photograph("device-resources-console").isNull());

    ASSERT_TRUE(screen.click(button("Папки устройства").in(row("Рабочий компьютер"))));
    ASSERT_TRUE(screen.find(appBar("Рабочий компьютер")));
    ASSERT_TRUE(screen.find(item("Фото 2024"), 30000));
    EXPECT_TRUE(screen.find(label("Разрешённые папки")));
    EXPECT_EQ(listed(screen), (QStringList{"Документы", "Фото 2024"}));
    EXPECT_FALSE(screen.look(button("Далее"))) << "the granted folders are never paged";
    EXPECT_FALSE(page.photograph("folder-browser-roots").isNull());

    ASSERT_TRUE(screen.click(item("Документы")));
    ASSERT_TRUE(screen.find(item("заметка-18.txt"), 30000));
    EXPECT_TRUE(screen.find(label("Документы/")));
    EXPECT_EQ(listed(screen), QStringList({"Архив", "Отчёты"}) + notes(1, 18));
    EXPECT_EQ(screen.find(item("Архив")).description, "Папка");
    EXPECT_EQ(screen.find(item("заметка-03.txt")).description, "30 байт");
    EXPECT_FALSE(page.photograph("folder-browser-page-1").isNull());
    // No earlier page yet: "Назад" asks nothing.
    const int firstPage = page.count("relay POST /api/resource-actions ");
    ASSERT_TRUE(screen.click(button("Назад")));
    QThread::msleep(500);
    EXPECT_EQ(page.count("relay POST /api/resource-actions "), firstPage);

    ASSERT_TRUE(screen.click(button("Далее")));
    ASSERT_TRUE(screen.find(item("заметка-24.txt"), 30000));
    EXPECT_EQ(listed(screen), notes(19, 24));
    EXPECT_FALSE(page.photograph("folder-browser-page-2").isNull());
    // The last page: "Далее" asks nothing.
    const int lastPage = page.count("relay POST /api/resource-actions ");
    ASSERT_TRUE(screen.click(button("Далее")));
    QThread::msleep(500);
    EXPECT_EQ(page.count("relay POST /api/resource-actions "), lastPage);
    ASSERT_TRUE(screen.click(button("Назад")));
    ASSERT_TRUE(screen.find(item("Архив"), 30000));
    EXPECT_EQ(listed(screen).size(), 20);

    ASSERT_TRUE(screen.click(item("Отчёты")));
    ASSERT_TRUE(screen.find(label("Документы/Отчёты"), 30000));
    ASSERT_TRUE(screen.find(item("план.txt"), 30000));
    EXPECT_EQ(listed(screen), (QStringList{"итоги года.txt", "план.txt"}));
    ASSERT_TRUE(screen.click(button("Вверх")));
    ASSERT_TRUE(screen.find(item("Архив"), 30000));
    EXPECT_TRUE(screen.find(label("Документы/")));

    // A folder that became a link is refused, and the items of the folder left go with it.
    ASSERT_TRUE(page.send("link-folder Архив"));
    ASSERT_TRUE(screen.click(item("Архив")));
    const ScreenQuery refusal = ScreenQuery::of("text", "Переход по ссылкам запрещён. Откройте для сети исходную папку.");
    ASSERT_TRUE(screen.find(refusal, 30000));
    EXPECT_TRUE(screen.find(label("Документы/Архив")));
    EXPECT_TRUE(listed(screen).isEmpty());
    EXPECT_FALSE(screen.look(label("Нет доступных элементов. Папки разрешаются на самом устройстве.")));
    EXPECT_FALSE(page.photograph("folder-browser-link-refused").isNull());
    ASSERT_TRUE(page.send("unlink-folder Архив"));
    ASSERT_TRUE(screen.click(button("Обновить список")));
    ASSERT_TRUE(screen.find(label("Нет доступных элементов. Папки разрешаются на самом устройстве."), 30000));
    EXPECT_FALSE(screen.look(refusal));
    EXPECT_FALSE(page.photograph("folder-browser-empty").isNull());

    // Backspace goes up, to the top of the granted folder and then to the granted folders.
    ASSERT_TRUE(screen.key("BackSpace"));
    ASSERT_TRUE(screen.find(item("Отчёты"), 30000));
    ASSERT_TRUE(page.waitForLines("executed resource-", page.count("relay POST /api/resource-actions ")));
    QThread::msleep(300);
    ASSERT_TRUE(screen.key("BackSpace"));
    ASSERT_TRUE(screen.find(label("Разрешённые папки"), 30000));
    EXPECT_TRUE(screen.gone(button("Далее")));

    // Every load was one signed command, and the computer ran each once.
    const int posted = page.count("relay POST /api/resource-actions ");
    EXPECT_GE(posted, 10);
    ASSERT_TRUE(page.waitForLines("executed resource-", posted));
    EXPECT_EQ(page.count("executed resource-"), posted);

    // Escape closes the browser; a computer that is not on line says so.
    ASSERT_TRUE(screen.key("Escape"));
    ASSERT_TRUE(screen.gone(appBar("Рабочий компьютер")));
    ASSERT_TRUE(screen.click(button("Папки устройства").in(row("Ноутбук с Windows"))));
    ASSERT_TRUE(screen.find(ScreenQuery::of("text", "Устройство не в сети"), 30000));
    EXPECT_FALSE(page.photograph("folder-browser-offline").isNull());
    ASSERT_TRUE(screen.click(button("Закрыть папки устройства")));
    EXPECT_TRUE(screen.gone(appBar("Ноутбук с Windows")));
    EXPECT_EQ(page.count("relay POST /api/resource-actions "), posted) << "nothing was sent to a computer off line";
}

TEST(DeviceResourcesScreen, OnAComputerThePanelEndsWithItsOwnGrantsCard)
{
    DeviceScreens page("host-files", kWindow);
    ASSERT_TRUE(page.frame) << "the scene did not open";
    AccessibleScreen &screen = page.screen;
    const ScreenNode own = screen.find(row("Этот компьютер"));
    const ScreenNode card = screen.find(label("Доступ к этому компьютеру"));
    ASSERT_TRUE(own && card);
    EXPECT_GT(card.rect.top(), own.rect.bottom());
    EXPECT_TRUE(screen.find(button("Папки устройства").in(row("Ноутбук с Windows"))));
    EXPECT_TRUE(screen.find(row("Документы")));
    EXPECT_FALSE(page.photograph("device-resources-host").isNull());

    DeviceScreens narrow("host-files", {360, 900});
    ASSERT_TRUE(narrow.frame);
    const ScreenNode folders = narrow.screen.find(button("Папки устройства").in(row("Ноутбук с Windows")));
    ASSERT_TRUE(folders);
    EXPECT_LE(folders.rect.right(), narrow.frame.rect.right()) << "the row's button stays inside a narrow window";
    EXPECT_FALSE(narrow.photograph("device-resources-host-narrow").isNull());
}

// "Сказать на устройство": the dialog in each of its states, recording through the sound
// server's stand-ins and delivering through the signed commands to a computer that has
// voice messages switched off, which refuses; the refusal is told once and not repeated.
TEST(DeviceResourcesScreen, TheVoiceMessageDialogRecordsAndTellsARefusedDelivery)
{
    TempDir recordings;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PATH", QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/sound-standins/bin:") + environment.value("PATH"));
    environment.insert("SOUND_STANDIN_PAREC", "stream");
    environment.insert("TMPDIR", recordings.path());
    DeviceScreens page("resources", kWindow, {}, environment);
    ASSERT_TRUE(page.frame) << "the scene did not open";
    AccessibleScreen &screen = page.screen;

    ASSERT_TRUE(screen.click(button("Сказать на устройство").in(row("Рабочий компьютер"))));
    ASSERT_TRUE(screen.find(label("Сказать на «Рабочий компьютер»")));
    EXPECT_TRUE(screen.find(label("Голосовое сообщение до60сек. Получатель должен разрешить воспроизведение.")));
    EXPECT_TRUE(screen.find(button("Закрыть")).has("enabled"));
    EXPECT_FALSE(page.photograph("voice-message-idle").isNull());

    ASSERT_TRUE(screen.click(button("Записать")));
    ASSERT_TRUE(screen.find(button("Закончить"), 30000));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole("label").containing("Запись: ")));
    EXPECT_FALSE(screen.look(button("Записать")));
    EXPECT_FALSE(page.photograph("voice-message-recording").isNull());

    ASSERT_TRUE(screen.click(button("Закончить")));
    ASSERT_TRUE(screen.find(label("Запись готова к отправке"), 30000));
    EXPECT_TRUE(screen.find(button("Отправить голос")).has("enabled"));
    EXPECT_FALSE(page.photograph("voice-message-recorded").isNull());

    ASSERT_TRUE(screen.click(button("Отправить голос")));
    const ScreenNode refusal = screen.find(
        ScreenQuery::ofRole("label").containing("На этом компьютере выключен приём голоса."), 60000);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal.name.endsWith("\nЗапрос не повторяется автоматически.")) << refusal.name.toStdString();
    EXPECT_FALSE(page.photograph("voice-message-refused").isNull());
    // The screen reader's copy of the button's state lags behind; pressing it shows what counts.
    ASSERT_TRUE(screen.click(button("Отправить голос")));

    ASSERT_TRUE(screen.click(button("Закрыть")));
    EXPECT_TRUE(screen.gone(label("Сказать на «Рабочий компьютер»")));
    EXPECT_EQ(page.count("relay POST /api/resource-actions "), 1) << "a refused delivery is not sent again";
    EXPECT_TRUE(spinUntil([&] { return QDir(recordings.path()).entryList({"tessary-voice-*"}, QDir::Dirs).isEmpty(); }, 30000))
        << "closing discards the recording";
}
