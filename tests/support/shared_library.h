// The built shared library, loaded the way an application loads it.
#pragma once

#include <string>

#include "library_exports.h"

namespace lib {

using Exports = nimbrel_exports;

// Loads the library at path (the built one by default) and looks up its
// exports; module stays null when it cannot be loaded.
Exports load(const std::string& path = NIMBREL_SHARED_LIBRARY);

// A private copy of the built library, so that a forked child can load it
// afresh and take other settings.
std::string fresh_copy();

void release(char* text);

}  // namespace lib
