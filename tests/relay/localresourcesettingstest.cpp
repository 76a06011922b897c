// This computer's grants card on the real store, with the folder dialog's stand-in, and the
// sentences a person reads for a failed device action.
#include "common/failurekinds.h"
#include "relay/deviceresources.h"
#include "relay/localresourcesettings.h"
#include "relay/relayfailure.h"
#include "relay/resourcemessage.h"
#include "relaytestfixture.h"
#include "scopedenv.h"

#include <QFile>

// Texts read in failure messages as text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

using namespace tessary;
using namespace tessary::test;

namespace {

// The failure is stored under its static type T, so pass the concrete kind: resourceMessage gets
// only an exception_ptr and can tell the kinds apart only by the type thrown.
template<typename T>
QString messageOf(const T &failure)
{
    return resourceMessage(std::make_exception_ptr(failure));
}

} // namespace

TEST(ResourceMessage, CodesBecomeSentencesInTableOrder)
{
    // The code is found inside a longer text, behind a prefix the device's answer carries.
    EXPECT_EQ(messageOf(FormatFailure(QStringLiteral("Устройство отказало: local_root_not_granted"))),
              QStringLiteral("Папка не открыта для сети. Разрешите её на самом компьютере."));
    // The same code in a RelayFailure is not looked up, and the general sentence comes out
    // instead.
    EXPECT_EQ(messageOf(RelayFailure(500, QStringLiteral("local_root_not_granted"))),
              QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством."));
    // An empty platform text falls back to a general sentence, while a text that is there, as in
    // the next check, reaches the person unchanged.
    EXPECT_EQ(messageOf(PlatformFailure(QString())), QStringLiteral("ОС не выполнила запрос. Проверьте разрешения приложения."));
    EXPECT_EQ(messageOf(PlatformFailure(QStringLiteral("Откройте настройки звука своей системы и проверьте подключение микрофона."))),
              QStringLiteral("Откройте настройки звука своей системы и проверьте подключение микрофона."));
    // The true flag outranks the text: "x" is dropped and the advice to update is shown.
    EXPECT_EQ(messageOf(PlatformFailure(QStringLiteral("x"), true)),
              QStringLiteral("Обновите приложение на этом устройстве: действие не поддерживается этой сборкой."));
    // The timeout's own text is replaced, because an unanswered action may still have been carried
    // out and the person should look before repeating it.
    EXPECT_EQ(messageOf(RelayTimeout(QStringLiteral("Сервер не ответил вовремя"))),
              QStringLiteral("Устройство не подтвердило действие вовремя. Проверьте состояние перед повтором."));
    EXPECT_EQ(messageOf(FormatFailure(QStringLiteral("Устройство не в сети"))), QStringLiteral("Устройство не в сети"));
    // Two codes in one text: root_changed stands first in the text, yet the sentence for
    // peer_not_enrolled is shown, so the order of the table decides and not the position in the
    // text. Reordering the table changes what people read.
    EXPECT_EQ(messageOf(FormatFailure(QStringLiteral("root_changed then peer_not_enrolled"))),
              QStringLiteral("Устройства ещё не связаны защищённым кодом. Выполните первую привязку на принимающем компьютере."))
        << "the code that stands first in the table wins";
    EXPECT_EQ(messageOf(FormatFailure(QStringLiteral("Защищённая привязка: desktop_peer_denied"))),
              QStringLiteral("Доступ к этому устройству не подтверждён или отозван."));
}

namespace {

// This computer as a host of the account with one granted folder, and its grants card.
class GrantsCardTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(false);
        granted = temp.path() + QStringLiteral("/Документы");
        QDir().mkpath(granted);
        // Granted straight through the store before any card is made, so the first read of the
        // card already finds one row.
        store().addRoot(granted);
        card = std::make_unique<LocalResourceSettings>();
        card->setLink(link.get());
        card->setDialogProgram(QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins/zenity"));
    }
    // Waits for either outcome, grants read or an error shown, so the test with a damaged file can
    // use it too. Each test checks for itself which of the two it got.
    void openCard()
    {
        card->open();
        ASSERT_TRUE(spinUntil([&] { return card->ready() || !card->errorText().isEmpty(); }, 5000));
    }
    // Runs one change and waits for changeEnded, which also comes after a cancelled or refused
    // choice. A test that expects the card to ignore a call outright spins for a while instead.
    void finish(const std::function<void()> &change)
    {
        bool ended = false;
        QObject::connect(card.get(), &LocalResourceSettings::changeEnded, card.get(), [&] { ended = true; });
        change();
        ASSERT_TRUE(spinUntil([&] { return ended; }, 10000));
    }
    QStringList paths() const
    {
        QStringList found;
        for (const QVariant &row : card->roots())
            found << row.toMap().value(QStringLiteral("path")).toString();
        return found;
    }

    // Asked for anew through the link each time, so a check against it reads the stored settings
    // and not the rows the card holds.
    LocalResourceStore store() const { return DeviceResources(link.get()).local(); }

    std::unique_ptr<LocalResourceSettings> card;
    QString granted;
};

} // namespace

