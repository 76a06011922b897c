/*
 * Lets a catch clause tell a failed rollback from other failures.
 */
#pragma once

#include "common/failure.h"

namespace tessary {

class ResourceRuntimeRollbackFailure : public Failure
{
public:
    using Failure::Failure;
};

} // namespace tessary
