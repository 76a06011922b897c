/*
 * Builds the snapshot frame a host sends to its relay, working only from the controller and link
 * facts it is handed. `build` is the entry point: it fills one object and leaves the model,
 * request and conversation lists to the helpers beside it, which trim or reshape them. The code
 * keeps no state between calls and changes nothing in the controller, so each frame stands alone.
 * Absent values go out as null under their usual key instead of being left out.
 */
#include "relay/hostsnapshot.h"

#include "agent/tessarycontroller.h"
#include "voice/speechmessages.h"

namespace tessary {
namespace {

Json optionalText(const std::optional<QString> &value)
{
    // Absent becomes null, while a text that is present but empty stays an empty string.
    return value ? Json(toStd(*value)) : Json(nullptr);
}

// Gives request ids one form: a numeric id 7 leaves as the text "7", while strings and null pass
// unchanged.
Json requestId(const Json &id)
{
    if (id.is_string() || id.is_null())
        return id;
    return id.dump();
}

Json fileList(const QStringList &files)
{
    Json list = Json::array();
    // Keeps the first files in list order; with 100 files, the last 20 are dropped without any
    // mark in the frame.
    for (int index = 0; index < files.size() && index < HostSnapshot::kFileLimit; ++index)
        list.push_back(toStd(files[index]));
    return list;
}

} // namespace

QString HostSnapshot::appVersion()
{
    return QStringLiteral("0.24.2+133");
}

QString HostSnapshot::transcribingPhase()
{
    return QStringLiteral("Распознаём голос на ПК");
}

Json HostSnapshot::models(const Json &controllerModels)
{
    Json list = Json::array();
    if (!controllerModels.is_array())
        return list;
    for (const Json &entry : controllerModels) {
        // The limit counts entries already kept, so skipped ones take no place: 60 entries with 15
        // hidden still yield 45.
        if (list.size() >= size_t(kModelLimit))
            break;
        // Only a boolean true hides a model; a missing or differently typed flag leaves it listed.
        if (!entry.is_object() || jsonMember(entry, "hidden") == Json(true))
            continue;
        Json model = Json::object();
        model["model"] = jsonMember(entry, "model");
        model["displayName"] = jsonMember(entry, "displayName");
        model["defaultReasoningEffort"] = jsonMember(entry, "defaultReasoningEffort");
        model["supportedReasoningEfforts"] = jsonMember(entry, "supportedReasoningEfforts", Json::array());
        list.push_back(std::move(model));
    }
    return list;
}

Json HostSnapshot::requests(const Json &pending)
{
    Json list = Json::array();
    if (!pending.is_array())
        return list;
    for (const Json &request : pending) {
        const Json params = jsonMember(request, "params", Json::object());
        Json entry = Json::object();
        entry["id"] = requestId(jsonMember(request, "id"));
        entry["method"] = jsonMember(request, "method");
        entry["reason"] = jsonMember(params, "reason");
        entry["command"] = jsonMember(params, "command");
        list.push_back(std::move(entry));
    }
    return list;
}

Json HostSnapshot::messages(const TessaryController &controller)
{
    const auto selected = controller.project();
    // Read in place: a long answer is not copied for every snapshot.
    static const Json none = Json::array();
    // `none` has to be a named object: with a temporary array in its place, the conditional would
    // yield a temporary and copy the whole conversation.
    const Json &conversation = selected ? selected->messages : none;
    std::optional<QString> finished;
    // The last result may belong to another project; its text is passed on only when that project
    // is the selected one, so it can't surface in the wrong conversation.
    if (selected && controller.lastResultProjectId == selected->id)
        finished = controller.lastResultText;
    return speechMessages(conversation, finished, controller.lastResultTurnId, !controller.busy);
}

Json HostSnapshot::build(const TessaryController &controller, const Link &link)
{
    const auto selected = controller.project();
    // A running turn keeps its own phase text; the transcribing phrase replaces it only while the
    // controller is idle.
    const bool idleTranscribing = link.transcribing && !controller.busy;
    Json snapshot = Json::object();
    snapshot["type"] = "snapshot";
    snapshot["resource_protocol"] = link.resourceProtocol ? 1 : 0;
    snapshot["projects"] = controller.remoteProjects();
    snapshot["selected_id"] = optionalText(controller.selectedId);
    snapshot["security_core_required"] = true;
    snapshot["security_core_protocol"] = 1;
    snapshot["project_selection"] = true;
    snapshot["full_access"] = true;
    snapshot["model_selection"] = true;
    snapshot["account_controls"] = true;
    snapshot["account_browser"] = true;
    snapshot["account"] = controller.publicAccountState();
    snapshot["model"] = optionalText(controller.effectiveModel());
    snapshot["effort"] = optionalText(controller.effectiveEffort());
    snapshot["thread_id"] = selected ? optionalText(selected->threadId) : Json(nullptr);
    snapshot["thread_title"] = selected ? optionalText(selected->title) : Json(nullptr);
    snapshot["app_version"] = toStd(appVersion());
    snapshot["conversation_routing"] = 1;
    snapshot["connection_status"] = toStd(link.status);
    snapshot["models"] = models(controller.models);
    snapshot["file_transfer"] = true;
    snapshot["photo_import"] = false;
    snapshot["chat_attachments"] = true;
    snapshot["dictation"] = link.dictationAvailable;
    snapshot["quota"] = controller.quota;
    snapshot["vscode_chats"] = controller.vscodeChats;
    snapshot["vscode_error"] = optionalText(controller.vscodeError);
    snapshot["vscode_checked_at"] = optionalText(controller.vscodeCheckedAt);
    snapshot["messages"] = messages(controller);
    snapshot["phase"] = toStd(idleTranscribing ? transcribingPhase() : controller.phase);
    // Wider than the `busy` that `messages` looks at: dictation on an idle controller reports busy
    // here, yet the conversation is still treated as finished.
    snapshot["busy"] = controller.busy || controller.switchingProject || link.transcribing;
    snapshot["files"] = fileList(controller.files);
    snapshot["codex_connected"] = controller.connected && controller.authenticated;
    snapshot["requests"] = requests(controller.requests);
    snapshot["active_job"] = link.activeJob.isEmpty() ? Json(nullptr) : Json(toStd(link.activeJob));
    snapshot["finished_jobs"] = link.finishedJobs;
    return snapshot;
}

} // namespace tessary
