#pragma once

#include <cstddef>

namespace nimbrel {

// A ReturnedText of exactly length + 1 bytes from the task allocator, or
// null when memory runs out.
char* make_returned_text(const char* text, std::size_t length);

}  // namespace nimbrel
