#include "console/remoteconsole.h"

#include "console/phonescreen.h"
#include "relay/networklink.h"

namespace tessary {

namespace {

QVariantMap destination(int tab, const QString &label, const QString &icon, const QString &selectedIcon)
{
    return {{QStringLiteral("tab"), tab},
            {QStringLiteral("label"), label},
            {QStringLiteral("icon"), icon},
            {QStringLiteral("selectedIcon"), selectedIcon}};
}

} // namespace

RemoteConsole::RemoteConsole(NetworkLink *link, PhoneControls::Services services, QObject *parent)
    : QObject(parent)
    , _link(link)
    , _services(std::move(services))
{
    connect(link, &NetworkLink::changed, this, &RemoteConsole::follow);
    follow();
}

RemoteConsole::~RemoteConsole()
{
    close();
}

void RemoteConsole::setTiming(const PhoneControls::Timing &timing)
{
    _timing = timing;
    if (_controls)
        _controls->setTiming(timing);
}

NetworkLink *RemoteConsole::link() const
{
    return _link;
}

TessaryController *RemoteConsole::controller() const
{
    return _link ? _link->controller() : nullptr;
}

bool RemoteConsole::signedIn() const
{
    return _link && _link->signedIn();
}

bool RemoteConsole::trusted() const
{
    return _link && _link->trusted();
}

void RemoteConsole::setTab(int tab)
{
    if (tab == _tab || (tab != 0 && tab != 1 && tab != 2 && tab != 3))
        return;
    _tab = tab;
    // The settings keep the conversation's section for the way back.
    if (_controls && tab != 2)
        _controls->setSection(sectionOf(tab));
    Q_EMIT changed();
}

void RemoteConsole::openNetworkAccount()
{
    setTab(2);
    Q_EMIT networkAccountRequested();
}

int RemoteConsole::sectionOf(int tab)
{
    return tab == 1 ? 1 : (tab == 3 ? 2 : 0);
}

// Every destination has its screen.
QVariantList RemoteConsole::destinations() const
{
    return {destination(0, QStringLiteral("Разговор"), QStringLiteral("chat_bubble_outline"), QStringLiteral("chat_bubble")),
            destination(1, QStringLiteral("Чаты"), QStringLiteral("forum"), QStringLiteral("forum")),
            destination(2, QStringLiteral("Настройки"), QStringLiteral("settings"), QStringLiteral("settings")),
            destination(3, QStringLiteral("Файлы"), QStringLiteral("swap_horiz"), QStringLiteral("swap_horiz"))};
}

// Only what went wrong: the link's own status line speaks of a host's relay session.
QString RemoteConsole::statusLine() const
{
    return _link ? _link->detail() : QString();
}

void RemoteConsole::follow()
{
    if (signedIn() && !_controls)
        open();
    else if (!signedIn() && _controls)
        close();
    Q_EMIT changed();
}

// The conversation screen is shown from the moment the link holds a session: it starts now.
void RemoteConsole::open()
{
    _controls = new PhoneControls(_link, _services, this);
    if (_timing)
        _controls->setTiming(*_timing);
    _controls->setSection(sectionOf(_tab));
    connect(_controls, &PhoneControls::showConversation, this, &RemoteConsole::showConversation);
    _screen = new PhoneScreen(_controls, this);
    _controls->start();
}

void RemoteConsole::close()
{
    if (!_controls)
        return;
    _controls->dispose();
    // The screen's items may still read them until the window has redrawn.
    _screen->deleteLater();
    _controls->deleteLater();
    _screen = nullptr;
    _controls = nullptr;
}

} // namespace tessary
