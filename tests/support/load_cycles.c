/* Loads the library, makes a call of each kind and unloads it, CYCLES times
 * (3 unless given), as a host that loads it for each check does. Under
 * valgrind, whatever a cycle leaves behind shows as lost; on Windows the
 * program itself compares the bytes allocated in the process's heaps after
 * the first tenth of the cycles and at the end, and fails when they grew by
 * 16 KiB or more a cycle.
 *   load_cycles LIBRARY [CYCLES] */
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#define CALL __stdcall
typedef HMODULE Module;
static Module load(const char* path) { return LoadLibraryA(path); }
static void* find(Module module, const char* name) { return (void*)(void (*)(void))GetProcAddress(module, name); }
static void unload(Module module) { FreeLibrary(module); }
static void release(char* text) { CoTaskMemFree(text); }
/* The bytes allocated in all of the process's heaps, walked block by block:
 * Wine leaves the memory counters all but unfilled. */
static double private_bytes(void) {
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    double busy = 0;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        PROCESS_HEAP_ENTRY entry;
        entry.lpData = NULL;
        if (!HeapLock(heaps[i])) continue;
        while (HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    return busy;
}
static const char* const kRefusedTarget = "Z:\\nonexistent\\f.rar";
#else
#include <dlfcn.h>
#define CALL
typedef void* Module;
static Module load(const char* path) { return dlopen(path, RTLD_NOW); }
static void* find(Module module, const char* name) { return dlsym(module, name); }
static void unload(Module module) { dlclose(module); }
static void release(char* text) { free(text); }
static double private_bytes(void) { return 0; }
static const char* const kRefusedTarget = "/nonexistent/f.rar";
#endif

typedef char* (CALL* latest_fn)(const char*, const char*);
typedef int (CALL* download_fn)(const char*, const char*, void (CALL*)(int));

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int cycles = argc > 2 ? atoi(argv[2]) : 3;
    double after_warm_up = 0;
    for (int i = 0; i < cycles; ++i) {
        Module library = load(argv[1]);
        if (library == NULL) {
            fprintf(stderr, "load_cycles: cannot load %s\n", argv[1]);
            return 2;
        }
        latest_fn latest = (latest_fn)find(library, "get_latest_version");
        download_fn download = (download_fn)find(library, "download_file");
        if (latest == NULL || download == NULL) return 2;
        release(latest("10", "134"));
        download("http://refused.nimbrel.test/f.rar", kRefusedTarget, NULL);
        unload(library);
        if (i + 1 == cycles / 10) after_warm_up = private_bytes();
    }
    const double growth = (private_bytes() - after_warm_up) / (cycles - cycles / 10);
    printf("\nload cycles: %d, heap bytes kept per cycle after the first tenth: %.0f\n", cycles, growth);
    return growth < 16 * 1024 ? 0 : 1;
}
