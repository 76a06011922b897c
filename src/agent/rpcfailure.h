#pragma once

#include "common/failure.h"

namespace tessary {

// A failure of the agent connection or an error answer of the agent.
class RpcFailure : public Failure
{
public:
    using Failure::Failure;
};

// The agent's own error answer to a request: unlike a lost connection, it proves that the
// agent did not do what it was asked.
class RpcRefusal : public RpcFailure
{
public:
    using RpcFailure::RpcFailure;
};

// The agent's answer that another window already writes the thread.
class ThreadWriterConflict : public RpcRefusal
{
public:
    ThreadWriterConflict();
    static QString text();
};

// A request that got no answer in time; deliberately not an RpcFailure, so a caller can
// tell a missing answer from a refusal.
class RpcTimeout : public Failure
{
public:
    explicit RpcTimeout(const QString &method);
    QString method() const { return _method; }

private:
    QString _method;
};

} // namespace tessary
