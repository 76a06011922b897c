// lock-holder DIRECTORY
// Prints "locked" and holds the profile lock until a line or end of input arrives on
// standard input; when the lock is refused it prints the refusal text and exits with 3.
#include "agent/profileownership.h"
#include "common/failure.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: lock-holder DIRECTORY\n");
        return 2;
    }
    try {
        auto ownership = tessary::ProfileOwnership::acquire(QString::fromLocal8Bit(argv[1]));
        std::cout << "locked" << std::endl;
        std::string line;
        std::getline(std::cin, line);
        return 0;
    } catch (const tessary::Failure &failure) {
        std::cout << failure.message().toStdString() << std::endl;
        return 3;
    }
}
