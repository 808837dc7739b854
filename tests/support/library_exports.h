/* The library loaded the way an application loads it (LoadLibraryA and
 * GetProcAddress on Windows, dlopen and dlsym elsewhere) and its eight
 * exports looked up by name: the one loader of the tests and tools, for C
 * and C++ alike. */
#ifndef NIMBREL_LIBRARY_EXPORTS_H
#define NIMBREL_LIBRARY_EXPORTS_H

#include <stdlib.h>

#include "nimbrel.h"

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
typedef HMODULE nimbrel_module;
#else
#include <dlfcn.h>
typedef void* nimbrel_module;
#endif

typedef char*(NIMBREL_CALL* nimbrel_latest_fn)(const char*, const char*);
typedef char*(NIMBREL_CALL* nimbrel_check_fn)(const char*, const char*, const char*);
typedef int32_t(NIMBREL_CALL* nimbrel_download_fn)(const char*, const char*, nimbrel_progress_callback);
typedef int32_t(NIMBREL_CALL* nimbrel_verified_fn)(const char*, const char*, const char*, nimbrel_progress_callback);
typedef nimbrel_verified_fn nimbrel_signed_fn; /* url, save path, public key, progress */
typedef int32_t(NIMBREL_CALL* nimbrel_update_fn)(const char*, const char*, const char*, const char*,
                                                 nimbrel_update_progress, void*);
typedef const char*(NIMBREL_CALL* nimbrel_last_failure_fn)(void);
typedef const char*(NIMBREL_CALL* nimbrel_result_text_fn)(int32_t);

typedef struct {
    nimbrel_module module; /* null when the library could not be loaded */
    nimbrel_latest_fn latest; /* each null when the library lacks it */
    nimbrel_check_fn check;
    nimbrel_download_fn download;
    nimbrel_verified_fn download_verified;
    nimbrel_signed_fn download_signed;
    nimbrel_update_fn download_update;
    nimbrel_last_failure_fn last_failure;
    nimbrel_result_text_fn result_text;
} nimbrel_exports;

#ifdef __cplusplus
#define NIMBREL_AS(type, pointer) reinterpret_cast<type>(pointer)
#else
#define NIMBREL_AS(type, pointer) ((type)(pointer))
#endif

/* Through void (*)(void), the generic function pointer, as compilers ask. */
#ifdef _WIN32
#define NIMBREL_FIND(type, module, name) NIMBREL_AS(type, NIMBREL_AS(void (*)(void), GetProcAddress(module, name)))
#else
#define NIMBREL_FIND(type, module, name) NIMBREL_AS(type, dlsym(module, name))
#endif

static inline nimbrel_exports nimbrel_load(const char* path) {
    nimbrel_exports exports = {0, 0, 0, 0, 0, 0, 0, 0, 0};
#ifdef _WIN32
    exports.module = LoadLibraryA(path);
#else
    exports.module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
    if (exports.module == 0) return exports;
    exports.latest = NIMBREL_FIND(nimbrel_latest_fn, exports.module, "get_latest_version");
    exports.check = NIMBREL_FIND(nimbrel_check_fn, exports.module, "check_update");
    exports.download = NIMBREL_FIND(nimbrel_download_fn, exports.module, "download_file");
    exports.download_verified = NIMBREL_FIND(nimbrel_verified_fn, exports.module, "download_file_verified");
    exports.download_signed = NIMBREL_FIND(nimbrel_signed_fn, exports.module, "download_file_signed");
    exports.download_update = NIMBREL_FIND(nimbrel_update_fn, exports.module, "download_update");
    exports.last_failure = NIMBREL_FIND(nimbrel_last_failure_fn, exports.module, "nimbrel_last_failure");
    exports.result_text = NIMBREL_FIND(nimbrel_result_text_fn, exports.module, "nimbrel_result_text");
    return exports;
}

static inline void nimbrel_unload(nimbrel_exports* exports) {
#ifdef _WIN32
    if (exports->module != 0) FreeLibrary(exports->module);
#else
    if (exports->module != 0) dlclose(exports->module);
#endif
    exports->module = 0;
}

/* Releases a ReturnedText as the header says. */
static inline void nimbrel_release(char* text) {
#ifdef _WIN32
    CoTaskMemFree(text);
#else
    free(text);
#endif
}

#endif
