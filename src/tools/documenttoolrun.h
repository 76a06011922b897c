#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <chrono>

namespace tessary {

// One run of the document tool's interpreter: the request goes in on standard input, the
// standard output is collected (up to a cap, the rest drained), standard error is thrown
// away. The environment holds exactly "PATH" and "LANG".
struct DocumentToolRun
{
    int exitCode = -1;
    bool timedOut = false;
    bool overflow = false;   // more output than `outputCap` bytes
    QByteArray output;

    static QCoro::Task<DocumentToolRun> run(QString program, QStringList arguments, QByteArray request,
                                            std::chrono::milliseconds timeout, qsizetype outputCap);
};

} // namespace tessary
