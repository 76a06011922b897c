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

// The printed form some screens show: a state failure as "Bad state: " + its message,
// a format failure as "FormatException: " + its message, any other failure as its text.
QString printedFailure(const std::exception &error);

} // namespace tessary
