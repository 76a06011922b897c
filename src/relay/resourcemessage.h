#pragma once

#include <QString>
#include <exception>

namespace tessary {

// The sentence a person reads for a failed device action (a folder listing, a voice
// message, this computer's grants): a refusal's code becomes its explanation, a refusal
// without a known code is shown as it is, anything else becomes a general sentence.
QString resourceMessage(const std::exception_ptr &failure);
QString resourceMessage(const std::exception &failure);

} // namespace tessary
