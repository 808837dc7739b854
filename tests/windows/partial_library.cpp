// A stand-in nimbrel.dll that lacks one export, for the demo's tests. Built
// once per missing export (NO_LATEST, NO_CHECK, NO_DOWNLOAD).
#include <objbase.h>

#include <cstring>

#include "nimbrel.h"

namespace {

char* returned(const char* text) {
    char* block = static_cast<char*>(CoTaskMemAlloc(std::strlen(text) + 1));
    if (block != nullptr) std::strcpy(block, text);
    return block;
}

}  // namespace

extern "C" {

#ifndef NO_LATEST
__declspec(dllexport) char* NIMBREL_CALL get_latest_version(const char*, const char*) { return returned("9.9"); }
#endif

#ifndef NO_CHECK
__declspec(dllexport) char* NIMBREL_CALL check_update(const char*, const char*, const char*) {
    return returned("http://partial.example/app.rar");
}
#endif

#ifndef NO_DOWNLOAD
// Reports 150 then 60: the bar gets both unchanged; the result is a failure.
__declspec(dllexport) int32_t NIMBREL_CALL download_file(const char*, const char*, nimbrel_progress_callback progress) {
    if (progress != nullptr) {
        progress(150);
        progress(60);
    }
    return -1;
}
#endif
}
