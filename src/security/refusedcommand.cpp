/*
 * Turns the exception of a failed gate into the command's answer: an admission failure that
 * reports itself dispatched gives "unknown", and everything else gives "failed" with the same
 * text.
 */
#include "security/refusedcommand.h"

#include "security/securityadmissionfailure.h"

namespace tessary {

RefusedCommand refusedCommand(const std::exception &error)
{
    const auto *admission = dynamic_cast<const SecurityAdmissionFailure *>(&error);
    const bool dispatched = admission && admission->dispatched();
    return {dispatched ? QStringLiteral("unknown") : QStringLiteral("failed"),
            QStringLiteral("Проверка безопасности: команда не подтверждена. Нужен обновлённый привязанный пульт; "
                           "при потере ответа не повторяйте автоматически.")};
}

} // namespace tessary
