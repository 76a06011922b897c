#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class CoachHome;
class ConversationSidebarState;
class TessaryController;

// The hub's navigation pane: new projects, existing folders, the list of conversations
// (handed to the conversation sidebar's merge), the agent's status row, and the switch
// between conversations that keeps an unsent draft per conversation. Also the state of
// the welcome panel shown while the selected project has no messages.
class ProjectSidebar : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the studio hub")
    Q_MOC_INCLUDE("studio/conversationsidebarstate.h")
    // The chat list's state, fed from the controller: the merged entries, the selected
    // project, whether switching is open, and the switch as its open action.
    Q_PROPERTY(tessary::ConversationSidebarState *chats READ chats CONSTANT)
    Q_PROPERTY(bool newProjectEnabled READ newProjectEnabled NOTIFY changed)
    Q_PROPERTY(bool attachFolderEnabled READ attachFolderEnabled NOTIFY changed)
    Q_PROPERTY(bool switchingEnabled READ switchingEnabled NOTIFY changed)
    Q_PROPERTY(QVariantList conversations READ conversations NOTIFY changed)
    Q_PROPERTY(QVariantList vscodeChats READ vscodeChats NOTIFY changed)
    Q_PROPERTY(QVariant currentId READ currentId NOTIFY changed)
    Q_PROPERTY(bool statusLinked READ statusLinked NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool showDisconnect READ showDisconnect NOTIFY changed)
    Q_PROPERTY(bool disconnectEnabled READ disconnectEnabled NOTIFY changed)
    Q_PROPERTY(bool welcomeNewEnabled READ welcomeNewEnabled NOTIFY changed)
    Q_PROPERTY(QVariantMap vscodeQuestion READ vscodeQuestion NOTIFY vscodeQuestionChanged)

public:
    explicit ProjectSidebar(CoachHome *hub);

    ConversationSidebarState *chats() const { return _chats; }
    bool newProjectEnabled() const;
    bool attachFolderEnabled() const;
    bool switchingEnabled() const;
    // One map per project, in the controller's order: "id", "name", "title" (the chat
    // title, else the name), "directory" and "thread_id" (null when none).
    QVariantList conversations() const;
    QVariantList vscodeChats() const;
    QVariant currentId() const;
    bool statusLinked() const;
    QString statusText() const;
    bool showDisconnect() const;
    bool disconnectEnabled() const;
    bool welcomeNewEnabled() const { return newProjectEnabled(); }
    // While "Открыть исходный чат?" waits for an answer: {"title", "text"}; else empty.
    QVariantMap vscodeQuestion() const { return _vscodeQuestion; }

    // The new-project dialog confirms only a name with something left after trimming.
    Q_INVOKABLE static bool acceptableName(const QString &name);
    Q_INVOKABLE void newProject(const QString &name);
    Q_INVOKABLE void openExistingDirectory(const QString &path);
    Q_INVOKABLE void disconnectAgent();
    Q_INVOKABLE void openSettings();
    // The welcome panel's "Выбрать учебный проект".
    Q_INVOKABLE void chooseLearning();
    // The answer to "Открыть исходный чат?".
    Q_INVOKABLE void answerVscodeQuestion(bool open);
    // For the sidebar's entry: starts the switch; `switched` tells how it ended.
    Q_INVOKABLE void openChat(const QVariantMap &entry);

    QCoro::Task<> doNewProject(QString name);
    QCoro::Task<> doOpenExistingDirectory(QString path);
    // Switches the conversation; true when it switched. Failures reach the caller.
    QCoro::Task<bool> openSidebarChat(QVariantMap entry);
    // The chat list's "Вся переписка": shows the chat's history page (`historyOpened`) over
    // the hub's link, whose continue button switches to the chat as `openSidebarChat` does;
    // true once the page closed after the chat was continued.
    QCoro::Task<bool> readHistory(QVariantMap entry);

Q_SIGNALS:
    void changed();
    void vscodeQuestionChanged();
    void vscodeAnswered(bool open);
    void switched(bool done);
    void openFailed(const QString &message);
    // A VS Code chat's history page for the window to show until it closes itself.
    void historyOpened(QObject *page);

private:
    void feedChats();
    QCoro::Task<> runOpenChat(QVariantMap entry);
    QCoro::Task<bool> askVscode(QString directory);
    QCoro::Task<> refreshChats();
    static QCoro::Task<bool> continueFromHistory(QPointer<ProjectSidebar> sidebar, QVariantMap entry);
    TessaryController &controller() const;

    CoachHome *_hub;
    ConversationSidebarState *_chats;
    QVariantMap _vscodeQuestion;
};

} // namespace tessary
