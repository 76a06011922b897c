#pragma once

#include "common/failure.h"

#include <exception>

namespace tessary {

// An error answer of the relay: its HTTP status and the Russian text to show.
class RelayFailure : public Failure
{
public:
    RelayFailure(int status, const QString &message)
        : Failure(message)
        , _status(status)
    {
    }
    int status() const { return _status; }

private:
    int _status;
};

// The HTTP status of the relay's error answer that the failure is; 0 for any other failure.
inline int relayStatus(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RelayFailure &error) {
        return error.status();
    } catch (...) {
        return 0;
    }
}

// The relay could not be reached at all (no answer of any status): a socket failure, which
// screens tell apart from a relay that answered with an error or too late.
class RelayUnreachable : public Failure
{
public:
    using Failure::Failure;
};

// An exchange with the relay ran over one of its time limits: the relay may still act on
// it, which screens say differently from a refusal.
class RelayTimeout : public Failure
{
public:
    using Failure::Failure;
};

} // namespace tessary
