#pragma once

#include "console/phonecontrols.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class NetworkLink;
class TessaryController;
class PhoneScreen;

// The remote console's window ("Велмиран Пульт"): its bottom bar's destinations and which
// one is shown, and the conversation screen, made once the relay link holds a session and
// let go when it no longer does. Destinations whose screens this program does not have yet
// are not offered at all.
class RemoteConsole : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by start-up for the console window")
    Q_MOC_INCLUDE("console/phonescreen.h")
    Q_MOC_INCLUDE("relay/networklink.h")
    // The relay link the window works on; its settings page is the network page of it.
    Q_MOC_INCLUDE("agent/tessarycontroller.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link CONSTANT)
    // The profile's workspace controller (the updates card reads it).
    Q_PROPERTY(tessary::TessaryController *controller READ controller CONSTANT)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool trusted READ trusted NOTIFY changed)
    // 0 the conversation, 1 the chats, 2 the settings, 3 the files.
    Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY changed)
    // The bottom bar's entries in order: {"tab", "label", "icon", "selectedIcon"}.
    Q_PROPERTY(QVariantList destinations READ destinations CONSTANT)
    Q_PROPERTY(tessary::PhoneControls *controls READ controls NOTIFY changed)
    Q_PROPERTY(tessary::PhoneScreen *screen READ screen NOTIFY changed)
    // Before sign-in: why the link could not sign in again, if it tried.
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
public:
    RemoteConsole(NetworkLink *link, PhoneControls::Services services, QObject *parent = nullptr);
    ~RemoteConsole() override;

    // Tests shorten the screen's waits.
    void setTiming(const PhoneControls::Timing &timing);

    NetworkLink *link() const;
    TessaryController *controller() const;
    bool signedIn() const;
    bool trusted() const;
    int tab() const { return _tab; }
    void setTab(int tab);
    QVariantList destinations() const;
    PhoneControls *controls() const { return _controls; }
    PhoneScreen *screen() const { return _screen; }
    QString statusLine() const;

    Q_INVOKABLE void showConversation() { setTab(0); }
    // The settings destination, with its account block in view (the window's account
    // button, the not-trusted view's "Открыть «Моя сеть»").
    Q_INVOKABLE void openNetworkAccount();

Q_SIGNALS:
    // The settings page should bring its account block into view.
    void networkAccountRequested();
    void changed();

private:
    void follow();
    void open();
    void close();
    static int sectionOf(int tab);

    QPointer<NetworkLink> _link;
    PhoneControls::Services _services;
    std::optional<PhoneControls::Timing> _timing;
    int _tab = 0;
    PhoneControls *_controls = nullptr;
    PhoneScreen *_screen = nullptr;
};

} // namespace tessary
