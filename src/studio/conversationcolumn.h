#pragma once

#include "agent/chatattachment.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class CoachHome;
class ConversationMessages;
class ModelControls;
class QuestionAnswers;
class TessaryController;

// The hub's dialog pane: the header with the project's title and the stop button, the
// host line, the status, model and limits chips, the card of the oldest agent request,
// the messages, and the submit operation the composer hands its task to.
class ConversationColumn : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the studio hub")
    Q_MOC_INCLUDE("agent/modelcontrols.h")
    Q_MOC_INCLUDE("studio/conversationmessages.h")
    Q_MOC_INCLUDE("studio/questionanswers.h")
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool showStop READ showStop NOTIFY changed)
    Q_PROPERTY(bool showHostLine READ showHostLine NOTIFY changed)
    Q_PROPERTY(QString hostLine READ hostLine NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool statusBusy READ statusBusy NOTIFY changed)
    Q_PROPERTY(bool showModelChip READ showModelChip NOTIFY changed)
    Q_PROPERTY(QString modelChipText READ modelChipText NOTIFY changed)
    Q_PROPERTY(bool showLimitsChip READ showLimitsChip NOTIFY changed)
    Q_PROPERTY(QString limitsTooltip READ limitsTooltip NOTIFY changed)
    Q_PROPERTY(QVariantList workConversationKey READ workConversationKey NOTIFY changed)
    Q_PROPERTY(bool showWelcome READ showWelcome NOTIFY changed)
    Q_PROPERTY(bool hasRequest READ hasRequest NOTIFY changed)
    Q_PROPERTY(bool requestIsQuestion READ requestIsQuestion NOTIFY changed)
    Q_PROPERTY(QString requestTitle READ requestTitle NOTIFY changed)
    Q_PROPERTY(QString requestText READ requestText NOTIFY changed)
    Q_PROPERTY(QString requestActionText READ requestActionText NOTIFY changed)
    Q_PROPERTY(tessary::ConversationMessages *messages READ messages CONSTANT)
    Q_PROPERTY(tessary::ModelControls *modelControls READ modelControls CONSTANT)
    Q_PROPERTY(tessary::QuestionAnswers *question READ question NOTIFY questionChanged)

public:
    explicit ConversationColumn(CoachHome *hub);

    QString title() const;
    bool showStop() const;
    bool showHostLine() const;
    QString hostLine() const;
    QString statusText() const;
    bool statusBusy() const;
    bool showModelChip() const;
    QString modelChipText() const;
    bool showLimitsChip() const;
    QString limitsTooltip() const;
    QVariantList workConversationKey() const;
    bool showWelcome() const;
    bool hasRequest() const;
    bool requestIsQuestion() const;
    QString requestTitle() const;
    QString requestText() const;
    // The body of "Посмотреть действие": reason, command and folder.
    QString requestActionText() const;
    ConversationMessages *messages() const { return _messages; }
    ModelControls *modelControls() const { return _modelControls; }
    QuestionAnswers *question() const;

    // "Остановить задачу".
    Q_INVOKABLE void stop();
    // The "Лимиты" chip: the settings page.
    Q_INVOKABLE void openLimits();
    // "Посмотреть действие".
    Q_INVOKABLE void showRequestAction();
    // "Разрешить один раз" and "Отклонить" on the oldest approval request.
    Q_INVOKABLE void approve();
    Q_INVOKABLE void decline();
    // "Ответить" on a question request opens its dialog; "Позже" closes it and leaves the
    // request queued; the dialog's "Ответить" answers and closes.
    Q_INVOKABLE void openQuestion();
    Q_INVOKABLE void closeQuestion();
    Q_INVOKABLE void sendQuestionAnswers();

    // The composer's submit: true when the task was handed to the agent and the text
    // cleared, false when there was nothing to do or the agent did not take it; a clear
    // failure when the controller's state would make the send do nothing.
    QCoro::Task<bool> submit(bool fullAccess, QList<ChatAttachment> attachments);

Q_SIGNALS:
    void changed();
    void questionChanged();

private:
    void follow();
    void decide(const char *decision);
    Json firstRequest() const;
    TessaryController &controller() const;

    CoachHome *_hub;
    ConversationMessages *_messages;
    ModelControls *_modelControls;
    QPointer<QuestionAnswers> _question;
};

} // namespace tessary
