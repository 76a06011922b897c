#pragma once

#include <QString>
#include <QtGlobal>

namespace tessary {

// What each relay route can hold, so that a faulty or hostile relay can make the program
// take in no more than the answer it asked for: a list of devices is a few kilobytes,
// never the 32 MiB a page of archived history may fill.
class RelayRoutes
{
public:
    static constexpr qint64 KiB = 1024;
    static constexpr qint64 MiB = 1024 * KiB;

    // The largest answer of the route that `path` ("/api/…", a query allowed) names.
    static qint64 answerLimit(const QString &path);
};

} // namespace tessary
