#pragma once

// A program a test starts must not outlive it: a test that crashes or is stopped for its
// time leaves no cleanup behind, and a program that still writes to the test's output
// would keep the test runner waiting for the end of that output for ever.
#include <csignal>
#include <sys/prctl.h>

namespace tessary::test {

// For QProcess::setChildProcessModifier: the child is asked to end when the test's thread
// that started it ends.
inline void endWithTest()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

} // namespace tessary::test
