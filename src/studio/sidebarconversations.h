#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace tessary {

// The chat list's entries: the screen's own conversations (one per project folder, each
// with its agent thread) in their order, each VS Code chat of a known project folded into
// that project's entry, then the VS Code chats of no known project in theirs.
QVariantList sidebarConversations(const QVariantList &workspace, const QVariantList &vscodeChats);

// Whether the search shows an entry: its label, a space and its folder, in lower case,
// hold the trimmed query in lower case.
bool sidebarEntryShown(const QVariantMap &entry, const QString &query);

} // namespace tessary
