// Where a download's failures become what the caller sees: a trace text on
// standard output, the call's result, and its account in words (failure.h).
#pragma once

#include <cstdint>
#include <string>

#include "net/connect_outcome.h"

namespace nimbrel {

// While one is alive on a thread, that thread's failures write no trace
// text: a patch that is not taken is no failure of the call.
class QuietTraces {
public:
    QuietTraces();
    ~QuietTraces();
    QuietTraces(const QuietTraces&) = delete;
    QuietTraces& operator=(const QuietTraces&) = delete;
};

// Writes a failure's trace text and gives its result.
std::int32_t traced(const char* text, std::int32_t result);

// The same, with the call's account in words.
std::int32_t failed(const char* text, std::int32_t result, const std::string& sentence);

// A send that failed: its trace text, with the socket library's last error, and -1.
std::int32_t send_failed(const std::string& peer);

// The trace text of a connection that could not be had.
const char* connect_failure_text(ConnectOutcome outcome);

}  // namespace nimbrel
