/*
 * Puts a prefix before the message of a state or format failure, chosen by the exception's dynamic
 * type, and leaves any other exception to failureText.
 */
#include "common/failurekinds.h"

namespace tessary {

QString printedFailure(const std::exception &error)
{
    if (const auto *state = dynamic_cast<const StateFailure *>(&error))
        return QStringLiteral("Bad state: ") + state->message();
    if (const auto *format = dynamic_cast<const FormatFailure *>(&error))
        return QStringLiteral("FormatException: ") + format->message();
    return failureText(error);
}

} // namespace tessary
