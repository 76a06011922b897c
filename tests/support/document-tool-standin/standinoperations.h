#pragma once

// The operations of the stand-in document tool, each answering the result object the
// application reads, or throwing ToolError with the tool's error code.

#include "standinstore.h"

#include <string>

namespace standin {

struct Request
{
    std::string operation;
    Json args;
    bool owner = false;
    // The test's steering file ("ocr_available", "phase").
    Json script;
};

Json runOperation(StandinStore &store, const Request &request);

} // namespace standin
