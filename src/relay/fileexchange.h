#pragma once

#include "common/json.h"
#include "relay/relayhttp.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QCoroTask>
#include <functional>
#include <optional>

namespace tessary {

class NetworkLink;

// Files between the devices of one network, through the relay: the sender announces and
// uploads, the receiver downloads into a ".part" file and keeps it only when its size and
// SHA-256 match the announcement. Cheap: made where needed over the window's link.
class FileExchange
{
public:
    using Progress = std::function<void(qint64 done, qint64 total)>;
    // Files a received photo; the profile's photo archive unless a test hands in another.
    using PhotoIngest = std::function<QCoro::Task<>(QString file, Json item)>;

    static constexpr qint64 maxSize = 26214400;

    explicit FileExchange(NetworkLink *link);

    // Asks the person for a file; {"path", "name"} or nothing when cancelled.
    static QCoro::Task<std::optional<QVariantMap>> choose();
    // Announces and uploads the file; gives the announced transfer item.
    QCoro::Task<Json> send(QString file, QString name, QString hostId, QString direction = {},
                           QString kind = QStringLiteral("file"), Progress progress = {});
    // The two halves of `send`, for a sender that must delete what it announced should the
    // upload fail: the checked file announced (the item, with its "id"), then its bytes.
    QCoro::Task<Json> announce(QString file, QString name, QString hostId, QString direction = {},
                               QString kind = QStringLiteral("file"));
    QCoro::Task<> upload(QString file, Json item, Progress progress = {});
    // Downloads and checks the transfer into `folder`; gives the stored file's path.
    QCoro::Task<QString> fetch(Json item, QString folder, Progress progress = {});
    // Receives a transfer into this profile's "received_files", protects it, confirms it.
    QCoro::Task<bool> saveOnPhone(Json item, Progress progress = {});
    // The same into `received`, a private folder of the profile that holds one folder
    // per transfer: the file (mode 600) in its own folder (mode 700), a photo also in
    // the photo archive, then the receipt. A repeat after a lost receipt downloads
    // nothing again and files the photo once.
    QCoro::Task<> receive(Json item, QString received, Progress progress = {});

    QUrl uri(const QString &relative) const;
    void setPhotoIngest(PhotoIngest ingest) { _photoIngest = std::move(ingest); }
    // Tests shorten the limits: uploads 15 s to connect, 300 s to send, 90 s for the
    // answer; downloads 15 s to connect and 30 s between two chunks.
    void setLimits(RelayLimits upload, RelayLimits download);

    static bool safeTransferName(const QString &name);
    static bool isTransferId(const Json &id);
    static QString fileSize(qint64 bytes);

private:
    QPointer<NetworkLink> _link;
    PhotoIngest _photoIngest;
    RelayLimits _upload{Millis(15000), Millis(300000), Millis(90000), Millis(90000), false};
    RelayLimits _download{Millis(15000), Millis(0), Millis(30000), Millis(30000), true};
};

} // namespace tessary
