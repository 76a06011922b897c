#pragma once

// The remote console as a person meets it: the real program ("tessary --remote-ui") on a
// private virtual display, in a data folder of its own with its own security broker,
// against the stand-in relay running as a program over HTTPS. The person signs in once
// through the program's own sign-in code before the console starts; the console restores
// that sign-in as it does after any restart.
#include "../relay/relayprocess.h"
#include "../security/brokerharness.h"
#include "accessiblescreen.h"
#include "agent/tessarycontroller.h"
#include "relay/linkassembly.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QImage>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>

namespace tessary::test {

inline const QString kConsoleProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");
inline const QString kConsoleScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/console/screens/");
inline const QString kConsolePassword = QStringLiteral("secret-password-1");

// A device record as the relay lists it, with its kind ("host" or "phone").
inline Json deviceRecord(const char *id, const char *name, const char *kind, bool trusted, bool online = false)
{
    Json device = Json::object();
    device["id"] = id;
    device["name"] = name;
    device["kind"] = kind;
    device["platform"] = "linux";
    device["trusted"] = trusted;
    device["online"] = online;
    return device;
}

class ConsoleProgram
{
    RelayProcess &_relay;
    QString _certificates;

public:
    explicit ConsoleProgram(RelayProcess &relay, const QString &certificates)
        : _relay(relay)
        , _certificates(certificates)
        , screen({1400, 900})
    {
    }

    QString profile() const { return broker.data + QStringLiteral("/control"); }
    QString caFile() const { return _certificates + QStringLiteral("/test-ca.pem"); }

    bool startBroker() { return broker.start(QString(), QString()); }

    // The person signs in on this computer as the console's sign-in does: a password, then
    // the session bound to this installation's key (trusted or not, as the relay says).
    void signIn(const QByteArray &device, bool trusted)
    {
        ASSERT_EQ(_relay.command("login-device " + device + (trusted ? "" : " untrusted")), "ok");
        QDir().mkpath(profile());
        TessaryController controller(profile());
        std::unique_ptr<NetworkLink> link(LinkAssembly::build(&controller, _relay.base(), true, nullptr));
        runSync(NetworkLinkSession::of(link.get())->login(QStringLiteral("anna"), kConsolePassword,
                                                          QStringLiteral("Пульт на компьютере")),
                30000);
        ASSERT_TRUE(link->signedIn());
        ASSERT_EQ(link->trusted(), trusted);
    }

    // Starts the console and waits for its window; `size` is what the person makes of it.
    bool start(QSize size = {1000, 700})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARY_DATA_DIR"), broker.data);
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("TESSARY_RELAY_URL"), _relay.base().toString());
        env.insert(QStringLiteral("SSL_CERT_FILE"), caFile());
        env.insert(QStringLiteral("TESSARY_AUTOCONNECT"), QStringLiteral("0"));
        env.insert(QStringLiteral("TESSARY_CODEX_BIN"), home.file(QStringLiteral("no-agent")));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        for (const QString &key : extraEnvironment.keys())
            env.insert(key, extraEnvironment.value(key));
        if (!screen.start(kConsoleProgram, {QStringLiteral("--remote-ui")}, QStringLiteral("tessary"), env))
            return false;
        const std::optional<QString> found = screen.display().waitForWindow(QStringLiteral("console"), 30000);
        if (!found)
            return false;
        window = *found;
        return resize(size);
    }

    // The window at that size, once its frame reports it.
    bool resize(QSize size)
    {
        if (!screen.display().resize(window, size))
            return false;
        return bool(screen.waitFor(frameQuery(), [size](const ScreenNode &node) { return node.rect.size() == size; }));
    }

    static ScreenQuery frameQuery() { return ScreenQuery::of(QStringLiteral("frame"), QStringLiteral("Велмиран Пульт")); }

    // The window's picture under the console's screens folder.
    QImage photograph(const QString &name)
    {
        // The last change may still be on its way to the screen.
        QThread::msleep(400);
        const ScreenNode frame = screen.find(frameQuery());
        return screen.photograph(frame.rect, kConsoleScreens + name + QStringLiteral(".png"));
    }

    BrokerHarness broker;
    TempDir home;
    AccessibleScreen screen;
    QString window;
    // Set before `start`: added to the program's environment.
    QProcessEnvironment extraEnvironment;
};

} // namespace tessary::test
