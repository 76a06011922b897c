// The device pairing card over real relay links and security brokers. On a host: the
// invitation the broker makes, drawn as a QR code that reads back (zbarimg) to exactly that
// link, and copied with its warning. On a console: a pasted link kept across sign-in, whose
// pair request goes out once the console is signed in, and cancelling it.
#include "console/devicepairingcardstate.h"
#include "console/networkpagestate.h"
#include "console/pairingqr.h"
#include "qrtext.h"
#include "networkpagefixture.h"
#include "relay/linkdevices.h"
#include "security/linuxsecurityingress.h"
#include "security/pairingruntime.h"
#include "security/peersigner.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

using namespace tessary;
using namespace tessary::test;

namespace {

class DevicePairingCardTest : public NetworkPageFixture
{
protected:
    void TearDown() override
    {
        card.reset();
        NetworkPageFixture::TearDown();
    }
    void openCard()
    {
        card = std::make_unique<DevicePairingCardState>();
        card->setLink(link.get());
        card->start();
    }
    void invite() { runSync(card->run(std::bind(&DevicePairingCardState::invite, card.get())), 20000); }

    std::unique_ptr<DevicePairingCardState> card;
};

TEST_F(DevicePairingCardTest, AHostShowsTheBrokersInvitationAsAQrCodeThatReadsBackExactly)
{
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        GTEST_FAIL() << "zbarimg (zbar-tools) is needed to read the code back";
    start(false);
    signIn(true);
    openCard();
    EXPECT_EQ(card->title(), QStringLiteral("Подключить новый пульт"));
    EXPECT_FALSE(card->consoleFace());
    invite();
    const QString first = card->inviteLink();
    ASSERT_TRUE(first.startsWith(QStringLiteral("velmiran://pair?data="))) << card->message().toStdString();
    EXPECT_EQ(card->message(), QStringLiteral("В Велмиран на телефоне откройте «Настройки → Сканировать код». Код "
                                              "действует 10 минут и используется один раз."));
    // The invitation is the broker's own: it knows its id.
    const QString data = first.mid(first.indexOf(QLatin1Char('=')) + 1);
    const Json invitation = Json::parse(QByteArray::fromBase64(data.toLatin1(), QByteArray::Base64UrlEncoding).toStdString());
    EXPECT_TRUE(QFile::exists(broker.security + QStringLiteral("/invitations/")
                              + QString::fromStdString(invitation["id"].get<std::string>()) + QStringLiteral(".json")));

    for (const int size : {380, 600}) {
        const QImage picture = PairingQr::render(first, size);
        EXPECT_EQ(picture.size(), QSize(size, size));
        EXPECT_EQ(picture.pixel(5, 5), qRgb(255, 255, 255)) << "the quiet margin is white";
        EXPECT_EQ(qrText(picture, broker.temp.path() + QStringLiteral("/qr.png")), first) << size;
    }
    int side = 0;
    PairingQr::modules(first, &side);
    EXPECT_GT(side, 21) << "a link of this length needs more than the smallest version";

    invite();
    EXPECT_NE(card->inviteLink(), first) << "a second code replaces the first";

    card->copyLink();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), card->inviteLink());
    EXPECT_EQ(card->message(), QStringLiteral("Ссылка скопирована. Передавайте её только своему устройству."));

    // The card made anew over the same link, as when its settings tab is left and opened
    // again, shows the same code while it is valid; a sign-out forgets it.
    const QString shown = card->inviteLink();
    card.reset();
    openCard();
    EXPECT_EQ(card->inviteLink(), shown);
    EXPECT_EQ(card->message(), DevicePairingCardState::inviteLine());
    LinkDevices::of(link.get())->forget();
    EXPECT_TRUE(card->inviteLink().isEmpty());

    // A kept code that runs out leaves the card that shows it, with its message.
    LinkDevices::of(link.get())->invite().keep(link->networkId(), shown, 300);
    card.reset();
    openCard();
    EXPECT_EQ(card->inviteLink(), shown);
    EXPECT_TRUE(LinkDevices::of(link.get())->invite().link(QStringLiteral("another-network")).isEmpty());
    EXPECT_TRUE(spinUntil([this] { return card->inviteLink().isEmpty() && card->message().isEmpty(); }, 5000));
}

