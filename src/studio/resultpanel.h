#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class CoachHome;
class TessaryController;

// The hub's project pane (and, in the narrow layout, its bottom sheet): whether the
// selected project has a web page to open, the way to open it in the browser, three
// ready-made requests to the agent, the next step of a learning project, the project's
// files with a safe viewer, and what the agent did in the current task.
class ResultPanel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the studio hub")
    Q_PROPERTY(bool projectSelected READ projectSelected NOTIFY changed)
    Q_PROPERTY(bool hasWebPage READ hasWebPage NOTIFY changed)
    Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool openEnabled READ openEnabled NOTIFY changed)
    Q_PROPERTY(QVariantList quickRequests READ quickRequests CONSTANT)
    Q_PROPERTY(bool quickRequestsEnabled READ quickRequestsEnabled NOTIFY changed)
    Q_PROPERTY(bool showLesson READ showLesson NOTIFY changed)
    Q_PROPERTY(QString nextStepTitle READ nextStepTitle NOTIFY changed)
    Q_PROPERTY(QString nextStepText READ nextStepText NOTIFY changed)
    Q_PROPERTY(bool triedEnabled READ triedEnabled NOTIFY changed)
    Q_PROPERTY(QStringList lessonChecks READ lessonChecks NOTIFY changed)
    Q_PROPERTY(QStringList files READ files NOTIFY changed)
    Q_PROPERTY(QString filesTitle READ filesTitle NOTIFY changed)
    Q_PROPERTY(bool hasProjectFolder READ hasProjectFolder NOTIFY changed)
    Q_PROPERTY(QVariantList workItems READ workItems NOTIFY changed)
    Q_PROPERTY(QString workTitle READ workTitle NOTIFY changed)
    Q_PROPERTY(qreal sheetHeightShare READ sheetHeightShare CONSTANT)

public:
    explicit ResultPanel(CoachHome *hub);

    bool projectSelected() const;
    bool hasWebPage() const;
    QString statusIcon() const;
    QString statusText() const;
    bool openEnabled() const { return projectSelected(); }
    static QVariantList quickRequests();
    bool quickRequestsEnabled() const;
    bool showLesson() const;
    QString nextStepTitle() const;
    QString nextStepText() const;
    bool triedEnabled() const { return hasWebPage(); }
    QStringList lessonChecks() const;
    QStringList files() const;
    QString filesTitle() const;
    bool hasProjectFolder() const { return projectSelected(); }
    QVariantList workItems() const;
    QString workTitle() const;
    // The bottom sheet of the narrow layout is this share of the window's height.
    static qreal sheetHeightShare() { return 0.8; }

    // "Открыть результат".
    Q_INVOKABLE void showResult();
    // One of the three quick requests, by its place in `quickRequests`.
    Q_INVOKABLE void sendQuickRequest(int index);
    // "Я открыл и попробовал".
    Q_INVOKABLE void markTried();
    // A row of "Файлы · N".
    Q_INVOKABLE void viewFile(const QString &relativePath);
    // "Обновить список".
    Q_INVOKABLE void refreshFiles();
    // "Показать папку проекта".
    Q_INVOKABLE void showProjectFolder();
    // A row of "Что делал Codex · N".
    Q_INVOKABLE void showWorkItem(int index);
    // The narrow layout's way to this panel: asks the window for the bottom sheet.
    Q_INVOKABLE void openProjectInfo();

    // Serves the project on the loopback preview server and opens it in the browser.
    QCoro::Task<> doShowResult();
    QCoro::Task<> doSendQuickRequest(int index);
    // Shows the file in the hub's text dialog, or fails with the reason.
    QCoro::Task<> doViewFile(QString relativePath);

    // Only "index.html" at the top level makes a web page.
    static bool isWebPage(const QStringList &files);
    // The text of a project file the viewer may show: at most `largestFile` bytes, a
    // regular file inside the project folder once links are resolved, valid UTF-8.
    static QString readProjectFile(const QString &projectFolder, const QString &relativePath);
    // A work item as its row shows it ({"icon", "text"}) and as its details show it.
    static QVariantMap workItemRow(const Json &item);
    static QString workItemDetails(const Json &item);

    static constexpr qint64 largestFile = 150000;

Q_SIGNALS:
    void changed();
    void projectInfoRequested();

private:
    TessaryController &controller() const;

    CoachHome *_hub;
};

} // namespace tessary
