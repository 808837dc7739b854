/* Linked against nimbrel (the import library on Windows): prints the newest
 * version of software 134 and whether 2.0.0 should be updated. */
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
