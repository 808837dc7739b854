/*
 * Loads the library through its export loader, frees text it returns, and makes numbered private
 * copies of the built library inside the test folder.
 */
#include "shared_library.h"

#include "test_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace lib {

Exports load(const std::string& path) { return nimbrel_load(path.c_str()); }

std::string fresh_copy() {
    // Each call takes the next serial, so copies land in copy-0, copy-1 and so on and never share
    // a file.
    static int serial = 0;
    const std::string path = test_folder() + "copy-" + std::to_string(serial++) + "/libnimbrel.so";
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    std::ifstream from(NIMBREL_SHARED_LIBRARY, std::ios::binary);
    std::ofstream to(path, std::ios::binary);
    to << from.rdbuf();
    return path;
}

void release(char* text) { nimbrel_release(text); }

}  // namespace lib
