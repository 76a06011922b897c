#pragma once

#include <csignal>

class QProcess;

namespace tessary {

// A helper program that must not outlive this one (a microphone capture, a speech engine, a
// player, the shipped security broker): started through a process set up here, it is sent
// `endSignal` by the system the moment this program ends, however it ends, a `kill -9`
// included, also when this program ends while the helper is still being started. SIGKILL
// by default; a helper that must tidy up first (a broker removing its socket) is given
// SIGTERM. What the helper itself starts is its own affair. The process must be started
// from the thread that lives as long as the program (the window's), for the system watches
// the thread that started it.
class CompanionProcess
{
public:
    static void bind(QProcess &process, int endSignal = SIGKILL);
};

} // namespace tessary
