#include "shared_library.h"

#include "test_folder.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace lib {

Exports load(const std::string& path) {
    Exports exports;
    exports.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (exports.module == nullptr) return exports;
    exports.latest = reinterpret_cast<decltype(&get_latest_version)>(dlsym(exports.module, "get_latest_version"));
    exports.check = reinterpret_cast<decltype(&check_update)>(dlsym(exports.module, "check_update"));
    exports.download = reinterpret_cast<decltype(&download_file)>(dlsym(exports.module, "download_file"));
    exports.download_verified =
        reinterpret_cast<decltype(&download_file_verified)>(dlsym(exports.module, "download_file_verified"));
    return exports;
}

std::string fresh_copy() {
    static int serial = 0;
    const std::string path = test_folder() + "copy-" + std::to_string(serial++) + "/libnimbrel.so";
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    std::ifstream from(NIMBREL_SHARED_LIBRARY, std::ios::binary);
    std::ofstream to(path, std::ios::binary);
    to << from.rdbuf();
    return path;
}

void release(char* text) { std::free(text); }

}  // namespace lib
