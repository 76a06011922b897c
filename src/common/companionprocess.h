#pragma once

class QProcess;

namespace tessary {

// A helper program that must not outlive this one (a microphone capture, a speech engine, a
// player): started through a process set up here, it is killed by the system the moment
// this program ends, however it ends, a `kill -9` included. What the helper itself starts
// is its own affair. The process must be started from the thread that lives as long as the
// program (the window's), for the system watches the thread that started it.
class CompanionProcess
{
public:
    static void bind(QProcess &process);
};

} // namespace tessary
