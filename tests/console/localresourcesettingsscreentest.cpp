// This computer's grants card as a person meets it: on a host link with real grants on
// disk, folders granted through the folder dialog's stand-in, refusals shown as the store
// words them, voice reception switched, a folder closed, and after a failed read of the
// stored grants every control locked so that nothing is saved over them.
#include "devicescreens.h"

#include "common/json.h"

#include <QDir>

using namespace tessary::test;
using tessary::Json;

namespace {

constexpr QSize kWindow{760, 900};

ScreenQuery folder(const QString &name)
{
    return ScreenQuery::of("panel", name);
}

const QString kVoice = QStringLiteral("Принимать голосовые сообщения");
const QString kGrant = QStringLiteral("Разрешить папку для просмотра");

Json stored(const QString &config)
{
    QFile file(config);
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

QStringList storedPaths(const QString &config)
{
    QStringList paths;
    const Json settings = stored(config);
    if (settings.is_object() && settings.contains("roots"))
        for (const Json &root : settings["roots"])
            paths << QString::fromStdString(root.value("path", std::string()));
    return paths;
}

} // namespace

TEST(LocalResourceSettingsScreen, FoldersAreGrantedThroughTheDialogAndRefusalsSayWhy)
{
    TempDir mine;
    QDir().mkpath(mine.file("Музыка"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DESKTOP_STANDIN_LOG", mine.file("dialog.log"));
    DeviceScreens page("grants", kWindow, {}, environment);
    ASSERT_TRUE(page.frame) << "the scene did not open";
    AccessibleScreen &screen = page.screen;
    const QString config = page.told("config");
    const QString data = page.told("data");
    ASSERT_FALSE(config.isEmpty());

    ASSERT_TRUE(screen.find(ScreenQuery::of("label", "Доступ к этому компьютеру")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Только доверенные устройства. Эти права меняются здесь.")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Воспроизводить через динамики. Громкость не меняется.")));
    const ScreenNode voice = screen.find(ScreenQuery::ofRole("check box").named(kVoice));
    ASSERT_TRUE(voice);
    EXPECT_FALSE(voice.has("checked"));
    EXPECT_EQ(screen.find(folder("Документы")).description, data + "/Документы");
    EXPECT_TRUE(screen.find(button("Закрыть доступ к папке").in(folder("Фото 2024"))));
    EXPECT_FALSE(page.photograph("local-settings").isNull());

    // Granted through the dialog: its exact arguments, and the folder it answered.
    const QString music = QDir(mine.file("Музыка")).canonicalPath();
    // The dialog's answer with white space around it, as zenity ends it with a line break.
    ASSERT_TRUE(page.send("env DESKTOP_STANDIN_OUTPUT  " + music + "  "));
    ASSERT_TRUE(screen.click(button(kGrant)));
    ASSERT_TRUE(screen.find(folder("Музыка"), 15000));
    EXPECT_EQ(mine.read("dialog.log").split('\0').mid(1, 3),
              (QList<QByteArray>{"--file-selection", "--directory", "--title=Разрешить просмотр папки в VELMIRAN"}));
    EXPECT_EQ(storedPaths(config).last(), music);

    // Refusals of the store, in its own words; the list stays as it was.
    const struct
    {
        QString chosen;
        QString refusal;
    } refused[] = {
        {"/etc", "Выберите отдельную папку документов"},
        {data, "Выберите папку документов, отдельно от профиля приложения"},
    };
    for (const auto &c : refused) {
        ASSERT_TRUE(page.send("env DESKTOP_STANDIN_OUTPUT " + c.chosen));
        ASSERT_TRUE(screen.click(button(kGrant)));
        EXPECT_TRUE(screen.find(ScreenQuery::of("text", c.refusal), 15000)) << c.chosen.toStdString();
    }
    EXPECT_FALSE(page.photograph("local-settings-refused").isNull());
    EXPECT_EQ(storedPaths(config).size(), 3);

    // A cancelled dialog changes nothing and clears the last refusal.
    ASSERT_TRUE(page.send("env DESKTOP_STANDIN_EXIT 1"));
    ASSERT_TRUE(screen.click(button(kGrant)));
    EXPECT_TRUE(screen.gone(ScreenQuery::of("text", "Выберите папку документов, отдельно от профиля приложения"), 15000));
    ASSERT_TRUE(page.send("unset DESKTOP_STANDIN_EXIT"));
    EXPECT_EQ(storedPaths(config).size(), 3);

    // Voice on and off again: each time the whole settings are saved, every folder kept.
    const ScreenQuery voiceSwitch = ScreenQuery::ofRole("check box").named(kVoice);
    ASSERT_TRUE(screen.click(voiceSwitch));
    ASSERT_TRUE(screen.waitFor(voiceSwitch, [](const ScreenNode &node) { return node.has("checked"); }));
    EXPECT_EQ(stored(config).value("voice_messages", Json()), Json(true));
    ASSERT_TRUE(screen.click(voiceSwitch));
    ASSERT_TRUE(screen.waitFor(voiceSwitch, [](const ScreenNode &node) { return !node.has("checked"); }));
    EXPECT_EQ(stored(config).value("voice_messages", Json()), Json(false));
    EXPECT_EQ(storedPaths(config).size(), 3);

    ASSERT_TRUE(screen.click(button("Закрыть доступ к папке").in(folder("Фото 2024"))));
    ASSERT_TRUE(screen.gone(folder("Фото 2024")));
    EXPECT_EQ(storedPaths(config), (QStringList{data + "/Документы", music}));
    EXPECT_FALSE(page.photograph("local-settings-after-changes").isNull());
}

TEST(LocalResourceSettingsScreen, AfterAFailedReadEveryControlIsLockedAndTheStoredFileKept)
{
    TempDir mine;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DESKTOP_STANDIN_LOG", mine.file("dialog.log"));
    environment.insert("DESKTOP_STANDIN_OUTPUT", mine.path());
    DeviceScreens page("grants", kWindow, {"--damaged"}, environment);
    ASSERT_TRUE(page.frame) << "the scene did not open";
    AccessibleScreen &screen = page.screen;
    const QString config = page.told("config");
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole("text").containing(config))) << "the card says which file it could not read";
    EXPECT_FALSE(screen.look(button("Закрыть доступ к папке"))) << "no granted folder is shown as if there were none";

    // A person tries every control: nothing answers, nothing is written.
    const ScreenQuery voice = ScreenQuery::ofRole("check box").named(kVoice);
    ASSERT_TRUE(screen.click(voice));
    ASSERT_TRUE(screen.click(button(kGrant)));
    QThread::msleep(800);
    EXPECT_FALSE(screen.find(voice).has("checked"));
    EXPECT_FALSE(mine.exists("dialog.log")) << "the folder dialog did not open";
    EXPECT_FALSE(page.photograph("local-settings-read-failure").isNull());
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "{\"roots\": [") << "the damaged file is left for the person to repair";
}
