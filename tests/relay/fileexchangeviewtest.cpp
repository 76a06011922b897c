#include "relaytestfixture.h"

#include "relay/fileexchangepage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// A statically linked QML plugin has to be referenced from the executable, or the linker may drop
// it and the imports in the screen below fail to resolve.
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_RelayPlugin)

using namespace tessary;
using namespace tessary::test;

namespace {

// The macro has to expand to a string literal, since it is joined with the rest of the path at
// compile time.
const QString standins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");

// The transfer screen in a window shell, as the network page and the console embed it.
const QByteArray screen = R"(
import QtQuick
import Tessary.Studio
import Tessary.Relay

AppearanceApp {
    id: app
    property NetworkLink link
    property string hostId
    property bool sendEnabled
    FileExchangeView {
        x: 16
        width: app.width - 32
        link: app.link
        hostId: app.hostId
        sendEnabled: app.sendEnabled
    }
}
)";

// The heading takes 34 bytes in UTF-8 (two per Cyrillic letter, one each for the space and the
// newline), so the file has 3034 bytes. 3034 / 1024 is 2.96, which the screen rounds to "3.0 КиБ".
const QByteArray report = "Квартальный отчёт\n" + QByteArray(3000, 'r');

} // namespace

// The screen over a real link to the stand-in relay, with the stand-in desktop programs
// (file dialog, opener) first on PATH.
class FileExchangeViewTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        // Kept so that TearDown can put it back: the environment belongs to the process and would
        // carry over to later tests run in it.
        _savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(standins) + ':' + _savedPath);
        qputenv("DESKTOP_STANDIN_LOG", QFile::encodeName(temp.file(QStringLiteral("argv.log"))));
        startRelay(false);
    }
    void TearDown() override
    {
        // The window goes first, while the link its bindings point to and the engine that made it
        // still exist.
        window.reset();
        qputenv("PATH", _savedPath);
        qunsetenv("DESKTOP_STANDIN_LOG");
        // One test sets this one itself; clearing it here keeps its dialog answer out of the next
        // test.
        qunsetenv("DESKTOP_STANDIN_OUTPUT");
        RelayFixture::TearDown();
    }

    // A console's link (sends "to_host", saves what comes "to_phone") or the host's own.
    void useLink(bool console)
    {
        // show() hands the raw pointer to QML, so the link has to exist before it and must not be
        // replaced while the window is up.
        link = std::make_unique<NetworkLink>(controller.get(), relay.base(), console);
        // "host-1" is also the hostId that show() sets and the host_id of the seeded transfers, so
        // these have to change together. The last argument is the trust flag: the host test passes
        // false there and expects the send button to go dead.
        link->setSession(QStringLiteral("token-of-this-session-0123456789"),
                         console ? QStringLiteral("phone-1") : QStringLiteral("host-1"), QStringLiteral("net-1"),
                         QStringLiteral("anna"), true);
    }

    // Returns void because the ASSERT_ macros leave the function with a bare return.
    void show(bool sendEnabled)
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // The source is compiled from memory; the URL merely gives it a base for relative names
        // and a name in error messages.
        component.setData(screen, QUrl(QStringLiteral("qrc:/test/FileExchangeScreen.qml")));
        // Passed at creation rather than set afterwards, so the view already has its link and host
        // when its bindings are first evaluated.
        QVariantMap properties;
        properties.insert(QStringLiteral("link"), QVariant::fromValue(link.get()));
        properties.insert(QStringLiteral("hostId"), QStringLiteral("host-1"));
        properties.insert(QStringLiteral("sendEnabled"), sendEnabled);
        // The cast gives null both when creation failed and when the root is not a window; the
        // component's error text then goes into the failure message.
        window.reset(qobject_cast<QQuickWindow *>(component.createWithInitialProperties(properties)));
        ASSERT_TRUE(window) << component.errorString().toStdString();
        page = item(QStringLiteral("fileExchangeView"))->property("page").value<FileExchangePage *>();
        ASSERT_TRUE(page);
        // Waits for the first listing, so a test can look at the cards right after show().
        ASSERT_TRUE(settled());
    }

    // Both flags count, because an action is followed by a refresh: waiting for busy alone could
    // return while the cards still show the state before it. Gives false after 10 seconds.
    bool settled()
    {
        return spinUntil([&] { return !page->busy() && !page->refreshing(); }, 10000);
    }

    // Items by name through the visual tree: the cards a Repeater makes are not QObject
    // children of the view.
    static void collect(QQuickItem *from, const QString &name, QList<QQuickItem *> &out)
    {
        // Depth first, a parent before its children, and the search goes on below a match, so
        // nested items of the same name are found too.
        for (QQuickItem *child : from->childItems()) {
            if (child->objectName() == name)
                out.append(child);
            collect(child, name, out);
        }
    }
    // Looks at descendants, not at the starting item itself. A null start means the whole window,
    // so a null card does not narrow the search.
    QList<QQuickItem *> named(const QString &name, QQuickItem *within = nullptr) const
    {
        QList<QQuickItem *> out;
        collect(within ? within : window->contentItem(), name, out);
        return out;
    }
    // The first match in tree order. A missing item is recorded as a failure here, so
    // EXPECT_FALSE(shown(...)) cannot pass merely because an object was renamed in the QML.
    QQuickItem *item(const QString &name, QQuickItem *within = nullptr) const
    {
        const QList<QQuickItem *> all = named(name, within);
        QQuickItem *found = all.isEmpty() ? nullptr : all.first();
        if (!found)
            ADD_FAILURE() << "no item " << name.toStdString();
        return found;
    }
    QString text(const QString &name, QQuickItem *within = nullptr) const
    {
        QQuickItem *found = item(name, within);
        return found ? found->property("text").toString() : QString();
    }
    // isVisible() takes the ancestors into account: an item inside a hidden parent counts as not
    // shown.
    bool shown(const QString &name, QQuickItem *within = nullptr) const
    {
        QQuickItem *found = item(name, within);
        return found && found->isVisible();
    }

    // The card of one transfer, or null when the screen shows none for it.
    QQuickItem *card(const QString &id) const
    {
        for (QQuickItem *each : cards()) {
            if (each->property("transferId").toString() == id)
                return each;
        }
        // Unlike item(), this records no failure, so a test can treat a missing card as an
        // ordinary answer.
        return nullptr;
    }
    QList<QQuickItem *> cards() const { return named(QStringLiteral("fileExchangeCard")); }

    // A real press and release in the middle of the item, through the window.
    void click(QQuickItem *target)
    {
        ASSERT_TRUE(target);
        // A fresh item may not be laid out yet; with zero width its centre would be on its edge
        // and the press could miss.
        ASSERT_TRUE(spinUntil([&] { return target->isVisible() && target->width() > 0; }, 5000));
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        // Lets events queued by the click run before the test looks at the result.
        spin(20);
    }

    // Empty while the line is hidden, even if the item still carries an older text.
    QString message() const { return shown(QStringLiteral("fileExchangeMessage")) ? text(QStringLiteral("fileExchangeMessage")) : QString(); }
    // Each transfer has a folder of its own, named by its id. An empty name gives that folder with
    // a trailing slash.
    QString received(const QString &id, const QString &name) const
    {
        return profile() + QStringLiteral("/received_files/") + id + QLatin1Char('/') + name;
    }
    // What a desktop stand-in records: the program and each argument, each ended by NUL.
    static QByteArray argv(const QStringList &parts)
    {
        // {"a", "b c"} becomes "a", NUL, "b c", NUL, so an argument with spaces, such as the
        // dialog title, stays distinct from two arguments.
        QByteArray out;
        for (const QString &part : parts)
            out += part.toUtf8() + '\0';
        return out;
    }
    static QString idOf(const Json &item) { return QString::fromStdString(item["id"].get<std::string>()); }

    // Declared before the window, so it is destroyed after it: members go in reverse order.
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    // Not owned; read from the view by show() and null until then.
    FileExchangePage *page = nullptr;