TEST_F(GrantsCardTest, GrantingThroughTheDialogAndSwitchingVoiceSaveTheWholeSettings)
{
    Json settings = store().settings();
    // An unknown key is planted before the card reads the settings. It survives the later changes
    // only if the card writes back everything it read, not just the fields it knows.
    settings["kept"] = "by a newer version";
    store().save(settings);
    openCard();
    EXPECT_FALSE(card->voiceMessages());
    EXPECT_EQ(paths(), QStringList{granted});

    const QString second = temp.path() + QStringLiteral("/Фото");
    QDir().mkpath(second);
    const QString log = temp.file(QStringLiteral("dialog.log"));
    {
        // The path is given with two spaces before it and a newline after it, and the bare path is
        // expected in the rows, so the dialog's output has to be trimmed.
        ScopedEnv output("DESKTOP_STANDIN_OUTPUT", (QStringLiteral("  ") + second + QStringLiteral("\n")).toUtf8());
        ScopedEnv logged("DESKTOP_STANDIN_LOG", log.toUtf8());
        finish([&] { card->grantFolder(); });
    }
    EXPECT_EQ(card->errorText(), QString());
    EXPECT_EQ(paths(), (QStringList{granted, second}));
    // The log is split at NUL bytes; mid(1, 3) skips the first piece and compares the next three,
    // so later arguments are left unchecked.
    EXPECT_EQ(temp.read(QStringLiteral("dialog.log")).split('\0').mid(1, 3),
              (QList<QByteArray>{"--file-selection", "--directory", "--title=Разрешить просмотр папки в VELMIRAN"}));

    finish([&] { card->setVoiceMessages(true); });
    EXPECT_TRUE(card->voiceMessages());
    // Off and on again, each waited for, so the stored true below comes from the last of three
    // saves, and the roots have been through all of them.
    finish([&] { card->setVoiceMessages(false); });
    finish([&] { card->setVoiceMessages(true); });
    const Json stored = store().settings();
    EXPECT_EQ(stored["voice_messages"], true);
    EXPECT_EQ(stored["roots"].size(), 2u) << "every granted folder kept";
    EXPECT_EQ(stored["kept"], "by a newer version");

    // closeRoot takes the row's index: row 0 is the folder granted in SetUp, which leaves the
    // second one.
    finish([&] { card->closeRoot(0); });
    EXPECT_EQ(paths(), QStringList{second});
}

TEST_F(GrantsCardTest, ACardShownBeforeItsLinkReadsTheGrantsWhenTheLinkComes)
{
    // As a screen makes it: shown first, the link handed in a moment later.
    card = std::make_unique<LocalResourceSettings>();
    // No link has been set on this new card, so opening it ends in an error text and not in an
    // endless wait.
    card->open();
    ASSERT_TRUE(spinUntil([&] { return !card->errorText().isEmpty(); }, 5000));
    EXPECT_FALSE(card->ready());

    // Handing in the link must start the read by itself and clear the earlier error, as open() is
    // not called a second time.
    card->setLink(link.get());
    ASSERT_TRUE(spinUntil([&] { return card->ready(); }, 5000));
    EXPECT_EQ(card->errorText(), QString());
    EXPECT_EQ(paths(), QStringList{granted});
}

TEST_F(GrantsCardTest, CancelledOrRefusedChoicesChangeNothing)
{
    openCard();
    {
        ScopedEnv output("DESKTOP_STANDIN_OUTPUT", granted.toUtf8());
        ScopedEnv cancelled("DESKTOP_STANDIN_EXIT", "1");
        finish([&] { card->grantFolder(); });
    }
    EXPECT_EQ(card->errorText(), QString());
    EXPECT_EQ(paths(), QStringList{granted});
    {
        ScopedEnv output("DESKTOP_STANDIN_OUTPUT", "/etc");
        finish([&] { card->grantFolder(); });
    }
    EXPECT_EQ(card->errorText(), QStringLiteral("Выберите отдельную папку документов"));
    EXPECT_EQ(paths(), QStringList{granted});
    {
        // Granting the same folder again counts as success: the refusal shown for /etc is cleared
        // and the row count stays at one.
        ScopedEnv output("DESKTOP_STANDIN_OUTPUT", granted.toUtf8());
        finish([&] { card->grantFolder(); });
    }
    EXPECT_EQ(card->errorText(), QString());
    EXPECT_EQ(paths(), QStringList{granted}) << "a folder granted already is not added twice";

    // A dialog program that is not there is named, not taken for a lost device.
    card->setDialogProgram(temp.file(QStringLiteral("no-such-dialog")));
    finish([&] { card->grantFolder(); });
    EXPECT_EQ(card->errorText(),
              QStringLiteral("Программа «no-such-dialog» не установлена на этом компьютере. Установите её и повторите."));
}

TEST_F(GrantsCardTest, AfterAFailedReadNoChangeCanOverwriteTheStoredGrants)
{
    const QString config = store().config();
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Kept byte for byte, to play the person's repair at the end.
    const QByteArray good = file.readAll();
    file.close();
    ASSERT_TRUE(QFile::remove(config));
    {
        QFile damaged(config);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write("{\"roots\": [");
    }
    openCard();
    EXPECT_FALSE(card->ready());
    EXPECT_TRUE(card->errorText().contains(config)) << card->errorText().toStdString();
    EXPECT_FALSE(card->canChange());
    // All three kinds of change are tried on the card that could not read its settings. Had one
    // gone through, it would have saved settings built without the stored grants.
    card->setVoiceMessages(true);
    card->closeRoot(0);
    card->grantFolder();
    spin(100);
    EXPECT_FALSE(card->busy());
    QFile readBack(config);
    ASSERT_TRUE(readBack.open(QIODevice::ReadOnly));
    EXPECT_EQ(readBack.readAll(), "{\"roots\": [") << "the damaged file is left for the person to repair";

    QFile::remove(config);
    {
        QFile repaired(config);
        ASSERT_TRUE(repaired.open(QIODevice::WriteOnly));
        repaired.write(good);
    }
    // After the repair a refresh is enough to recover; the card need not be made or opened again.
    runSync(card->refresh(), 5000);
    EXPECT_TRUE(card->ready());
    EXPECT_EQ(card->errorText(), QString());
    EXPECT_EQ(paths(), QStringList{granted});
}
