#pragma once

// Reading a whole state file safely, shared by the program (StateFile::read) and the
// security broker program. Free of Qt.

#include <optional>
#include <string>

namespace tessary {

struct RegularFileRead
{
    enum class Outcome {
        Read,         // `bytes` holds the whole file
        Missing,      // no file of that name
        Link,         // the name itself is a symbolic link
        NotRegular,   // a folder, a FIFO, a device, a socket
        TooLarge,     // more than the limit, found before or while reading
        Failed,       // the system refused to open or read it (`error`)
    };
    Outcome outcome = Outcome::Failed;
    std::string bytes;
    int error = 0;   // errno of a failure
};

// The whole file, read without following a link at its name and without ever waiting: a
// FIFO or a device put where a state file belongs is refused at once, and no more than
// `maxBytes` are taken in, also from a file that grows while it is read.
RegularFileRead readRegularFile(const std::string &path, long long maxBytes);

} // namespace tessary
