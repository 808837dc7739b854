// The built shared library, loaded the way an application loads it.
#pragma once

#include <string>

#include "nimbrel.h"

namespace lib {

struct Exports {
    void* module = nullptr;
    decltype(&get_latest_version) latest = nullptr;
    decltype(&check_update) check = nullptr;
    decltype(&download_file) download = nullptr;
    decltype(&download_file_verified) download_verified = nullptr;
};

// Loads the library at path (the built one by default) and looks up its
// exports; module stays null when it cannot be loaded.
Exports load(const std::string& path = NIMBREL_SHARED_LIBRARY);

// A private copy of the built library, so that a forked child can load it
// afresh and take other settings.
std::string fresh_copy();

void release(char* text);

}  // namespace lib
