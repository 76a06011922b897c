/*
 * Presents the controller's project, phase, quota and oldest request as values computed on read,
 * so a hub change only has to refresh the model controls, close an outdated question and signal
 * the change. Approvals and question dialogs both work on the head of the request queue, which
 * keeps the card and its buttons on the same request. Sending is a coroutine that checks the hub
 * again after each wait, before touching it or the controller.
 */
#include "studio/conversationcolumn.h"

#include "agent/modelcontrols.h"
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "studio/coachhome.h"
#include "studio/composertext.h"
#include "studio/conversationmessages.h"
#include "studio/questionanswers.h"
#include "studio/sendreadiness.h"
#include "usage/quotasummary.h"

#include <QSysInfo>

namespace tessary {

namespace {

const char *const kQuestionMethod = "item/tool/requestUserInput";

QString paramText(const Json &request, const char *key)
{
    // Requests come as loose JSON, so missing or non-object params, a missing key or a non-string
    // value all give an empty string instead of throwing.
    const Json params = request.is_object() && request.contains("params") ? request["params"] : Json();
    if (!params.is_object() || !params.contains(key) || !params[key].is_string())
        return {};
    return fromStd(params[key].get<std::string>());
}

} // namespace

ConversationColumn::ConversationColumn(CoachHome *hub)
    : QObject(hub)
    , _hub(hub)
    , _messages(new ConversationMessages(hub->controller(), this))
    , _modelControls(new ModelControls(this))
{
    connect(hub, &CoachHome::changed, this, &ConversationColumn::follow);
    connect(_modelControls, &ModelControls::changed, this, [this](const QString &model, const QVariant &effort) {
        // An invalid variant means no effort was chosen and is passed on as nullopt, which keeps
        // it distinct from an empty string.
        const std::optional<QString> chosen = effort.isValid() ? std::optional<QString>(effort.toString()) : std::nullopt;
        _hub->guarded(controller().setModelPreferences(model, chosen));
    });
    // Fills the model controls at once; otherwise they would stay unset until the hub's first
    // change.
    follow();
}

QuestionAnswers *ConversationColumn::question() const
{
    return _question.data();
}

TessaryController &ConversationColumn::controller() const
{
    return *_hub->controller();
}

// Runs on every hub change. The controls are updated before the signal, so whoever reacts to it
// sees current values. The question dialog stays open only while its request equals the head of
// the queue; once that request is answered or replaced there, the dialog closes.
void ConversationColumn::follow()
{
    const TessaryController &state = controller();
    _modelControls->setModelsJson(state.models);
    _modelControls->setModel(TessaryController::optionalVariant(state.effectiveModel()));
    _modelControls->setEffort(TessaryController::optionalVariant(state.effectiveEffort()));
    _modelControls->setEnabled(state.connected && !state.busy);
    // An open question dialog belongs to a request that is still queued.
    if (_question && firstRequest() != _question->request())
        closeQuestion();
    Q_EMIT changed();
}

QString ConversationColumn::title() const
{
    const auto project = controller().project();
    if (!project)
        return QStringLiteral("Что хотите сделать?");
    if (project->title && !project->title->isEmpty())
        return *project->title;
    return project->name;
}

bool ConversationColumn::showStop() const
{
    return controller().busy;
}

bool ConversationColumn::showHostLine() const
{
    return controller().connected;
}

QString ConversationColumn::hostLine() const
{
    if (!showHostLine())
        return {};
    const QString folder = controller().project() ? controller().projectDirectory() : QStringLiteral("Папка не выбрана");
    return QSysInfo::machineHostName() + QStringLiteral(" · ") + folder;
}

QString ConversationColumn::statusText() const
{
    return controller().phase;
}

bool ConversationColumn::statusBusy() const
{
    return controller().busy;
}

bool ConversationColumn::showModelChip() const
{
    return controller().connected;
}

QString ConversationColumn::modelChipText() const
{
    const auto model = controller().effectiveModel();
    return (model && !model->isEmpty() ? *model : QStringLiteral("Модель: по умолчанию")) + QStringLiteral(" · ")
           + effortLabel(controller().effectiveEffort());
}

bool ConversationColumn::showLimitsChip() const
{
    const Json &quota = controller().quota;
    // An empty bucket list counts as no quota, so the chip never appears without limits to show.
    return quota.is_object() && quota.contains("buckets") && quota["buckets"].is_array() && !quota["buckets"].empty();
}

QString ConversationColumn::limitsTooltip() const
{
    return quotaSummary(controller().quota);
}

QVariantList ConversationColumn::workConversationKey() const
{
    return {QStringLiteral("desktop"), TessaryController::optionalVariant(controller().selectedId)};
}

bool ConversationColumn::showWelcome() const
{
    const auto project = controller().project();
    return !project || !project->messages.is_array() || project->messages.empty();
}

Json ConversationColumn::firstRequest() const
{
    const Json &queue = controller().requests;
    // Returns a copy, so a caller's request stays intact if the queue changes meanwhile. Null
    // stands for an empty or malformed queue.
    return queue.is_array() && !queue.empty() ? queue[0] : Json();
}

bool ConversationColumn::hasRequest() const
{
    return !firstRequest().is_null();
}

bool ConversationColumn::requestIsQuestion() const
{
    return jsonString(firstRequest(), "method") == QLatin1String(kQuestionMethod);
}

QString ConversationColumn::requestTitle() const
{
    if (!hasRequest())
        return {};
    return requestIsQuestion() ? QStringLiteral("Codex уточняет задачу") : QStringLiteral("Codex просит разрешение");
}

QString ConversationColumn::requestText() const
{
    if (!hasRequest())
        return {};
    return requestIsQuestion() ? QStringLiteral("Есть вопрос, без которого помощник не может продолжить.")
                               : QStringLiteral("Это реальное действие на вашем компьютере. Посмотрите, что предлагается.");
}

QString ConversationColumn::requestActionText() const
{
    const Json request = firstRequest();
    if (request.is_null())
        return {};
    // The request's own folder wins over the project's. With reason "build", command "make", no
    // cwd and project directory /w, the text is "build", "make" and "Папка: /w", separated by
    // blank lines.
    QString folder = paramText(request, "cwd");
    if (folder.isEmpty() && controller().project())
        folder = controller().projectDirectory();
    return paramText(request, "reason") + QStringLiteral("\n\n") + paramText(request, "command")
           + QStringLiteral("\n\nПапка: ") + folder;
}

void ConversationColumn::stop()
{
    _hub->guarded(controller().interrupt());
}

void ConversationColumn::openLimits()
{
    _hub->settings();
}

void ConversationColumn::showRequestAction()
{
    _hub->details(QStringLiteral("Запрошенное действие"), requestActionText());
}

void ConversationColumn::decide(const char *decision)
{
    const Json request = firstRequest();
    // A press that arrives after the queue has emptied does nothing, and a question needs answers,
    // not a decision.
    if (request.is_null() || requestIsQuestion())
        return;
    Json answer = Json::object();
    answer["decision"] = decision;
    // The answer is given synchronously, outside the hub's guard, so a failure has to be turned
    // into a message here.
    try {
        controller().answer(request, answer);
    } catch (const std::exception &failure) {
        Q_EMIT _hub->snack(failureText(failure));
    }
}

void ConversationColumn::approve()
{
    decide("accept");
}

void ConversationColumn::decline()
{
    decide("decline");
}

void ConversationColumn::openQuestion()
{
    if (!requestIsQuestion())
        return;
    // Drops an earlier dialog first, so at most one is open.
    closeQuestion();
    _question = new QuestionAnswers(_hub->controller(), firstRequest(), this);
    Q_EMIT questionChanged();
}

void ConversationColumn::closeQuestion()
{
    if (!_question)
        return;
    // Deletion waits for the event loop, so a dialog closed while its own submit() is still
    // running is not freed under it.
    _question->deleteLater();
    _question = nullptr;
    Q_EMIT questionChanged();
}

void ConversationColumn::sendQuestionAnswers()
{
    if (!_question)
        return;
    // Answering can change the queue and so close or replace the dialog; the comparison below
    // keeps a different, newer dialog from being closed.
    QPointer<QuestionAnswers> question = _question;
    try {
        question->submit();
    } catch (const std::exception &failure) {
        Q_EMIT _hub->snack(failureText(failure));
    }
    if (question == _question)
        closeQuestion();
}

// Attachments are taken by value because the coroutine still needs them after it suspends.
// Failures thrown here reach whoever awaits the task.
QCoro::Task<bool> ConversationColumn::submit(bool fullAccess, QList<ChatAttachment> attachments)
{
    TessaryController *state = _hub->controller();
    ComposerText *composer = _hub->composer();
    // Whitespace alone is not a task, but attachments without text are.
    if (composer->text().trimmed().isEmpty() && attachments.isEmpty())
        co_return false;
    if (state->busy)
        co_return false;
    // A send in these states would quietly do nothing: say so, and keep the text.
    if (const auto refusal = SendReadiness::refusal(*state))
        throw Failure(*refusal);
    // The hub can be destroyed or disposed during either wait below, so it is checked before any
    // further use.
    QPointer<CoachHome> hub(_hub);
    // With no project selected, one is created first, so the message has somewhere to go.
    if (!state->selectedId) {
        QCoro::Task<> creating = state->createProject(QStringLiteral("Мой первый проект"));
        co_await creating;
        if (!hub || hub->disposed())
            co_return false;
    }
    // The connection or sign-in may have been lost while the project was being created.
    if (!state->connected || !state->authenticated)
        co_return false;
    // Read after the project wait, so edits made during it are sent too. This copy is also
    // compared at the end: if "fix tests" was sent and the field now holds "fix tests now", the
    // field is left alone.
    const QString text = composer->text();
    SendOptions options;
    options.fullAccess = fullAccess;
    Json list = Json::array();
    for (const ChatAttachment &attachment : attachments)
        list.push_back(attachment.toJson());
    options.attachments = list;
    const auto project = state->project();
    const auto &lesson = hub->services().lessonPrompt;
    // Lesson context goes only with a project's first message; later sends have a non-empty
    // history and skip it.
    if (project && project->messages.empty() && lesson)
        options.taskContext = lesson(*project);
    QCoro::Task<bool> sending = state->send(text, options);
    const bool taken = co_await sending;
    if (!hub || hub->disposed())
        co_return false;
    // Throwing before the clear below keeps the text in the composer for another try.
    if (!taken)
        throw Failure(SendReadiness::notTakenText());
    // A set detail also ends the send as not done, with the text kept.
    if (state->detail)
        co_return false;
    // Text typed while the send was under way stays.
    if (composer->text() == text)
        composer->clear();
    co_return true;
}

} // namespace tessary
