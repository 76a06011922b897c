#pragma once

#include <QString>
#include <exception>

namespace tessary {

// How the executing host answers a relayed command whose security gate failed.
struct RefusedCommand
{
    QString state;    // "unknown" when the effect may have started, else "failed"
    QString detail;
};

RefusedCommand refusedCommand(const std::exception &error);

} // namespace tessary
