#pragma once

#include "studio/coachservices.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <map>
#include <optional>

#include "studio/learningexample.h"
#include "studio/workspacelayout.h"

namespace tessary {

class ComposerText;
class ConnectionCard;
class LearningTab;
class ResultPanel;
class ConversationColumn;
class DesktopComposer;
class NetworkLink;
class ProjectSidebar;
class TessaryController;

// The state of the studio hub, the main window of the studio: the tab, the unsent drafts,
// the composer text, the window's breakpoints, the error banner, the hub's relay link and
// usage ledger, and the operations every part of the window runs through `guard`. The
// window's parts (connection card, sidebar, conversation, composer) are its children.
// The screens only bind to these properties and call the invokables.
class CoachHome : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by CoachApp")
    Q_MOC_INCLUDE("agent/tessarycontroller.h")
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_MOC_INCLUDE("studio/composertext.h")
    Q_MOC_INCLUDE("studio/connectioncard.h")
    Q_MOC_INCLUDE("studio/conversationcolumn.h")
    Q_MOC_INCLUDE("studio/desktopcomposer.h")
    Q_MOC_INCLUDE("studio/learningtab.h")
    Q_MOC_INCLUDE("studio/projectsidebar.h")
    Q_MOC_INCLUDE("studio/resultpanel.h")
    Q_PROPERTY(tessary::TessaryController *controller READ controller CONSTANT)
    Q_PROPERTY(tessary::NetworkLink *network READ network NOTIFY networkChanged)
    Q_PROPERTY(QObject *usage READ usage NOTIFY networkChanged)
    Q_PROPERTY(tessary::WorkspaceLayout *layout READ layout CONSTANT)
    Q_PROPERTY(QVariant course READ course CONSTANT)
    Q_PROPERTY(QObject *progress READ progress CONSTANT)
    Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY changed)
    Q_PROPERTY(tessary::ComposerText *composer READ composer CONSTANT)
    Q_PROPERTY(bool tried READ tried WRITE setTried NOTIFY changed)
    Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY widthChanged)
    Q_PROPERTY(bool wide READ wide NOTIFY widthChanged)
    Q_PROPERTY(bool titled READ titled NOTIFY widthChanged)
    Q_PROPERTY(bool fullConnectionCard READ fullConnectionCard NOTIFY widthChanged)
    Q_PROPERTY(bool linkConnected READ linkConnected NOTIFY changed)
    Q_PROPERTY(bool showErrorBanner READ showErrorBanner NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool offerFolderAgain READ offerFolderAgain NOTIFY changed)
    Q_PROPERTY(bool showFlow READ showFlow NOTIFY changed)
    Q_PROPERTY(QVariantList flowChips READ flowChips CONSTANT)
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
    Q_PROPERTY(bool documentsOffered READ documentsOffered CONSTANT)
    Q_PROPERTY(tessary::ConnectionCard *connection READ connection CONSTANT)
    Q_PROPERTY(tessary::ProjectSidebar *sidebar READ sidebar CONSTANT)
    Q_PROPERTY(tessary::ConversationColumn *conversation READ conversation CONSTANT)
    Q_PROPERTY(tessary::DesktopComposer *desktopComposer READ desktopComposer CONSTANT)
    Q_PROPERTY(tessary::ResultPanel *resultPanel READ resultPanel CONSTANT)
    Q_PROPERTY(tessary::LearningTab *learning READ learning CONSTANT)
    Q_PROPERTY(QVariant lesson READ lessonVariant NOTIFY changed)
    Q_PROPERTY(bool disposed READ disposed NOTIFY changed)

