#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace tessary {

// Uploads this computer's VS Code chats to the relay's history archive, as the relay asks:
// a pass tells the relay which chats exist (the catalogue, skipped while unchanged), asks
// which chats it wants (the work list), and uploads each wanted chat's whole visible
// history, finished turns then the unfinished one, in numbered batches between a begin
// and a finish. A pass is current while the instance lives and the link's history scope
// is unchanged; one that stops being current sends nothing more.
class VscodeHistorySync : public QObject
{
    Q_OBJECT
public:
    using Call = std::function<QCoro::Task<Json>(QString path, std::optional<Json> body)>;
    using Scope = std::function<std::optional<QString>()>;
    // The controller's live chat list; the catalogue answer writes "conversation_id" into it.
    using Chats = std::function<Json *()>;
    using ReadThread = std::function<QCoro::Task<Json>(QString threadId)>;
    using Step = std::function<QCoro::Task<>()>;
    using Changed = std::function<void()>;
    using Clock = std::function<QDateTime()>;

    struct Hooks
    {
        Call call;
        Scope historyScope;
        Chats chats;
        ReadThread readThread;
        Step claimOwner;
        Changed changed;
        Step refreshCatalogue;
        Clock clock;
    };

    static constexpr int catalogueChunk = 100;
    static constexpr int batchLimit = 40;
    static constexpr qint64 byteLimit = 7340032;
    static constexpr qint64 textLimit = 1048576;
    static constexpr int spacingSeconds = 3;

    explicit VscodeHistorySync(Hooks hooks, QObject *parent = nullptr);
    ~VscodeHistorySync() override;

    // Never fails; completes when the pass it started ends, at once when none starts.
    QCoro::Task<> tick();
    void dispose();

    bool running() const { return _running; }
    bool disposed() const { return _disposed; }
    std::optional<QString> catalogKey() const { return _catalogKey; }
    static Json catalogueItems(const Json &chats);
    static bool validConversationId(const QString &id);

private:
    QCoro::Task<> _pass(QString scope);
    QCoro::Task<> _sendCatalogue(QString scope);
    QCoro::Task<> _uploadChat(QString scope, QString conversation, QString threadId, Json generation);
    QCoro::Task<> _sendLists(QString scope, QString conversation, Json begin, Json lists);
    QCoro::Task<Json> _request(QString scope, QString path, std::optional<Json> body);
    void _check(const QString &scope) const;
    bool _current(const QString &scope) const;

    Hooks _hooks;
    bool _running = false;
    bool _disposed = false;
    std::optional<QString> _catalogKey;
    std::optional<QDateTime> _notBefore;
};

} // namespace tessary