TEST_F(DevicePairingCardTest, AHostThatIsNotTrustedMakesNoCode)
{
    start(false);
    signIn(false);
    openCard();
    invite();
    EXPECT_TRUE(card->inviteLink().isEmpty());
    EXPECT_EQ(card->message(), QStringLiteral("Сначала подтвердите это устройство в сети"));
    EXPECT_FALSE(QDir(broker.security + QStringLiteral("/invitations")).entryList(QDir::Files).size() > 0);

    link->setSession(link->token(), link->deviceId(), QString(), link->username(), true);
    invite();
    EXPECT_EQ(card->message(), QStringLiteral("Сначала подключите устройство к своей сети"));
}

// A console that is not signed in keeps the pasted link; signing in through the page then
// sends its pair request.
TEST_F(DevicePairingCardTest, APastedLinkSurvivesSignInAndPostsThePairRequest)
{
    BrokerHarness host;
    ASSERT_TRUE(host.start());
    LinuxSecurityIngress hostBroker(host.security);
    Json request = Json::object();
    request["op"] = "peer.invite";
    request["network"] = "net-1";
    const Json shown = runSync(hostBroker.sessionCall(request), 20000);
    const QString invitation = QString::fromStdString(shown.value("link", std::string()));
    ASSERT_FALSE(invitation.isEmpty());

    start(true);
    auth.loginTrusted = false;
    openCard();
    EXPECT_EQ(card->title(), QStringLiteral("Защищённое подключение пульта"));
    card->receive(QStringLiteral("   "));
    EXPECT_FALSE(card->busy()) << "blank text does nothing";
    runSync(card->receiveLink(invitation), 20000);
    EXPECT_EQ(card->message(), QStringLiteral("Код прочитан. Войдите в аккаунт VELMIRAN, чтобы продолжить."));
    const std::optional<Json> pending = runSync(PeerSigner(link->deviceVault()).pending(), 20000);
    ASSERT_TRUE(pending);
    EXPECT_EQ(LinkDevices::of(link.get())->pairing()->state(), QStringLiteral("idle"));
    EXPECT_TRUE(relay.requestsTo("POST", QStringLiteral("/api/security/pairings/")
                                              + QString::fromStdString((*pending)["id"].get<std::string>())).empty());

    NetworkPageState page;
    page.setLink(link.get());
    page.setConsoleLayout(true);
    page.start();
    page.setUserName(QStringLiteral("anna"));
    page.setPassword(kPassword);
    runSync(page.runAction(std::bind(&NetworkPageState::submission, &page)), 60000);
    ASSERT_TRUE(link->signedIn()) << page.error().toStdString();
    const QString pairingPath = QStringLiteral("/api/security/pairings/") + QString::fromStdString((*pending)["id"].get<std::string>());
    ASSERT_TRUE(spinUntil([&] { return !relay.requestsTo("POST", pairingPath).empty(); }, 20000));
    const Json posted = relay.requestsTo("POST", pairingPath).front().json();
    EXPECT_EQ(posted.value("target", Json()), Json("host-1"));
    EXPECT_TRUE(posted.value("packet", Json()).is_object());
    EXPECT_TRUE(spinUntil([&] { return card->runtimeMessage() == QStringLiteral("Ожидаем подтверждение. Повторно сканировать код не нужно."); }, 20000))
        << card->runtimeMessage().toStdString();

    // Cancelling drops the pending pairing and returns the runtime to idle.
    runSync(card->run(std::bind(&DevicePairingCardState::cancelPending, card.get())), 20000);
    EXPECT_EQ(card->message(), QStringLiteral("Подключение отменено."));
    EXPECT_FALSE(runSync(PeerSigner(link->deviceVault()).pending(), 20000));
    EXPECT_EQ(LinkDevices::of(link.get())->pairing()->state(), QStringLiteral("idle"));
    EXPECT_TRUE(card->runtimeMessage().isEmpty());
}

TEST_F(DevicePairingCardTest, ABadLinkLeavesTheSignersOwnMessage)
{
    start(true);
    openCard();
    runSync(card->receiveLink(QStringLiteral("https://example.com/pair")), 20000);
    EXPECT_EQ(card->message(), QStringLiteral("Некорректный код подключения"));
    EXPECT_FALSE(card->busy());
}

} // namespace
