#pragma once

// What the tests put in place on the relay's families without the uploads a host would
// make for it: a conversation's archive, a VS Code chat as its finished upload leaves it.
// The families keep this state to themselves; this seam reaches it for the tests only and
// is no part of the relay program.
#include "localrelay/consoleroutes.h"
#include "localrelay/deviceroutes.h"
#include "localrelay/historyroutes.h"
#include "localrelay/ownerrecoveryroutes.h"
#include "localrelay/resourceroutes.h"
#include "localrelay/relayserver.h"

#include <QDateTime>
#include <functional>
#include <string>
#include <vector>

namespace tessary::localrelay {

class RoutesSeam
{
public:
    // Adds `count` archived messages to a console conversation after its last one,
    // alternating user and assistant ("item-<n>", "message <n> x…" of `textLength`), as of
    // the thread its folder has now.
    static void archive(ConsoleRoutes &console, const QString &conversation, int count, int textLength = 20)
    {
        std::vector<Json> messages;
        const qint64 first = console._archive.total(conversation) + 1;
        for (qint64 sequence = first; sequence < first + count; ++sequence) {
            std::string text = "message " + std::to_string(sequence) + " ";
            text.resize(std::max<std::size_t>(text.size(), std::size_t(textLength)), 'x');
            messages.push_back(Json{{"item_id", "item-" + std::to_string(sequence)},
                                    {"role", sequence % 2 == 1 ? "user" : "assistant"},
                                    {"text", text}});
        }
        const auto record = console._conversations.find(conversation);
        const QString host = record == console._conversations.end() ? QString() : jsonString(record->second, "host_id");
        console._archive.merge(conversation, MessageArchive::Owner{console._relay.networkOfDevice(host), QString()}, messages);
        if (record != console._conversations.end()) {
            Json changed = record->second;
            const QString thread = console.threadOf(conversation);
            changed["_archive_thread"] = toStd(thread.isEmpty() ? QStringLiteral("thread") : thread);
            console._conversations.put(conversation, changed);
        }
    }

    // The host views, conversations and a network's current conversation, as hosts'
    // snapshots, resolves and selections leave them.
    static std::map<QString, Json> &hostsOf(ConsoleRoutes &console) { return console._hosts; }
    static ConversationList &conversationsOf(ConsoleRoutes &console) { return console._conversations; }
    static QString &currentOf(ConsoleRoutes &console, const QString &network)
    {
        return console._selections[network].current;
    }

    // The jobs as "/api/jobs" lists them. A test that writes them goes through `editJobs`,
    // which indexes them again afterwards, or `addJob`, held by the host's network.
    static const Json &jobsOf(const ConsoleRoutes &console) { return console._jobs; }
    static void editJobs(ConsoleRoutes &console, const std::function<void(Json &jobs)> &edit)
    {
        edit(console._jobs);
        console.indexJobs();
    }
    static void addJob(ConsoleRoutes &console, const Json &job)
    {
        console.addJob(job, QString(), console._relay.networkOfDevice(jsonString(job, "host_id")));
    }
    // A network's selection revision.
    static qint64 &revisionOf(ConsoleRoutes &console, const QString &network)
    {
        return console._selections[network].revision;
    }

    // The archives themselves, for a test that fills them past their shares.
    static MessageArchive &archiveOf(ConsoleRoutes &console) { return console._archive; }
    static MessageArchive &archiveOf(HistoryRoutes &history) { return history._archive; }

    // The archived items themselves, for a test that changes one as a faulty relay would.
    static std::vector<Json> &archived(ConsoleRoutes &console, const QString &conversation)
    {
        return console._archive._kept[conversation].items;
    }
    static void forgetArchives(ConsoleRoutes &console)
    {
        std::vector<QString> ids;
        for (const auto &[id, kept] : console._archive._kept)
            ids.push_back(id);
        for (const QString &id : ids)
            console._archive.remove(id);
    }

