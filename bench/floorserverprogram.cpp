/*
 * Runs the answering server as a child process, learns its port from the line it prints, and times
 * a client's GET requests against it; start() has to succeed before roundTrip() can give a figure.
 */
#include "floorserverprogram.h"

#include "endwithtest.h"

#include <QElapsedTimer>

#include <algorithm>
#include <vector>

namespace tessary::test {

FloorServerProgram::~FloorServerProgram()
{
    if (!_process)
        return;
    _process->kill();
    _process->waitForFinished(5000);
}

bool FloorServerProgram::start()
{
    _process = std::make_unique<QProcess>();
    _process->setChildProcessModifier([] { endWithTest(); });
    _process->start(QStringLiteral(TESSARY_FLOOR_SERVER), QStringList());
    QByteArray said;
    // Output may arrive in pieces, so it is gathered until a line ends; a child that exits early
    // ends the wait too.
    spinUntil([&] {
        said += _process->readAllStandardOutput();
        return said.contains('\n') || _process->state() == QProcess::NotRunning;
    }, 20000);
    if (!said.startsWith("port "))
        return false;
    _client.emplace(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(said.mid(5).trimmed().toInt())));
    return roundTrip(1) >= 0;
}

double FloorServerProgram::roundTrip(int samples) const
{
    if (!_client)
        return -1;
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (_client->call("GET", QStringLiteral("/")).status != 200)
            return -1;
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    // An even count takes the upper middle: 4 samples give index 2, the third smallest.
    return times[times.size() / 2];
}

} // namespace tessary::test
