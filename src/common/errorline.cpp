#include "common/errorline.h"

#include "common/failure.h"

#include <cstdio>

namespace tessary {

void ErrorLine::say(const QString &what, const std::exception_ptr &failure)
{
    say(what + QStringLiteral(": ") + failureText(failure));
}

void ErrorLine::say(const QString &what, const std::exception &failure)
{
    say(what + QStringLiteral(": ") + failureText(failure));
}

void ErrorLine::say(const QString &text)
{
    // One write per line, so lines of several threads do not interleave.
    const QByteArray line = text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace tessary
