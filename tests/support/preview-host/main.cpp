// preview-host FOLDER [OPEN_FILES [FREE]]
// Serves FOLDER with the project preview server on a port the system chooses, prints
// "port <number>" and serves until its standard input ends. OPEN_FILES lowers the
// process's limit of open descriptors first; FREE then takes all descriptors but that
// many, as if the rest of the program held them.
#include "agent/projectpreviewserver.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: preview-host FOLDER [OPEN_FILES [FREE]]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    // The limit comes first: the server fits its number of connections to it.
    if (argc >= 3) {
        const rlim_t limit = rlim_t(std::strtoul(argv[2], nullptr, 10));
        rlimit files{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
            std::perror("setrlimit");
            return 3;
        }
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    tessary::ProjectPreviewServer server([folder] { return std::optional<QString>(folder); });
    server.listen(0);
    server.attach();
    if (argc == 4) {
        std::vector<int> taken;
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
            taken.push_back(fd);
        for (long free = std::strtol(argv[3], nullptr, 10); free > 0 && !taken.empty(); --free) {
            ::close(taken.back());
            taken.pop_back();
        }
    }
    std::printf("port %u\n", unsigned(server.port()));
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            app.quit();
    });
    return app.exec();
}
