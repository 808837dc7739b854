/* Linked against nimbrel (the import library on Windows): prints the newest
 * version of software 134 and whether 2.0.0 should be updated.
 *
 * From the release archive's top folder, with CMake's find_package:
 * build: cmake -S examples/c-linked -B build-example -DCMAKE_PREFIX_PATH="$PWD" && cmake --build build-example
 * or with pkg-config (the native archive):
 * build: eval "gcc -o pkg-config-example examples/c-linked/main.c $(PKG_CONFIG_PATH=lib/pkgconfig pkg-config --cflags --libs nimbrel)" */
#include <stdio.h>
#include <stdlib.h>

#include "nimbrel.h"

#ifdef _WIN32
#include <objbase.h>
#define release_text CoTaskMemFree
#else
#define release_text free
#endif

int main(void) {
    char* newest = get_latest_version("10", "134");
    printf("newest version: %s\n", newest != NULL ? newest : "(none)");
    release_text(newest);
    char* address = check_update("10", "134", "2.0.0");
    printf("update: %s\n", address != NULL ? address : "none needed");
    release_text(address);
    return 0;
}
