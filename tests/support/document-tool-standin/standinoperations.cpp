/*
 * Answers one request by looking up its operation name and running the matching handler on the
 * store. Imported documents, composed artifacts and pending saves live in the store's JSON;
 * handlers that change it call save() before they answer. Previews, comparisons, calculations and
 * source checks work on views built afresh from it. Writing a result to disk takes two requests:
 * the first records what the destination holds and hands out a confirmation digest, and the second
 * must bring that digest back and find the destination unchanged. Refusals are thrown as
 * ToolError.
 */
#include "standinoperations.h"

#include "standincalculator.h"
#include "standinformats.h"

#include <vector>

namespace standin {
namespace {

// A missing key and a value of another type are refused alike. An empty string passes, so callers
// that need content must test for it themselves.
std::string textArgument(const Json &args, const char *key)
{
    if (!args.contains(key) || !args[key].is_string())
        throw ToolError("invalid_arguments");
    return args[key].get<std::string>();
}

// The owner handlers call this before anything else, so a refused request neither reads files nor
// changes the store.
void requireOwner(const Request &request)
{
    if (!request.owner)
        throw ToolError("owner_rights_required");
}

// An empty array passes, which lets compose accept a result without paragraphs or a row without
// cells.
bool stringList(const Json &value)
{
    if (!value.is_array())
        return false;
    for (const Json &item : value) {
        if (!item.is_string())
            return false;
    }
    return true;
}

// Every document and result the calculation may read, by id, as views.
Json viewsById(StandinStore &store)
{
    Json views = Json::object();
    // Documents and results share one map without clashing, because their ids differ in prefix and
    // draw numbers from the same counter.
    for (auto entry = store.data()["documents"].begin(); entry != store.data()["documents"].end(); ++entry)
        views[entry.key()] = documentView(entry.key(), entry.value());
    for (auto entry = store.data()["artifacts"].begin(); entry != store.data()["artifacts"].end(); ++entry)
        views[entry.key()] = artifactView(entry.key(), entry.value());
    return views;
}

Json list(StandinStore &store, const Request &request)
{
    Json artifacts = Json::array();
    for (auto entry = store.data()["artifacts"].begin(); entry != store.data()["artifacts"].end(); ++entry) {
        const Json &artifact = entry.value();
        // The size is the byte count of the rendered file, so it includes separators, newlines and
        // the pdf header, and the content is rendered again on each listing.
        artifacts.push_back(Json::object({{"id", entry.key()},
                                          {"name", artifact["name"]},
                                          {"size", renderArtifact(artifact).size()},
                                          {"sources", artifact["sources"]}}));
    }
    return Json::object({{"artifacts", artifacts},
                         {"capabilities", Json::object({{"ocr_available", request.script.value("ocr_available", true)}})}});
}

Json import(StandinStore &store, const Request &request)
{
    requireOwner(request);
    const bool ocr = request.args.value("ocr", false) == true;
    // Import comes before nextId, so a file that is refused uses up no number and leaves the store
    // as it was.
    Json document = importDocument(textArgument(request.args, "path"), ocr);
    const std::string id = store.nextId("doc-");
    store.data()["documents"][id] = document;
    store.save();
    return documentView(id, document);
}

Json preview(StandinStore &store, const Request &request)
{
    const std::string ident = textArgument(request.args, "ident");
    const Json views = viewsById(store);
    // The const map must not be indexed with a missing key, so this test has to come before the
    // lookup. The id may name a document or a composed result.
    if (!views.contains(ident))
        throw ToolError("document_not_found");
    return views[ident];
}

Json previewArtifact(StandinStore &store, const Request &request)
{
    requireOwner(request);
    const std::string id = textArgument(request.args, "artifact_id");
    // Indexing the store's mutable JSON with an unknown id would insert a null entry, so the id is
    // tested first.
    if (!store.data()["artifacts"].contains(id))
        throw ToolError("artifact_not_found");
    return artifactView(id, store.data()["artifacts"][id]);
}

// The blocks that differ, in runs, by the longest common run of block texts.
Json compare(StandinStore &store, const Request &request)
{
    const Json views = viewsById(store);
    const std::string left = textArgument(request.args, "left");
    const std::string right = textArgument(request.args, "right");
    if (!views.contains(left) || !views.contains(right))
        throw ToolError("document_not_found");
    const Json &a = views[left]["blocks"];
    const Json &b = views[right]["blocks"];
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // common[i][j] is the length of the longest common subsequence of a from i on and b from j on.
    // The extra last row and column stay 0 and stand for an exhausted side, so the filling loops
    // need no bounds checks.
    std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
    // Filled from the end because each entry needs its neighbours at i + 1 and j + 1. Testing i--
    // > 0 lets the unsigned index stop after 0 without wrapping.
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;)
            common[i][j] = a[i]["text"] == b[j]["text"] ? common[i + 1][j + 1] + 1
                                                          : std::max(common[i + 1][j], common[i][j + 1]);
    }
    Json changes = Json::array();
    Json before = Json::array();
    Json after = Json::array();
    // Closes the current run of differences. It does nothing when both sides are empty, so
    // neighbouring equal blocks add no empty change.
    const auto flush = [&] {
        if (!before.empty() || !after.empty())
            changes.push_back(Json::object({{"before", before}, {"after", after}}));
        before = Json::array();
        after = Json::array();
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
        // Equality looks at the text alone; a block that merely moved to another locator counts as
        // unchanged.
        if (i < n && j < m && a[i]["text"] == b[j]["text"]) {
            flush();
            ++i;
            ++j;
        } else if (j < m && (i == n || common[i][j + 1] >= common[i + 1][j])) {
            after.push_back(b[j++]);
        } else {
            before.push_back(a[i++]);
        }
    }
    // Differences after the last equal block have no match behind them to flush them.
    flush();
    return Json::object({{"changes", changes}});
}

