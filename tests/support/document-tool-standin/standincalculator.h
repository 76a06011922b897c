#pragma once

// The stand-in's checked calculation: an expression over named inputs (numbers picked from
// document blocks) with +, -, *, /, parentheses and SUM, AVERAGE, MIN, MAX and ROUND, in
// decimal arithmetic with six fractional digits, rounding half to even.

#include "standinstore.h"

#include <string>

namespace standin {

// {"value": text, "expression": the expression with the inputs' numbers}; throws ToolError.
// `documents` maps document and result ids to their views ("blocks").
Json calculate(const std::string &expression, const Json &inputs, const Json &documents);

} // namespace standin
