// Reading outside JSON whose objects hold many keys (a service's status of 200,000 keys is
// about 2.4 MB): the library's own reader looks every key up in the object's vector, so n
// keys cost n², while ours finds them in a hash table. Prints both readers' times as the
// keys double (a linear reader's time doubles, a quadratic one's quadruples), their ratio,
// and ours at 200,000 keys; "--full" times the library's reader there too (about a minute).

#include "common/boundedjson.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

using namespace tessary;

namespace {

constexpr int kRuns = 3;

// {"k0000000":0,"k0000001":1,…}: `keys` distinct keys of eight characters.
std::string manyKeys(int keys)
{
    std::string text = "{";
    char key[32];
    for (int i = 0; i < keys; ++i) {
        std::snprintf(key, sizeof key, "%s\"k%07d\":%d", i == 0 ? "" : ",", i, i);
        text += key;
    }
    return text + "}";
}

// The fastest of a few runs, in milliseconds.
template<typename Read>
double fastest(Read read)
{
    double best = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer clock;
        clock.start();
        const nlohmann::ordered_json value = read();
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        if (!value.is_object())
            std::printf("  (the text was refused)\n");
        best = std::min(best, ms);
    }
    return best;
}

double library(const std::string &text)
{
    return fastest([&] { return nlohmann::ordered_json::parse(text, nullptr, false); });
}

double ours(const std::string &text)
{
    return fastest([&] { return parseBoundedJson(text); });
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;

    std::printf("%9s %10s %12s %10s %8s %10s %10s\n", "keys", "bytes", "library ms", "ours ms", "ratio",
                "lib growth", "our growth");
    double libraryBefore = 0;
    double oursBefore = 0;
    for (const int keys : {6250, 12500, 25000, 50000}) {
        const std::string text = manyKeys(keys);
        const double theirs = library(text);
        const double mine = ours(text);
        std::printf("%9d %10zu %12.1f %10.1f %7.0fx", keys, text.size(), theirs, mine, theirs / mine);
        if (libraryBefore > 0)
            std::printf(" %9.1fx %9.1fx", theirs / libraryBefore, mine / oursBefore);
        std::printf("\n");
        libraryBefore = theirs;
        oursBefore = mine;
    }

    const std::string status = manyKeys(200000);
    const double mine = ours(status);
    if (full) {
        const double theirs = library(status);
        std::printf("%9d %10zu %12.1f %10.1f %7.0fx\n", 200000, status.size(), theirs, mine, theirs / mine);
    } else {
        std::printf("%9d %10zu %12s %10.1f   (library: run with --full)\n", 200000, status.size(), "-", mine);
    }
    return 0;
}