// Missing inputs become an empty object. The views let inputs refer to blocks of documents as well
// as of earlier results.
Json calculation(StandinStore &store, const Request &request)
{
    return calculate(textArgument(request.args, "expression"), request.args.value("inputs", Json::object()),
                     viewsById(store));
}

// Checks the whole request before taking an id, so a refusal stores nothing. The format comes from
// the name's extension, and a name without one is refused.
Json compose(StandinStore &store, const Request &request)
{
    const std::string name = textArgument(request.args, "name");
    const std::string format = extensionOf(name);
    if (!knownFormat(format))
        throw ToolError("document_format_not_supported");
    const Json paragraphs = request.args.value("paragraphs", Json::array());
    const Json rows = request.args.value("rows", Json::array());
    if (!stringList(paragraphs) || !rows.is_array())
        throw ToolError("invalid_arguments");
    for (const Json &row : rows) {
        if (!stringList(row))
            throw ToolError("invalid_arguments");
    }
    const Json views = viewsById(store);
    Json sources = Json::array();
    for (const Json &source : request.args.value("sources", Json::array())) {
        const std::string document = source.value("document_id", "");
        // A source may be a document or an earlier result. Its present name is copied into the
        // artifact, while the locator is passed on without being looked up.
        if (!views.contains(document))
            throw ToolError("source_not_found");
        sources.push_back(Json::object({{"document_id", document}, {"name", views[document]["name"]},
                                        {"locator", source.value("locator", "")}}));
    }
    const std::string id = store.nextId("art-");
    Json artifact = Json::object({{"name", name}, {"format", format}, {"paragraphs", paragraphs}, {"rows", rows},
                                  {"sources", sources}});
    store.data()["artifacts"][id] = artifact;
    store.save();
    return Json::object({{"id", id}, {"name", name}, {"size", renderArtifact(artifact).size()}, {"sources", sources}});
}

// What the destination holds now, as the save compares it: null when there is nothing.
Json fileState(const std::string &path)
{
    std::string bytes;
    // An existing empty file is not null: it has size 0 and a digest. fileExists sees a dangling
    // link, so such a destination ends as unreadable instead of absent.
    if (!fileExists(path))
        return nullptr;
    if (!readFile(path, bytes))
        throw ToolError("destination_unreadable");
    return Json::object({{"digest", digestOf(bytes)}, {"size", bytes.size()}});
}