private:
    QByteArray _savedPath;
};

TEST_F(FileExchangeViewTest, ConsoleReceivesAnAnnouncedTransferByteForByte)
{
    // Put in beside the real transfer so that the count of one card below proves the filtering.
    relay.addTransfer(QStringLiteral("Файл-задание-0123456789abcdef0123456789abcdef.json"), "{}");
    const QString id = idOf(relay.addTransfer(QStringLiteral("отчёт.txt"), report,
                                              Json::object({{"host_id", "host-1"}, {"direction", "to_phone"}})));
    useLink(true);
    show(true);

    auto *title = item(QStringLiteral("fileExchangeTitle"));
    EXPECT_EQ(title->property("title").toString(), QStringLiteral("Файлообмен"));
    EXPECT_EQ(title->property("subtitle").toString(),
              QStringLiteral("До 25 МиБ на файл · доступ только вашим доверенным устройствам · передача хранится на "
                             "сервере до суток. Полученные файлы не открываются автоматически."));
    EXPECT_EQ(text(QStringLiteral("fileExchangeSend")), QStringLiteral("Отправить на ПК"));
    EXPECT_FALSE(shown(QStringLiteral("fileExchangeSendDisabled")));
    EXPECT_FALSE(shown(QStringLiteral("fileExchangeEmpty")));
    EXPECT_FALSE(shown(QStringLiteral("fileExchangeMessage")));

    // The task file of an intake is listed by the relay but never shown.
    ASSERT_EQ(cards().size(), 1);
    QQuickItem *row = card(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(text(QStringLiteral("fileExchangeName"), row), QStringLiteral("отчёт.txt"));
    EXPECT_EQ(text(QStringLiteral("fileExchangeSize"), row), QStringLiteral("3.0 КиБ · На телефон"));
    EXPECT_EQ(text(QStringLiteral("fileExchangeState"), row), QStringLiteral("Готов к получению"));
    EXPECT_TRUE(shown(QStringLiteral("fileExchangeSave"), row));
    EXPECT_FALSE(shown(QStringLiteral("fileExchangeOpen"), row));
    EXPECT_TRUE(shown(QStringLiteral("fileExchangeDelete"), row));

    click(item(QStringLiteral("fileExchangeSave"), row));
    ASSERT_TRUE(settled());
    EXPECT_EQ(message(), QStringLiteral("Файл сохранён"));
    QFile stored(received(id, QStringLiteral("отчёт.txt")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), report);
    // No partial file may stay behind next to the finished one.
    EXPECT_FALSE(QFile::exists(received(id, QStringLiteral("отчёт.txt.part"))));
    ASSERT_EQ(relay.state().receipts.size(), 1u);

    // The refresh after the action shows the receipt; the card now opens its folder.
    row = card(id);
    // Fetched again, since a refresh may rebuild the cards and leave the earlier pointer dangling.
    ASSERT_TRUE(row);
    EXPECT_EQ(text(QStringLiteral("fileExchangeState"), row), QStringLiteral("Получатель подтвердил сохранение"));
    ASSERT_TRUE(shown(QStringLiteral("fileExchangeOpen"), row));
    click(item(QStringLiteral("fileExchangeOpen"), row));
    // The opener is a separate process, so its log appears some time after the click.
    ASSERT_TRUE(spinUntil([&] { return temp.exists(QStringLiteral("argv.log")); }, 5000));
    // The expected argument is the folder, not the file. canonicalFilePath() drops the trailing
    // slash and resolves links, but gives an empty string for a path that does not exist.
    const QByteArray opened = temp.read(QStringLiteral("argv.log"));
    EXPECT_EQ(opened, argv({QStringLiteral("xdg-open"), QFileInfo(received(id, {})).canonicalFilePath()}));

    click(item(QStringLiteral("fileExchangeDelete"), row));
    ASSERT_TRUE(settled());
    EXPECT_EQ(message(), QStringLiteral("Передача удалена с сервера. Сохранённые копии остаются на устройствах."));
    // The hidden task file is still listed, so the empty-list note stays away.
    EXPECT_TRUE(cards().isEmpty());
    EXPECT_FALSE(shown(QStringLiteral("fileExchangeEmpty")));
}

TEST_F(FileExchangeViewTest, SameNamedDifferentFileIsKeptAndTheReasonShown)
{
    const QString id = idOf(relay.addTransfer(QStringLiteral("отчёт.txt"), report,
                                              Json::object({{"host_id", "host-1"}, {"direction", "to_phone"}})));
    // The clash has to be prepared under this transfer's id, as the same name in another
    // transfer's folder would not collide.
    QDir().mkpath(profile() + QStringLiteral("/received_files/") + id);
    QFile mine(received(id, QStringLiteral("отчёт.txt")));
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("мой черновик");
    mine.close();
    useLink(true);
    show(true);

    click(item(QStringLiteral("fileExchangeSave"), card(id)));
    ASSERT_TRUE(settled());
    EXPECT_EQ(message(), QStringLiteral("Файл с таким именем уже существует. Он не перезаписан."));
    ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(mine.readAll()), QStringLiteral("мой черновик"));
    // Without a receipt the relay still counts the file as undelivered, which is why the card
    // below keeps its first state.
    EXPECT_TRUE(relay.state().receipts.empty());
    EXPECT_EQ(text(QStringLiteral("fileExchangeState"), card(id)), QStringLiteral("Готов к получению"));
}