    // A host's VS Code chat in its catalogue, with its messages ({"role", "text"} and
    // optionally "phase", "pending", "item_id") archived as a finished upload leaves them.
    static QString archiveChat(HistoryRoutes &history, const QString &host, const QString &thread, const Json &messages,
                               const Json &title = Json(""), const Json &revision = Json(""))
    {
        const QString id = catalogue(history, host, thread, title, revision);
        std::vector<Json> items;
        for (const Json &message : messages) {
            Json item = message;
            if (!item.contains("item_id"))
                item["item_id"] = toStd(thread) + "-item-" + std::to_string(items.size() + 1);
            items.push_back(item);
        }
        history._archive.replace(id, MessageArchive::Owner{history._relay.networkOfDevice(host), QString()}, items);
        HistoryRoutes::Chat &chat = history._chats[id];
        chat.state = QStringLiteral("ready");
        chat.revision = fromStd(revision.is_string() ? revision.get<std::string>() : std::string());
        chat.hasPending = std::any_of(items.begin(), items.end(), [](const Json &each) { return each.value("pending", false); });
        ++chat.pendingRevision;
        return id;
    }

    // Only the catalogue's entry: the chat is listed and not loaded.
    static QString catalogue(HistoryRoutes &history, const QString &host, const QString &thread, const Json &title = Json(""),
                             const Json &revision = Json(""))
    {
        const QString id = HistoryRoutes::conversationFor(host, thread);
        HistoryRoutes::Host &kept = history._hosts[host];
        if (!kept.catalog.count(thread))
            kept.order.push_back(thread);
        kept.catalog[thread] = Json{{"thread_id", toStd(thread)}, {"project_id", nullptr}, {"title", title},
                                    {"archived", false}, {"native_revision", revision},
                                    {"conversation_id", toStd(id)}};
        HistoryRoutes::Chat &chat = history._chats[id];
        chat.host = host;
        chat.thread = thread;
        return id;
    }

    // The chat as a device's load request leaves it: on its host's work list.
    static void queue(HistoryRoutes &history, const QString &host, const QString &thread)
    {
        const QString id = catalogue(history, host, thread);
        HistoryRoutes::Chat &chat = history._chats[id];
        chat.state = QStringLiteral("queued");
        ++chat.requested;
        chat.queued = QDateTime::currentSecsSinceEpoch();
    }

    static void setChatState(HistoryRoutes &history, const QString &conversation, const QString &state)
    {
        history._chats[conversation].state = state;
    }

    static const std::vector<Json> &chatItems(const HistoryRoutes &history, const QString &conversation)
    {
        return history._archive.items(conversation);
    }

    // What "/api/auth/methods" offers besides the password.
    static void offerMethods(AuthRoutes &auth, const Json &methods) { auth._methods = methods; }
    // How long a remembered sign-in's access lasts, for a test that wants it renewed or ended.
    static qint64 &accessLifetimeOf(AuthRoutes &auth) { return auth._accessLifetime; }
    // Remembered sign-ins under way and browser flows, by id, for a test that changes them
    // as a faulty relay would.
    static std::map<QString, Json> &rememberedOf(AuthRoutes &auth) { return auth._remembered; }
    static std::map<QString, Json> &flowsOf(AuthRoutes &auth) { return auth._flows; }
    // The installation keys bound to devices, as binds leave them.
    static std::map<QString, QString> &installationKeysOf(AuthRoutes &auth) { return auth._installationKeys; }

    // Uploaded audio by id, for a test that changes it as a faulty relay would.
    static std::map<QString, QByteArray> &audioOf(ResourceRoutes &resources) { return resources._audio; }
    // Resource actions by command id, as posts and their hosts' reports leave them.
    static const std::map<QString, ResourceRoutes::Action> &actionsOf(const ResourceRoutes &resources)
    {
        return resources._actions;
    }
    // The owner-recovery requests by id.
    static std::map<QString, Json> &requestsOf(OwnerRecoveryRoutes &recovery) { return recovery._requests; }
    // The relay forgets every owner-recovery request, as if it never took them.
    static void forgetRequests(OwnerRecoveryRoutes &recovery)
    {
        while (!recovery._requests.empty())
            recovery.forget(recovery._requests.begin()->first);
    }

    // The device records themselves, for a test that writes them (StandinDevices).
    static DeviceList &devicesOf(DeviceRoutes &devices) { return devices._devices; }

    // Pairings by id, for a test that changes an answer as a faulty relay would.
    static std::map<QString, Json> &pairingsOf(DeviceRoutes &devices) { return devices._pairings; }

    // The network's name as a rename leaves it; an empty one: the network has none.
    static void nameNetwork(DeviceRoutes &devices, const QString &network, const QString &name)
    {
        if (name.isEmpty())
            devices._names.erase(network);
        else
            devices._names[network] = name;
    }
};

} // namespace tessary::localrelay
