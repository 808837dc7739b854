/*
 * Copies length bytes of text into a task-allocator block, adds a NUL, and returns null if
 * allocation fails.
 */
#include "returned_text.h"

#include <cstring>

#include "platform/platform.h"

namespace nimbrel {

char* make_returned_text(const char* text, std::size_t length) {
    char* block = static_cast<char*>(CoTaskMemAlloc(length + 1));
    if (block == nullptr) return nullptr;
    std::memcpy(block, text, length);
    block[length] = '\0';
    return block;
}

}  // namespace nimbrel
