#pragma once

#include <QString>
#include <exception>

namespace tessary {

// A failure that no screen shows (a node without a window, a clean-up after the answer was
// already given, a connection the window reports in its own words): one line on standard
// error, where a terminal or the session's journal keeps it for whoever looks into a fault.
class ErrorLine
{
public:
    // "<what>: <the failure's text>"
    static void say(const QString &what, const std::exception_ptr &failure);
    static void say(const QString &what, const std::exception &failure);
    static void say(const QString &text);
};

} // namespace tessary
