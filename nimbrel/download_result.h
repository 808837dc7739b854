// Where a download's failures become what the caller sees: a trace text on
// standard output and the call's result.
#pragma once

#include <cstdint>

#include "net/connect_outcome.h"

namespace nimbrel {

// Writes a failure's trace text and gives its result.
std::int32_t traced(const char* text, std::int32_t result);

// A send that failed: its trace text, with the socket library's last error, and -1.
std::int32_t send_failed();

// The trace text of a connection that could not be made.
const char* connect_failure_text(ConnectOutcome outcome);

}  // namespace nimbrel
