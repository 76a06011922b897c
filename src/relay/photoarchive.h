#pragma once

#include "common/json.h"

#include <QString>
#include <QCoroTask>

namespace tessary {

// The profile's photo library: a verified copy of each original another device sent, by
// the month it was taken, stored once per content under its SHA-256, and one record per
// transfer saying where the original lies and where it came from. A stored original or a
// record that disagrees with a new one is never changed.
//
//   photo-library/originals/<yyyy-mm or Без_даты>/<sha256>.<ext>   (copied through ".part")
//   photo-library/records/<transfer id>.json                        (written through ".tmp")
//
// Folders are mode 700, originals mode 600.
class PhotoArchive
{
public:
    static constexpr qint64 maxTaken = 4102444800000;   // 2100-01-01T00:00:00Z in milliseconds

    explicit PhotoArchive(QString profileDirectory);

    // Files the downloaded file of a "photo" transfer; gives its record (the stored one
    // when it already describes this transfer).
    QCoro::Task<Json> ingest(QString file, Json item);
    // A folder inside the profile, made level by level, each a real folder of mode 700.
    QCoro::Task<QString> folder(QString relative);

    // "2024-05" for a moment in May 2024 (UTC), "Без_даты" for 0.
    static QString monthFolder(qint64 takenMs);
    static QString extensionFor(const QString &mime);
    // Whether the transfer item and its "photo" description are what the archive files.
    static bool validItem(const Json &item);

private:
    QCoro::Task<QString> storeOriginal(QString file, Json item, QString month);
    QCoro::Task<Json> storeRecord(Json record, QString transferId);

    QString _profile;
};

} // namespace tessary
