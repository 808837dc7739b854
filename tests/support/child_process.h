// Runs a piece of a test in a forked child, to capture what it writes to
// standard output or to load the library afresh with other settings.
#pragma once

#include <functional>
#include <string>

namespace child {

struct Outcome {
    std::string output;  // the child's standard output, byte for byte
    int status = -1;     // what body returned, or -1 when the child died
};

// body's result must lie in 0..255.
Outcome run(const std::function<int()>& body);

}  // namespace child
