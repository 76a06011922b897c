#pragma once

#include "common/json.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace tessary {

class TessaryController;

// The controller's per-project view as it was before a project switch, so that a switch
// the agent refuses (another window writes the thread) can put the view back.
struct ProjectViewSnapshot
{
    std::optional<QString> activeThreadId;
    std::optional<QString> turnId;
    std::optional<QString> detail;
    QString phase;
    bool uncertain = false;
    qint64 generation = 0;
    QStringList files;
    Json workItems = Json::array();
    Json requests = Json::array();

    static ProjectViewSnapshot take(const TessaryController &controller);
    // Puts the view back only when no connect or disconnect happened since the snapshot,
    // the agent is connected and the controller is alive; gives whether it did.
    bool restore(TessaryController &controller) const;
};

} // namespace tessary