TEST_F(FileExchangeViewTest, WhileATransferRunsItsProgressShowsAndTheActionsWait)
{
    const QString id = idOf(relay.addTransfer(QStringLiteral("отчёт.txt"), report,
                                              Json::object({{"host_id", "host-1"}, {"direction", "to_phone"}})));
    useLink(true);
    // Short enough for the unanswered receipt to fail within the 10 seconds of settled(), long
    // enough for the checks made while it is pending.
    link->setCallLimits(Millis(2000), Millis(1500));
    show(true);
    // The bytes arrive, then the relay never answers the receipt.
    relay.override("POST", QStringLiteral("/api/transfers/[a-f0-9]{40}/receipt"), StandinReply::stalled(), 1);

    click(item(QStringLiteral("fileExchangeSave"), card(id)));
    // Once the receipt request is in, the content has arrived in full, so the progress below is
    // exactly 1.0: 3034 of 3034 bytes.
    ASSERT_TRUE(spinUntil([&] { return !relay.requestsTo("POST", QStringLiteral("/api/transfers/") + id + QStringLiteral("/receipt")).empty(); }, 5000));
    EXPECT_TRUE(page->busy());
    EXPECT_TRUE(shown(QStringLiteral("fileExchangeProgress")));
    EXPECT_FALSE(item(QStringLiteral("fileExchangeProgress"))->property("indeterminate").toBool());
    EXPECT_DOUBLE_EQ(item(QStringLiteral("fileExchangeProgress"))->property("value").toDouble(), 1.0);
    EXPECT_EQ(text(QStringLiteral("fileExchangeProgressText")), QStringLiteral("3.0 КиБ из 3.0 КиБ"));
    EXPECT_FALSE(item(QStringLiteral("fileExchangeSend"))->isEnabled());
    EXPECT_FALSE(item(QStringLiteral("fileExchangeRefresh"))->isEnabled());
    EXPECT_FALSE(item(QStringLiteral("fileExchangeSave"), card(id))->isEnabled());
    EXPECT_FALSE(item(QStringLiteral("fileExchangeDelete"), card(id))->isEnabled());
    EXPECT_LT(item(QStringLiteral("fileExchangeDelete"), card(id))->opacity(), 1.0);
    EXPECT_FALSE(shown(QStringLiteral("fileExchangeMessage")));

    // The unanswered receipt ends as a failure in the message line; the page is free again.
    ASSERT_TRUE(settled());
    EXPECT_EQ(message(), QStringLiteral("Сервер не ответил вовремя. Проверьте подключение и повторите."));
    EXPECT_FALSE(shown(QStringLiteral("fileExchangeProgress")));
    // The file can be saved again after the failure, as the message invites.
    EXPECT_TRUE(item(QStringLiteral("fileExchangeSave"), card(id))->isEnabled());
}

