#pragma once

#include "common/failure.h"

#include <exception>

namespace tessary {

// A refusal because of the current state ("a job of this result is still unchecked").
class StateFailure : public Failure
{
public:
    using Failure::Failure;
};

// A refusal because of what was given or read ("choose a future time").
class FormatFailure : public Failure
{
public:
    using Failure::Failure;
};

// A desktop program or system service that failed the asked operation; its message is
// what it said, empty when it said nothing. `unsupported`: this build has no such
// operation at all.
class PlatformFailure : public Failure
{
public:
    explicit PlatformFailure(const QString &message, bool unsupported = false)
        : Failure(message)
        , _unsupported(unsupported)
    {
    }
    bool unsupported() const { return _unsupported; }

private:
    bool _unsupported;
};

// The printed form some screens show: a state failure as "Bad state: " + its message,
// a format failure as "FormatException: " + its message, any other failure as its text.
QString printedFailure(const std::exception &error);

} // namespace tessary
