#pragma once

#include <QString>
#include <optional>

namespace tessary {

class TessaryController;

// Why the controller would quietly take no task right now, in words for the person: the
// studio's submit and the document workbench's ask say so instead of reporting a task
// that never reached the agent.
class SendReadiness
{
public:
    // None while a send would be admitted as far as these states go.
    static std::optional<QString> refusal(const TessaryController &controller);
    // The send itself answered that it did nothing.
    static QString notTakenText();
};

} // namespace tessary
