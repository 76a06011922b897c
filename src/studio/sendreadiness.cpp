/*
 * Turns the controller's state into a single refusal sentence: the checks run in order and the
 * first that holds wins, so an uncertain start outranks a project switch.
 */
#include "studio/sendreadiness.h"

#include "agent/tessarycontroller.h"

namespace tessary {

std::optional<QString> SendReadiness::refusal(const TessaryController &controller)
{
    if (controller.uncertain)
        return TessaryController::startUncertainText();
    // The callable may be unset, so it is tested before the call; unset counts as no unconfirmed
    // turn.
    if (controller.hasUnconfirmedTurn && controller.hasUnconfirmedTurn())
        return QStringLiteral("Предыдущее задание ещё не подтверждено. Новое не отправлено.");
    if (controller.switchingProject)
        return QStringLiteral("Проект ещё переключается. Отправьте задачу через несколько секунд.");
    if (controller.connecting)
        return QStringLiteral("Codex ещё подключается. Отправьте задачу после подключения.");
    return std::nullopt;
}

QString SendReadiness::notTakenText()
{
    return QStringLiteral("Задача не отправлена: помощник сейчас не может её принять.");
}

} // namespace tessary
