#pragma once

#include "common/json.h"

#include <QList>
#include <QString>
#include <optional>

namespace tessary {

// One file attached to an instruction for the agent: a local copy the agent reads, the
// document tool's id once imported, and for a file relayed from another device who sent
// it and with which job.
struct ChatAttachment
{
    QString name;
    QString path;
    std::optional<QString> id;
    std::optional<QString> senderId;
    std::optional<QString> jobId;

    bool isImage() const;
    bool isDocument() const;
    ChatAttachment withId(const QString &documentId) const;

    // {"name", "path", "id", "sender_id", "job_id"}, the absent ones null. Reading refuses
    // a sender or job id outside the safe id set ("Некорректные вложения").
    Json toJson() const;
    static ChatAttachment fromJson(const Json &value);
};

// The instruction as the agent receives it: the text and, when files are attached, a
// fixed block that lists every file, its document id and who receives the result.
QString attachmentPrompt(const QString &text, const QList<ChatAttachment> &attachments);

} // namespace tessary
