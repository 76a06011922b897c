#pragma once

#include "relay-standin/authstandin.h"
#include "relay-standin/consolestandin.h"
#include "relay-standin/historystandin.h"
#include "relay-standin/pairingstandin.h"
#include "relay-standin/relaystandin.h"

#include <QObject>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

class GalleryRecord;

namespace tessary {
class NetworkLink;
class PhoneControls;
class TessaryController;
}

// The console's side: a console link signed in as the trusted phone of "anna" on a stand-in
// relay, whose host "host-1" publishes three VS Code chats and whose archive holds their
// histories (one of 130 messages) and a fourth chat only the archive knows. The console's
// conversation screen state (PhoneControls) polls the host; a stand-in host carries out the
// folder commands that reach the relay, and the record says what reached it.
class HostScene : public QObject
{
    Q_OBJECT
public:
    explicit HostScene(GalleryRecord *record);
    ~HostScene() override;

    tessary::NetworkLink *link() const { return _link.get(); }
    tessary::PhoneControls *controls() const { return _controls.get(); }

private:
    void archiveChat(const QString &thread, const QString &title, int count);
    void carryOutCommands();

    GalleryRecord *_record;
    QTemporaryDir _data;
    tessary::test::RelayStandin _relay;
    tessary::test::AuthStandin _auth;
    tessary::test::PairingStandin _pairing;
    tessary::test::ConsoleStandin _console;
    tessary::test::HistoryStandin _history;
    std::unique_ptr<tessary::TessaryController> _controller;
    std::unique_ptr<tessary::NetworkLink> _link;
    std::unique_ptr<tessary::PhoneControls> _controls;
    QTimer _host;
    int _carriedOut = 0;
};
