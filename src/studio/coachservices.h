#pragma once

#include "agent/chatattachmentimport.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace tessary {

class NetworkLink;
class TessaryController;
struct TessaryProject;

// The read-only history page of one VS Code chat, made by the screens above the studio:
// `page` is what the window shows (it goes away by itself once closed), and `result`
// answers once it has closed: true when the chat was continued from it.
struct VscodeHistoryPage
{
    QObject *page = nullptr;
    std::function<QCoro::Task<bool>()> result;
};

// The composer's reading aloud, made by the window above the studio: `controls` is the
// read-aloud menu's model (speaking, automatic, canRead, note, the tooltips; readReply,
// toggle, stop), `stopSpeech` ends the reading and waits for the player to end, and
// `dispose` ends both when the window closes.
struct ReadAloud
{
    QObject *controls = nullptr;
    std::function<QCoro::Task<>()> stopSpeech;
    std::function<void()> dispose;
};

// The relay link the hub made for itself, and how its saved sign-in is restored.
struct HubLink
{
    NetworkLink *link = nullptr;
    std::function<QCoro::Task<>()> restore;
};

// The host link of the relay subsystem (`LinkAssembly`) with its saved sign-in's restore: the
// link the hub and the device-setup wizard make for themselves unless told otherwise.
HubLink assembleHubLink(TessaryController *controller, QUrl base, QObject *parent);

// What the studio hub uses of the subsystems above it (and of pieces still to come),
// handed in by start-up so the hub never reaches up to them. Every member may be left
// empty: the hub then goes without that piece.
struct CoachServices
{
    // The relay endpoint of the link the hub makes when none is handed over:
    // "TESSARY_RELAY_URL" when set, else the built-in default (start-up decides).
    QString relayEndpoint;
    // Makes that link; empty: the host link of the relay subsystem (`LinkAssembly`).
    std::function<HubLink(TessaryController *controller, QUrl base, QObject *parent)> makeLink;
    // The shared token-usage ledger of a link: `acquireUsage` counts one more holder and
    // gives the ledger, `releaseUsage` counts one less (UsageAccounting.acquire/release).
    std::function<QObject *(NetworkLink *link)> acquireUsage;
    std::function<void(QObject *ledger)> releaseUsage;
    // The document tool that attached documents are imported into (empty: no import).
    DocumentImporter documentImporter;
    // Makes the document workbench's state over the data directory `root`: `canAsk` lets
    // its prompt buttons work, `onAsk` hands a prompt about the chosen documents to the
    // agent. Empty: the hub offers no documents.
    std::function<QObject *(QString root, bool canAsk, std::function<QCoro::Task<>(QString request, QStringList documentIds)> onAsk,
                            QObject *parent)>
        documentWorkbench;
    // The prompt of the learning example a project was made from, when there is one.
    std::function<std::optional<QString>(const TessaryProject &project)> lessonPrompt;
    // Adopts a VS Code chat as a project and resumes its thread, with permission to work
    // in `directory`; empty: the controller's own continueVscodeChat.
    std::function<QCoro::Task<>(QString vscodeId, QString directory)> continueVscodeChat;
    // The composer's dictation service for the hub's link (a voice input service that
    // runs `stopSpeech`, the end of the window's reading aloud, before it records), made
    // once, owned by `parent`; empty: the composer offers no dictation.
    std::function<QObject *(NetworkLink *link, std::function<QCoro::Task<>()> stopSpeech, QObject *parent)> dictation;
    // The composer's reading aloud of `controller`'s replies, owned by `parent`; empty:
    // the composer offers no reading aloud.
    std::function<ReadAloud(TessaryController *controller, QObject *parent)> readAloud;
    // Makes the history page of the VS Code chat `entry`, read through `link`, whose
    // continue button runs `onContinue`; empty: the chat list offers no history.
    std::function<VscodeHistoryPage(QVariantMap entry, NetworkLink *link,
                                    std::function<QCoro::Task<bool>(QVariantMap entry)> onContinue, QObject *parent)>
        vscodeHistory;
};

} // namespace tessary
