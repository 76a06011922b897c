/*
 * Copies the controller's view fields into a plain value and writes them back on request. A field
 * added to one direction belongs in the other too; only generation differs, being compared and not
 * written back.
 */
#include "agent/projectviewsnapshot.h"

#include "agent/tessarycontroller.h"

namespace tessary {

ProjectViewSnapshot ProjectViewSnapshot::take(const TessaryController &controller)
{
    ProjectViewSnapshot snapshot;
    snapshot.activeThreadId = controller.activeThreadId;
    snapshot.turnId = controller.turnId;
    snapshot.detail = controller.detail;
    snapshot.phase = controller.phase;
    snapshot.uncertain = controller.uncertain;
    snapshot.generation = controller.generation;
    snapshot.files = controller.files;
    snapshot.workItems = controller.workItems;
    snapshot.requests = controller.requests;
    return snapshot;
}

bool ProjectViewSnapshot::restore(TessaryController &controller) const
{
    // Checked before the first assignment, so a refused restore leaves the controller untouched.
    // dispose() raises generation as well.
    if (controller.generation != generation || !controller.connected || controller.disposed)
        return false;
    controller.activeThreadId = activeThreadId;
    controller.turnId = turnId;
    controller.detail = detail;
    controller.phase = phase;
    controller.uncertain = uncertain;
    controller.files = files;
    controller.workItems = workItems;
    controller.requests = requests;
    return true;
}

} // namespace tessary
