#pragma once

// How the stand-in reads a file into located blocks and writes a composed result. It knows
// the five formats only as text: a "PDF" is text whose pages are separated by form feeds
// (an empty page counts as a scanned one), a "DOCX" is text with one paragraph a line, an
// "XLSX" is tab-separated text and a "CSV" comma-separated; real office files are beyond it.

#include "standinstore.h"

#include <stdexcept>
#include <string>

// A refusal the tool answers with {"ok": false, "code": …}.
struct ToolError : std::runtime_error
{
    explicit ToolError(const std::string &code)
        : std::runtime_error(code)
    {
    }
};

namespace standin {

constexpr const char *formats[] = {"txt", "pdf", "docx", "csv", "xlsx"};
bool knownFormat(const std::string &extension);

// {"name", "path", "blocks": [{"locator", "text"}], "requires_review"}; throws ToolError.
Json importDocument(const std::string &path, bool ocr);
// The stored result's file content in its format.
std::string renderArtifact(const Json &artifact);
// The view of a document or a stored result, as "preview" answers it.
Json documentView(const std::string &id, const Json &document);
Json artifactView(const std::string &id, const Json &artifact);
// The text of a file as the save preview shows it, or null for bytes that are no text.
Json textPreview(const std::string &bytes);

} // namespace standin
