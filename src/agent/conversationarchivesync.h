#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

class SharedFlight;

// Keeps a copy of the selected project's finished conversation in the relay's archive:
// each pass reads the agent thread, turns its finished turns into visible history
// messages and posts all of them, from the first, in batches of at most 40 messages and
// 7 MiB. The relay link makes one, ticks it with every host snapshot and disposes it.
// A pass starts only for a new turn key and at most once per 15 seconds; a failed pass
// ends quietly and the next allowed tick tries again.
class ConversationArchiveSync : public QObject
{
    Q_OBJECT
public:
    using Call = std::function<QCoro::Task<Json>(QString path, std::optional<Json> body)>;
    using ReadThread = std::function<QCoro::Task<Json>(QString threadId)>;
    using Changed = std::function<void()>;
    using IsCurrent = std::function<bool(QString scope, QString projectId, QString threadId)>;
    using Clock = std::function<QDateTime()>;

    static constexpr int batchLimit = 40;
    static constexpr qint64 byteLimit = 7340032;
    static constexpr qint64 textLimit = 1048576;

    ConversationArchiveSync(Call call, ReadThread readThread, Changed changed, IsCurrent isCurrent, Clock clock,
                            QObject *parent = nullptr);
    ~ConversationArchiveSync() override;

    // Completes when the running or newly started pass ends, at once when none runs.
    QCoro::Task<> tick(QString effort, QString model, QString projectId, QString turnKey, QString scope,
                       QString threadId, QString title);
    void dispose();

    bool running() const { return _pass != nullptr; }
    bool disposed() const { return _disposed; }
    std::optional<QString> archivedKey() const { return _archivedKey; }

private:
    struct Pass
    {
        QString effort, model, projectId, turnKey, scope, threadId, title;
    };
    QCoro::Task<> _sync(Pass pass);
    QCoro::Task<> _upload(Pass pass, Json thread);
    QCoro::Task<bool> _post(Pass pass, Json base, Json batch);
    bool _current(const Pass &pass) const;

    Call _call;
    ReadThread _readThread;
    Changed _changed;
    IsCurrent _isCurrent;
    Clock _clock;
    std::shared_ptr<SharedFlight> _pass;
    std::optional<QString> _archivedKey;
    std::optional<QDateTime> _notBefore;
    bool _disposed = false;
};

// Code points of UTF-8 text and the UTF-8 size of a value's compact JSON: the measures of
// both history uploads.
qint64 codePointCount(const std::string &utf8);
qint64 jsonSize(const Json &value);

} // namespace tessary
