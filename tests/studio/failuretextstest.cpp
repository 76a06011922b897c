// What a person reads when something outside the program is missing or out of reach: each
// failure is Russian, says what to do, and carries none of the system's own (English)
// words. Every case meets the real boundary: a PATH without the desktop program, a folder
// with no broker socket, a loopback port that refuses connections, a host name that does
// not resolve.

#include "../relay/relaytestfixture.h"
#include "scopedenv.h"
#include "updatefixture.h"

#include "agent/desktopplatform.h"
#include "agent/tessarycontroller.h"
#include "relay/linkassembly.h"
#include "relay/localresourcesettings.h"
#include "relay/networklink.h"
#include "security/linuxsecurityingress.h"
#include "security/rememberedsession.h"
#include "studio/desktopupdateservice.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <memory>

using namespace tessary;
using namespace tessary::test;

namespace {

// Latin words a message may name on purpose: the product, programs and their packages.
const QStringList kNamed = {QStringLiteral("VELMIRAN"), QStringLiteral("zenity"), QStringLiteral("xdg-open"),
                            QStringLiteral("xdg-utils")};

// The Latin-script runs left once the names above are taken out.
QStringList foreignWords(QString text)
{
    // The text is a copy, so the caller's message stays whole. The match is case-sensitive:
    // "zenity" is taken out, while "Zenity" would stay and be reported.
    for (const QString &name : kNamed)
        text.remove(name);
    QStringList found;
    const QRegularExpression latin(QStringLiteral("[A-Za-z][A-Za-z:_-]*"));
    for (auto match = latin.globalMatch(text); match.hasNext();)
        found << match.next().captured();
    return found;
}

// Port 0 lets the system pick a free port. The number is read before the server is destroyed on
// return, so the caller gets a port whose listener has just closed. Port 9 is the fallback when
// listening fails.
quint16 refusingPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 9;
}

// Makes one call through a complete link on a throwaway profile and returns the text of its
// failure. The profile is declared first so that its folder outlasts the controller and the link
// using it.
QString relayCall(const QString &base)
{
    TempDir profile;
    TessaryController controller(profile.file(QStringLiteral("studio")));
    std::unique_ptr<NetworkLink> link(LinkAssembly::build(&controller, QUrl(base), true, nullptr));
    const QString text = failureOf(link->call(QStringLiteral("/api/me")));
    // The text is already copied out, so the link can be shut down before it and its controller
    // are destroyed.
    link->dispose();
    return text;
}

struct Case
{
    const char *what;
    // Run from the loop, not while the table is built, so a changed PATH or a temporary folder
    // belongs to its own case.
    std::function<QString()> failure;
    QString expected;   // a part the text must hold
};

} // namespace

// The folder-grant case needs the fixture's relay and link; the other cases make their own
// subject.
class FailureTexts : public RelayFixture
{
};

TEST_F(FailureTexts, EveryFailureAPersonSeesIsRussianAndSaysWhatToDo)
{
    startRelay(false);
    // One empty folder plays three parts: a PATH without programs, the place of a dialog program
    // that does not exist, and a broker folder without a socket. It must live until the loop has
    // run.
    TempDir empty;
    const QString nowhere = empty.path();
    const quint16 refused = refusingPort();
    const std::vector<Case> cases = {
        {"zenity missing from PATH",
         [&] {
             // With just the empty folder in PATH, the program is not found even on a machine that
             // has it installed.
             ScopedEnv path("PATH", nowhere.toUtf8());
             return failureOf(DesktopPlatform::chooseFile());
         },
         QStringLiteral("Программа «zenity» для окна выбора файлов и папок не установлена")},
        {"xdg-open missing from PATH",
         [&] {
             ScopedEnv path("PATH", nowhere.toUtf8());
             return failureOf(DesktopPlatform::openUrl(QStringLiteral("https://example.org/")));
         },
         QStringLiteral("Установите пакет «xdg-utils»")},
        {"the folder dialog of this computer's grants missing",
         [&] {
             LocalResourceSettings settings;
             settings.setLink(link.get());
             // This case names a full path to a file that does not exist, so PATH can stay as it
             // is.
             settings.setDialogProgram(nowhere + QStringLiteral("/zenity"));
             settings.open();
             // Opening finishes later, so the grant is asked for once the settings are ready. If
             // the error never comes, the empty text returned fails the checks below.
             spinUntil([&] { return settings.ready(); }, 10000);
             settings.grantFolder();
             spinUntil([&] { return !settings.errorText().isEmpty(); }, 10000);
             return settings.errorText();
         },
         QStringLiteral("Программа «zenity»")},
        {"security broker not running",
         [&] {
             LinuxSecurityIngress ingress(nowhere);
             Json status = Json::object();
             status["op"] = "status";
             return failureOf(ingress.sessionCall(status));
         },
         QStringLiteral("Служба безопасности этого компьютера не запущена. Закройте Тессари и откройте снова")},
        {"relay refusing connections",
         [&] { return relayCall(QStringLiteral("http://127.0.0.1:%1/tessary/").arg(refused)); },
         QStringLiteral("Сервер VELMIRAN не принимает подключения")},
        {"relay host unknown", [&] { return relayCall(QStringLiteral("https://relay.invalid/tessary/")); },
         QStringLiteral("Сервер VELMIRAN не найден. Проверьте подключение к интернету")},
        {"sign-in server refusing connections",
         [&] {
             // The port refuses at the TCP level, before any TLS handshake, so the https address
             // needs no certificate here.
             return failureOf(RememberedSession::rememberedHttp(QUrl(QStringLiteral("https://127.0.0.1:%1/tessary/").arg(refused)))(
                 QStringLiteral("/api/auth/remembered/login/begin"), Json::object(), std::nullopt));
         },
         QStringLiteral("Сервер VELMIRAN не принимает подключения")},
        {"update check with the update server unknown",
         [&] {
             TempDir data;
             // The ".invalid" domain is reserved and does not resolve, so the check fails before
             // there is anything to verify with the signing key.
             DesktopUpdateService service(data.file(QStringLiteral("studio")), QStringLiteral("host"),
                                          UpdateTrust{QUrl(QStringLiteral("https://updates.invalid/tessary/")),
                                                      SigningKey::shared().modulus()});
             return failureOf(service.check());
         },
         QStringLiteral("Сервер VELMIRAN не найден")},
    };
    for (const Case &c : cases) {
        const QString text = c.failure();
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(text.contains(c.expected)) << text.toStdString();
        EXPECT_TRUE(foreignWords(text).isEmpty()) << text.toStdString();
        // An empty text has no foreign words either, so Russian letters are asked for as well. Ё
        // and ё lie outside the two ranges in Unicode and are listed separately.
        EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("[А-Яа-яЁё]")))) << text.toStdString();
    }
}