TEST_F(FileExchangeViewTest, HostSendsOnlyWhenSendingIsEnabledAndTheDeviceTrusted)
{
    useLink(false);
    show(false);
    EXPECT_EQ(text(QStringLiteral("fileExchangeSend")), QStringLiteral("Отправить на телефон"));
    EXPECT_FALSE(item(QStringLiteral("fileExchangeSend"))->isEnabled());
    ASSERT_TRUE(shown(QStringLiteral("fileExchangeSendDisabled")));
    EXPECT_EQ(text(QStringLiteral("fileExchangeSendDisabled")), QStringLiteral("Для отправки подключите обновлённую Тессари на ПК."));
    ASSERT_TRUE(shown(QStringLiteral("fileExchangeEmpty")));
    EXPECT_EQ(text(QStringLiteral("fileExchangeEmpty")),
              QStringLiteral("Передач пока нет. Выберите файл, чтобы отправить его на другое устройство."));
    EXPECT_TRUE(item(QStringLiteral("fileExchangeRefresh"))->isEnabled());

    // Set on the root window; the binding carries it into the view during the call, so the next
    // checks need no waiting.
    window->setProperty("sendEnabled", true);
    EXPECT_FALSE(shown(QStringLiteral("fileExchangeSendDisabled")));
    ASSERT_TRUE(item(QStringLiteral("fileExchangeSend"))->isEnabled());

    // 1500 / 1024 is 1.46, shown below as "1.5 КиБ".
    temp.write(QStringLiteral("план.pdf"), QByteArray(1500, 'p'));
    qputenv("DESKTOP_STANDIN_OUTPUT", QFile::encodeName(temp.file(QStringLiteral("план.pdf"))) + '\n');
    click(item(QStringLiteral("fileExchangeSend")));
    ASSERT_TRUE(settled());
    EXPECT_EQ(message(), QStringLiteral("Файл отправлен. На телефоне откройте вкладку «Файлы» и нажмите «Сохранить»."));
    const QStringList dialog = {QStringLiteral("zenity"), QStringLiteral("--file-selection"),
                                QStringLiteral("--title=Выберите файл для телефона")};
    EXPECT_EQ(temp.read(QStringLiteral("argv.log")), argv(dialog));
    ASSERT_EQ(relay.state().transfers.size(), 1u);
    const auto &sent = relay.state().transfers.begin()->second;
    EXPECT_EQ(sent.content, QByteArray(1500, 'p'));
    QQuickItem *row = card(idOf(sent.item));
    ASSERT_TRUE(row);
    EXPECT_EQ(text(QStringLiteral("fileExchangeName"), row), QStringLiteral("план.pdf"));
    EXPECT_EQ(text(QStringLiteral("fileExchangeSize"), row), QStringLiteral("1.5 КиБ · На телефон"));
    // The host is the sender of a "to_phone" transfer, so its card offers no saving.
    EXPECT_FALSE(shown(QStringLiteral("fileExchangeSave"), row));
    EXPECT_FALSE(shown(QStringLiteral("fileExchangeEmpty")));

    // Trust withdrawn by the relay link: the button follows at once.
    link->setSession(link->token(), link->deviceId(), link->networkId(), link->username(), false);
    // Checked with no event loop turn in between, so the button has to follow within setSession()
    // itself.
    EXPECT_FALSE(item(QStringLiteral("fileExchangeSend"))->isEnabled());
}
