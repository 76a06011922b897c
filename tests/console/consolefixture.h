#pragma once

#include "agent/tessarycontroller.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/consolestandin.h"
#include "relay-standin/pairingstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay/networklink.h"
#include "failureof.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <gtest/gtest.h>
#include <memory>

// Texts read in failure messages as text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace tessary::test {

// A console's profile with its controller and a console link, signed in as the trusted
// device "phone-1" of the account "anna" on a stand-in relay that serves the sign-in,
// device and console families over real HTTP. Two hosts are in the account: "host-1"
// (folders "alpha" and "beta", "alpha" selected) and "host-2" (folder "gamma").
class ConsoleFixture : public ::testing::Test
{
protected:
    ConsoleFixture()
        : auth(relay)
        , pairing(relay, auth)
        , console(relay, auth)
    {
    }

    void SetUp() override
    {
        ASSERT_NE(relay.start(), 0);
        QDir().mkpath(profile());
        pairing.devices = {device("phone-1", "phone"), device("host-1", "host"), device("host-2", "host")};
        console.hosts["host-1"] = view("alpha", {"alpha", "beta"});
        console.hosts["host-2"] = view("gamma", {"gamma"});
        controller = std::make_unique<TessaryController>(profile());
        link = std::make_unique<NetworkLink>(controller.get(), relay.base(), true);
        signIn(true);
    }

    void signIn(bool trusted)
    {
        const QString token = auth.issueSession(QStringLiteral("phone-1"), trusted);
        link->setSession(token, QStringLiteral("phone-1"), QStringLiteral("net-1"), QStringLiteral("anna"), trusted);
    }

    QString profile() const { return temp.path() + QStringLiteral("/data/control"); }

    static Json device(const char *id, const char *kind, bool trusted = true)
    {
        Json record = Json::object();
        record["id"] = id;
        record["name"] = std::string("Device ") + id;
        record["kind"] = kind;
        record["trusted"] = trusted;
        record["revoked"] = false;
        return record;
    }

    // A host that is online with its agent connected and idle, offering these folders.
    static Json view(const char *selected, std::initializer_list<const char *> folders)
    {
        Json projects = Json::array();
        for (const char *folder : folders) {
            Json project = Json::object();
            project["id"] = folder;
            project["name"] = std::string("Folder ") + folder;
            project["directory"] = std::string("/home/anna/") + folder;
            project["thread_id"] = std::string("thread-") + folder;
            projects.push_back(project);
        }
        Json state = Json::object();
        state["online"] = true;
        state["codex_connected"] = true;
        state["busy"] = false;
        state["requests"] = Json::array();
        state["projects"] = projects;
        state["selected_id"] = selected;
        state["thread_id"] = std::string("thread-") + selected;
        state["full_access"] = true;
        state["relay_full_access"] = true;
        state["project_selection"] = true;
        state["relay_model_selection"] = true;
        state["file_transfer"] = true;
        state["relay_file_transfer"] = true;
        state["chat_attachments"] = true;
        state["security_core_required"] = false;
        state["messages"] = Json::array();
        return state;
    }

    // Requests the stand-in received on this method and decoded path.
    int count(const QByteArray &method, const QString &path) const
    {
        return int(relay.requestsTo(method, path).size());
    }

    TempDir temp;
    RelayStandin relay;
    AuthStandin auth;
    PairingStandin pairing;
    ConsoleStandin console;
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<NetworkLink> link;
};

} // namespace tessary::test