public:
    // `link` is the relay link a setup session hands over (already signed in), or none:
    // the hub then makes its own when it starts. The hub owns the link from then on.
    CoachHome(TessaryController *controller, NetworkLink *link, CoachServices services, QVariant course,
              QObject *progress, QObject *parent = nullptr);
    ~CoachHome() override;

    // Start: listen to the controller, take or make the link, acquire the usage ledger,
    // listen to the link, and restore the sign-in of a link made here (not awaited).
    void start();
    // Lets go of everything but the controller, which belongs to start-up. Runs once.
    Q_INVOKABLE void dispose();

    TessaryController *controller() const;
    NetworkLink *network() const;
    QObject *usage() const { return _usage; }
    // The panes of the workspace tab; made with the hub and ended with it.
    WorkspaceLayout *layout() const { return _layout; }
    QVariant course() const { return _course; }
    QObject *progress() const { return _progress; }
    ComposerText *composer() const { return _composer; }
    ConnectionCard *connection() const { return _connection; }
    ProjectSidebar *sidebar() const { return _sidebar; }
    ConversationColumn *conversation() const { return _conversation; }
    DesktopComposer *desktopComposer() const { return _desktopComposer; }
    ResultPanel *resultPanel() const { return _resultPanel; }
    LearningTab *learning() const { return _learning; }
    // The learning example the selected project was made from, if any.
    std::optional<LearningExample> lesson() const;
    QVariant lessonVariant() const;
    const CoachServices &services() const { return _services; }
    bool disposed() const { return _disposed; }

    int tab() const { return _tab; }
    void setTab(int tab);
    bool tried() const { return _tried; }
    void setTried(bool tried);

    // The window's width decides its form.
    qreal width() const { return _width; }
    void setWidth(qreal width);
    bool wide() const { return isWide(_width); }
    bool titled() const { return isTitled(_width); }
    bool fullConnectionCard() const { return hasFullConnectionCard(_width); }
    static bool isWide(qreal width) { return width >= 900; }
    static bool isTitled(qreal width) { return width > 650; }
    static bool hasFullConnectionCard(qreal width) { return width >= 700; }

    bool linkConnected() const;
    bool showErrorBanner() const;
    QString errorText() const;
    // The banner tells of the selected project's deleted folder: it offers to attach one again.
    bool offerFolderAgain() const;
    bool showFlow() const { return _tab == 0; }
    static QVariantList flowChips();
    static QVariantList tabs();
    // The document workbench was handed in, so the bar offers it.
    bool documentsOffered() const { return bool(_services.documentWorkbench); }
    bool documentsAskAllowed() const;
    QString documentRoot() const;

    // Unsent text per conversation (the selected project id; none while no project is
    // selected). Kept for the life of the window, never written to disk.
    void storeDraft(const std::optional<QString> &conversation, const QString &text);
    QString draft(const std::optional<QString> &conversation) const;

    // Runs the action and turns any failure into a snack bar; never fails itself.
    QCoro::Task<> guard(QCoro::Task<> action);
    // `guard` for a caller that does not wait.
    void guarded(QCoro::Task<> action);

    // The document workbench's ask operation: hands the request and the chosen documents
    // to the agent in the selected project (made as "Документы" when there is none).
    QCoro::Task<> askDocuments(QString request, QStringList documentIds);
    static QString documentTaskContext(const QStringList &documentIds);
    // Makes the document workbench over the data directory, its asking allowed while the
    // agent is free now, and asks the window to show it.
    Q_INVOKABLE void openDocuments();

    Q_INVOKABLE void details(const QString &title, const QString &body);
    Q_INVOKABLE void showErrorDetails();
    Q_INVOKABLE void dismissError();
    Q_INVOKABLE void showFlowChip(int index);
    // The network page at its sections "Помощник" (0), "Моя сеть" (1) and "Чаты" (3).
    Q_INVOKABLE void settings();
    Q_INVOKABLE void openAccount();
    Q_INVOKABLE void openVscodeChats();

    // Asks the window for the naming dialog of a new project ("Создать свой проект").
    void requestNewProject();

    // Publishes the host snapshot at once (after a conversation switch).
    void publish();

Q_SIGNALS:
    // The window redraws: the controller, the link or the hub's own state changed.
    void changed();
    void widthChanged();
    void networkChanged();
    // What the window shows on request: a snack bar with a failure's message, the
    // read-only text dialog, and the network page at a section.
    void snack(const QString &message);
    void detailsRequested(const QString &title, const QString &body);
    void networkPageRequested(int section);
    void documentsRequested(QObject *workbench);
    void newProjectRequested();

private:
    static QCoro::Task<> askDocumentsOf(QPointer<CoachHome> hub, QString request, QStringList documentIds);
    QCoro::Task<> restoreLink(QPointer<NetworkLink> link, std::function<QCoro::Task<>()> restore);
    void refresh();

    QPointer<TessaryController> _controller;
    QPointer<NetworkLink> _network;
    QPointer<NetworkLink> _handedLink;
    CoachServices _services;
    QVariant _course;
    QObject *_progress;
    QObject *_usage = nullptr;
    QPointer<WorkspaceLayout> _layout;
    ComposerText *_composer;
    ConnectionCard *_connection;
    ProjectSidebar *_sidebar;
    ConversationColumn *_conversation;
    DesktopComposer *_desktopComposer;
    ResultPanel *_resultPanel;
    LearningTab *_learning;
    int _tab = 0;
    bool _tried = false;
    qreal _width = 0;
    bool _started = false;
    bool _disposed = false;
    std::map<std::optional<QString>, QString> _drafts;
};

} // namespace tessary