// Records an intended save and leaves the destination untouched. The answer carries both previews
// and the digest that applySave expects back.
Json prepareSave(StandinStore &store, const Request &request)
{
    requireOwner(request);
    const std::string artifactId = textArgument(request.args, "artifact_id");
    const std::string destination = textArgument(request.args, "destination");
    if (!store.data()["artifacts"].contains(artifactId))
        throw ToolError("artifact_not_found");
    const Json &artifact = store.data()["artifacts"][artifactId];
    if (destination.empty() || destination[0] != '/')
        throw ToolError("destination_not_absolute");
    // extensionOf lowers the case, so "/tmp/A.TXT" suits a txt result.
    if (extensionOf(destination) != artifact["format"].get<std::string>())
        throw ToolError("destination_extension_must_match");
    const Json expectedOld = fileState(destination);
    const std::string content = renderArtifact(artifact);
    Json oldPreview = nullptr;
    std::string oldBytes;
    // A null old preview means either that there is no file or that its bytes are not UTF-8;
    // expected_old tells the two apart.
    if (!expectedOld.is_null() && readFile(destination, oldBytes))
        oldPreview = textPreview(oldBytes);
    const std::string id = store.nextId("save-");
    // Ties the confirmation to this request, this path, the new content and the old state. With
    // the id included, two requests for the same save get different input to the digest.
    const std::string confirmation = digestOf(id + "\n" + destination + "\n" + content + "\n" + expectedOld.dump());
    store.data()["saves"][id] = Json::object({{"artifact_id", artifactId}, {"destination", destination},
                                              {"expected_old", expectedOld}, {"confirmation_digest", confirmation}});
    store.save();
    return Json::object({{"id", id},
                         {"confirmation_digest", confirmation},
                         {"expected_old", expectedOld},
                         {"old_preview", oldPreview},
                         {"new_preview", textPreview(content)}});
}

// "name.txt" beside the destination becomes "name.backup-1.txt" (the first number free).
std::string backupPath(const std::string &destination)
{
    const std::string extension = extensionOf(destination);
    // Needs a non-empty extension, which prepareSave ensured by matching it to the result's
    // format. "/d/report.txt" has 13 characters; less 3 for the extension and 1 for the dot leaves
    // "/d/report". The backup gets the lower-case extension.
    const std::string stem = destination.substr(0, destination.size() - extension.size() - 1);
    for (int number = 1;; ++number) {
        const std::string candidate = stem + ".backup-" + std::to_string(number) + "." + extension;
        if (!fileExists(candidate))
            return candidate;
    }
}

Json applySave(StandinStore &store, const Request &request)
{
    requireOwner(request);
    const std::string id = textArgument(request.args, "request_id");
    if (!store.data()["saves"].contains(id))
        throw ToolError("save_request_unknown");
    // A copy, not a reference, because the entry is erased below while its fields are still
    // needed.
    const Json prepared = store.data()["saves"][id];
    if (textArgument(request.args, "confirmation_digest") != prepared["confirmation_digest"].get<std::string>())
        throw ToolError("confirmation_digest_mismatch");
    const std::string destination = prepared["destination"].get<std::string>();
    // Compares size and digest with those seen at preparation. A file that appeared, vanished or
    // changed since then stops the save, and the request stays stored.
    if (fileState(destination) != prepared["expected_old"])
        throw ToolError("destination_changed_since_confirmation");
    // Erased and saved before any file is written, so a request can reach the writing once at
    // most. If a later step fails, a new prepareSave is needed.
    store.data()["saves"].erase(id);
    store.save();
    Json backup = nullptr;
    if (!prepared["expected_old"].is_null()) {
        const std::string path = backupPath(destination);
        std::string old;
        // The old content must be safely in the backup before the destination is replaced; a
        // failure here leaves the destination as it was.
        if (!readFile(destination, old) || !writeFileAtomically(path, old))
            throw ToolError("save_outcome_requires_review");
        backup = path;
    }
    // Rendered anew from the store. No handler rewrites an existing artifact, so this is the
    // content the digest covered.
    const std::string content = renderArtifact(store.data()["artifacts"][prepared["artifact_id"].get<std::string>()]);
    if (!writeFileAtomically(destination, content))
        throw ToolError("save_outcome_requires_review");
    std::string written;
    // Reads the file back and compares it in full. The script may override the reported phase, but
    // it does not change what was written.
    const bool verified = readFile(destination, written) && written == content;
    return Json::object({{"phase", request.script.value("phase", verified ? "verified" : "written")},
                         {"backup_path", backup}});
}

} // namespace

Json runOperation(StandinStore &store, const Request &request)
{
    using Handler = Json (*)(StandinStore &, const Request &);
    // Names are matched exactly, and the handlers need the shared signature to fit in this table.
    static const std::vector<std::pair<std::string, Handler>> handlers = {
        {"list", list},
        {"owner_import", import},
        {"preview", preview},
        {"owner_preview_artifact", previewArtifact},
        {"compare", compare},
        {"calculate", calculation},
        {"compose", compose},
        {"owner_prepare_save", prepareSave},
        {"owner_apply_save", applySave},
    };
    for (const auto &[name, handler] : handlers) {
        if (name == request.operation)
            return handler(store, request);
    }
    // An operation the stand-in does not know answers with what it was given.
    return Json::object({{"echo", request.args}});
}

} // namespace standin
