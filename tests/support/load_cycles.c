/* Loads the library, makes a call of each kind and unloads it, CYCLES times
 * (3 unless given), as a host that loads it for each check does. Under
 * valgrind, whatever a cycle leaves behind shows as lost; on Windows the
 * program itself compares the bytes allocated in the process's heaps after
 * the first tenth of the cycles and at the end, and fails when they grew by
 * 16 KiB or more a cycle.
 *   load_cycles LIBRARY [CYCLES] */
#include <stdio.h>
#include <stdlib.h>

#include "library_exports.h"

#ifdef _WIN32
/* The bytes allocated in all of the process's heaps, walked block by block:
 * Wine leaves the memory counters all but unfilled. */
static double heap_bytes(void) {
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
static double heap_bytes(void) { return 0; }
static const char* const kRefusedTarget = "/nonexistent/f.rar";
#endif

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int cycles = argc > 2 ? atoi(argv[2]) : 3;
    double after_warm_up = 0;
    for (int i = 0; i < cycles; ++i) {
        nimbrel_exports library = nimbrel_load(argv[1]);
        if (library.module == NULL || library.latest == NULL || library.download == NULL) {
            fprintf(stderr, "load_cycles: cannot load %s\n", argv[1]);
            return 2;
        }
        nimbrel_release(library.latest("10", "134"));
        library.download("http://refused.nimbrel.test/f.rar", kRefusedTarget, NULL);
        nimbrel_unload(&library);
        if (i + 1 == cycles / 10) after_warm_up = heap_bytes();
    }
    const double growth = (heap_bytes() - after_warm_up) / (cycles - cycles / 10);
    printf("\nload cycles: %d, heap bytes kept per cycle after the first tenth: %.0f\n", cycles, growth);
    return growth < 16 * 1024 ? 0 : 1;
}
