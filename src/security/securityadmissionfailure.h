#pragma once

#include "common/failure.h"

namespace tessary {

// A relayed command that the broker did not see through. `dispatched` is true once the
// broker admitted it and its effect may have started, false when it certainly did not run.
class SecurityAdmissionFailure : public Failure
{
public:
    explicit SecurityAdmissionFailure(bool dispatched)
        : Failure(dispatched ? QStringLiteral("Результат передачи не подтверждён. Не повторяйте автоматически.")
                             : QStringLiteral("Команда не запущена"))
        , _dispatched(dispatched)
    {
    }
    bool dispatched() const { return _dispatched; }

private:
    bool _dispatched;
};

} // namespace tessary
