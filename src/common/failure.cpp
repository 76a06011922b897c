#include "common/failure.h"

namespace tessary {

QString failureText(const std::exception &error)
{
    if (const auto *failure = dynamic_cast<const Failure *>(&error))
        return failure->message();
    return QString::fromUtf8(error.what());
}

} // namespace tessary
