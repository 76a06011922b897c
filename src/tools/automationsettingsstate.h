#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tessary {

class AutomationEngine;
class TessaryController;

// "Задания по расписанию" (AutomationSettings.qml): the scheduled jobs of this computer's
// controller as cards, the run journal newest first, and the dialog that adds a job for the
// chat that is open. It keeps only its error line and, while the dialog is open, the chat
// captured when it opened; everything else is read from the engine and the controller.
class AutomationSettingsState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("agent/tessarycontroller.h")
    Q_PROPERTY(tessary::TessaryController *controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString fault READ fault NOTIFY changed)
    Q_PROPERTY(bool unresolved READ unresolved NOTIFY changed)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)
    // Per job: {"id", "title", "subtitle", "prompt", "enabled"}.
    Q_PROPERTY(QVariantList jobs READ jobs NOTIFY changed)
    // Per run, newest first: {"id", "title", "subtitle", "unknown"}.
    Q_PROPERTY(QVariantList runs READ runs NOTIFY changed)
    // The add dialog.
    Q_PROPERTY(QString draftChat READ draftChat NOTIFY draftChanged)
    Q_PROPERTY(QDateTime draftFirstTime READ draftFirstTime NOTIFY draftChanged)
    Q_PROPERTY(QString draftFirstText READ draftFirstText NOTIFY draftChanged)
    Q_PROPERTY(QString draftError READ draftError NOTIFY draftChanged)
public:
    explicit AutomationSettingsState(QObject *parent = nullptr);
    ~AutomationSettingsState() override;

    TessaryController *controller() const;
    // Reads the engine's journal, even where the engine was never started.
    void setController(TessaryController *controller);

    QString error() const { return _error; }
    QString fault() const;
    bool unresolved() const;
    bool canAdd() const;
    QVariantList jobs() const;
    QVariantList runs() const;

    QString draftChat() const { return _draftChat; }
    QDateTime draftFirstTime() const { return _draftFirst; }
    QString draftFirstText() const { return localText(_draftFirst); }
    QString draftError() const { return _draftError; }

    Q_INVOKABLE void setJobEnabled(const QString &jobId, bool on);
    Q_INVOKABLE void removeJob(const QString &jobId);
    Q_INVOKABLE void acknowledge(const QString &runId);
    // "Добавить задание": captures the open chat and starts a draft; false (with the
    // refusal on the error line) when no chat is open.
    Q_INVOKABLE bool beginAdd();
    // The first time becomes that local day at that hour and minute.
    Q_INVOKABLE void setDraftFirstTime(int year, int month, int day, int hour, int minute);
    // "Создать и включить": `repeat` 0 once, 1 hourly, 2 daily. True once the job is added;
    // otherwise the dialog's error line says why.
    Q_INVOKABLE bool create(const QString &title, const QString &prompt, int repeat);
    // The dialog has closed: the draft ends and the screen's error line clears.
    Q_INVOKABLE void endAdd();

    // A moment as this screen writes it: local "yyyy-MM-dd HH:mm"; "" for an invalid time.
    static QString localText(const QDateTime &time);
    static QString runStatusText(const QString &status);
    static QString repeatText(const std::optional<qint64> &intervalSeconds);
    static QString noChatText();
    static QString chatChangedText();
    // Tests fix the clock the draft's first time starts from.
    void setClock(std::function<QDateTime()> clock) { _clock = std::move(clock); }

Q_SIGNALS:
    void changed();
    void draftChanged();

private:
    AutomationEngine *engine() const;
    // Runs an engine call; a refusal becomes the error line.
    void act(const std::function<void()> &action);
    QString jobStateText(const QString &jobId, bool enabled, bool repeating) const;
    QString chatText(const QString &projectId, const QString &threadId) const;
    QDateTime now() const;

    QPointer<TessaryController> _controller;
    QPointer<AutomationEngine> _engine;
    std::function<QDateTime()> _clock;
    QString _error;
    std::optional<QString> _draftProject;
    std::optional<QString> _draftThread;
    QString _draftChat;
    QDateTime _draftFirst;
    QString _draftError;
};

} // namespace tessary
