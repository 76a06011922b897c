/*
 * Merges two lists of maps into one list of entries. The workspace items go in first, each given a
 * label, and then each chat is either folded into the entry that owns it or appended as a new one.
 * Owners are looked up in the list as it grows, so a chat can also land in an entry that an
 * earlier chat created. The search test reads the label and directory that these steps leave
 * behind.
 */
#include "studio/sidebarconversations.h"

namespace tessary {

namespace {

const QString kId = QStringLiteral("id");
const QString kLabel = QStringLiteral("label");
const QString kDirectory = QStringLiteral("directory");
const QString kThread = QStringLiteral("thread_id");
const QString kVscode = QStringLiteral("vscode_id");
const QString kFromVscode = QStringLiteral("from_vscode");
const QString kCanContinue = QStringLiteral("can_continue");
const QString kArchived = QStringLiteral("archived");
const QString kProject = QStringLiteral("project_id");

bool isText(const QVariant &value)
{
    return value.typeId() == QMetaType::QString;
}

// A value that is not text, or is blank, is passed over: title "  " with name "Shop" gives "Shop".
// The text found is returned untrimmed.
QString labelOf(const QVariantMap &conversation)
{
    for (const char *name : {"title", "name"}) {
        const QVariant value = conversation.value(QString::fromLatin1(name));
        if (isText(value) && !value.toString().trimmed().isEmpty())
            return value.toString();
    }
    return QStringLiteral("Разговор");
}

bool present(const QVariant &value)
{
    return value.isValid() && !value.isNull();
}

// Strict about the type, because toBool alone would also turn the number 1 or the text "true" into
// true.
bool isTrue(const QVariant &value)
{
    return value.typeId() == QMetaType::Bool && value.toBool();
}

// Ids compare as the values they are: numbers by value, texts by text, and a chat's
// "project_id" 7 is not the project "7".
bool same(const QVariant &a, const QVariant &b)
{
    return present(a) && present(b) && isText(a) == isText(b) && a == b;
}

// Both tests run on one entry before the next is looked at, so an earlier entry matching by thread
// beats a later one matching by project. -1 means no owner.
int ownerOf(const QVariantList &entries, const QVariantMap &chat)
{
    const QVariant project = chat.value(kProject);
    const QVariant chatId = chat.value(kId);
    for (int index = 0; index < entries.size(); ++index) {
        const QVariantMap entry = entries.at(index).toMap();
        if (same(project, entry.value(kId)))
            return index;
        if (entry.contains(kThread) && same(chatId, entry.value(kThread)))
            return index;
    }
    return -1;
}

QVariantMap ownEntry(const QVariantMap &chat)
{
    QVariantMap entry;
    const QVariant project = chat.value(kProject);
    // Without a project the id is built from the chat's own: chat 12 becomes "ide:12", a text that
    // cannot equal a numeric project id.
    entry.insert(kId, present(project) ? project : QVariant(QStringLiteral("ide:") + chat.value(kId).toString()));
    const QVariant name = chat.value(QStringLiteral("name"));
    entry.insert(kLabel, present(name) ? name.toString() : QStringLiteral("Чат VS Code"));
    if (present(chat.value(kDirectory)))
        entry.insert(kDirectory, chat.value(kDirectory));
    entry.insert(kVscode, chat.value(kId));
    entry.insert(kFromVscode, true);
    entry.insert(kCanContinue, isTrue(chat.value(kCanContinue)));
    return entry;
}

// The entry keeps its id and label, and the chat's directory only fills a gap. The VS Code id is
// overwritten, so after several chats it names the last one folded in.
QVariantMap takenOver(QVariantMap entry, const QVariantMap &chat)
{
    if (!present(entry.value(kDirectory)) && present(chat.value(kDirectory)))
        entry.insert(kDirectory, chat.value(kDirectory));
    entry.insert(kCanContinue, true);
    entry.insert(kFromVscode, true);
    entry.insert(kVscode, chat.value(kId));
    entry.insert(kArchived, isTrue(chat.value(kArchived)));
    return entry;
}

} // namespace

QVariantList sidebarConversations(const QVariantList &workspace, const QVariantList &vscodeChats)
{
    QVariantList entries;
    for (const QVariant &item : workspace) {
        QVariantMap entry = item.toMap();
        entry.insert(kLabel, labelOf(entry));
        entries.append(entry);
    }
    for (const QVariant &item : vscodeChats) {
        const QVariantMap chat = item.toMap();
        const int owner = ownerOf(entries, chat);
        if (owner < 0)
            entries.append(ownEntry(chat));
        else
            entries[owner] = takenOver(entries.at(owner).toMap(), chat);
    }
    return entries;
}

bool sidebarEntryShown(const QVariantMap &entry, const QString &query)
{
    const QVariant directory = entry.value(kDirectory);
    const QString folder = present(directory) ? directory.toString() : QString();
    const QString haystack = (entry.value(kLabel).toString() + QLatin1Char(' ') + folder).toLower();
    // A blank query trims to the empty string, which any text contains, so it shows all entries.
    return haystack.contains(query.trimmed().toLower());
}

} // namespace tessary
