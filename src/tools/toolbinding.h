#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

namespace tessary {

// The agent's tool servers for a thread, and why a tool is not among them.
struct ThreadTools
{
    // {"mcp_servers": …}; none when no tool is there to give.
    std::optional<Json> config;
    // The browser tools are installed but failed their check: what is wrong, what to do,
    // and that chats go on without them.
    std::optional<QString> browserNotice;
    // The same for the document tool.
    std::optional<QString> documentNotice;

    // Both notices in one text, the browser's first; none when both tools passed.
    std::optional<QString> notice() const;
};

// The check of an installed tool (the document tool or the browser tool) against its
// binding file: the exact file list, the digest over it, the SHA-256 of every file and of
// the interpreter, and no symbolic links anywhere on the way. Nothing is cached: every
// call checks the whole installation again, and nothing of a tool runs before it passed.
//
// Refusals are Failure with a Russian sentence, a binding that is not even a JSON object
// (with a "files" object, for the document tool) included; a missing browser runtime
// folder fails with the file system's own error (std::runtime_error).
class ToolBinding
{
public:
    // The verified document binding with "entry" and "root" set, or none when
    // "documents/binding.json" does not exist in the data directory.
    static QCoro::Task<std::optional<Json>> documentBinding(QString dataDirectory);
    // {"mcp_servers": {"velmiran_documents": …}} for the profile's data directory, or none.
    static QCoro::Task<std::optional<Json>> documentToolsConfig(QString profileDirectory);
    // {"mcp_servers": {"velmiran_browser": …}} for the profile's data directory, or none.
    static QCoro::Task<std::optional<Json>> browserOnlyToolsConfig(QString profileDirectory);
    // The agent's tool servers for a thread: the browser's first, then the document tool's;
    // no config when neither tool is installed. A tool that fails its check (an
    // interrupted installation, a spoilt binding, a changed file) is left out with a
    // notice: chats must not stop for a tool they may not even need, and nothing of a tool
    // that failed runs.
    static QCoro::Task<ThreadTools> browserToolsConfig(QString profileDirectory);

    // Lowercase hex SHA-256 of the exact compact JSON of the map sorted by key.
    static QString fileMapDigest(const Json &files);
    static const QStringList &documentFileNames();
    static const QStringList &browserFileNames();

    // Our own two servers are verified file by file before the agent gets them, so their
    // tool calls are approved up front; otherwise the agent asks about every call and the
    // tools cannot be used at all.
    static constexpr const char *approvalModeKey = "default_tools_approval_mode";
    static constexpr const char *approvalMode = "approve";
};

// The names the workspace calls.
QCoro::Task<std::optional<Json>> documentBinding(QString dataDirectory);
QCoro::Task<ThreadTools> browserToolsConfig(QString profileDirectory);

} // namespace tessary
