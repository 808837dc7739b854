/* Binds nimbrel.dll at run time, asks whether version 2.0.0 of software 134
 * is out of date and, if so, downloads the new one into the given folder;
 * with the update's SHA-256 as its publisher states it, the download is
 * checked against it.
 *
 * From the release archive's top folder:
 * build: x86_64-w64-mingw32-gcc -Wall -Wextra -O2 -I include examples/c-loadlibrary/main.c -o loadlibrary_example.exe -lole32
 *
 *   loadlibrary_example FOLDER [SHA256] */
#include <stdio.h>
#include <windows.h>
#include <objbase.h>

#include "nimbrel.h"

typedef char*(NIMBREL_CALL* check_update_fn)(const char*, const char*, const char*);
typedef int32_t(NIMBREL_CALL* download_file_fn)(const char*, const char*, nimbrel_progress_callback);
typedef int32_t(NIMBREL_CALL* download_file_verified_fn)(const char*, const char*, const char*,
                                                          nimbrel_progress_callback);

static void NIMBREL_CALL show_progress(int32_t percent) { printf("\rprogress: %d%%", (int)percent); }

int main(int argc, char** argv) {
    const char* folder = argc > 1 ? argv[1] : ".\\";
    const char* digest = argc > 2 ? argv[2] : NULL;
    HMODULE library = LoadLibraryA("nimbrel.dll");
    if (library == NULL) {
        printf("nimbrel.dll not found\n");
        return 1;
    }
    check_update_fn check = (check_update_fn)(void (*)(void))GetProcAddress(library, "check_update");
    download_file_fn download = (download_file_fn)(void (*)(void))GetProcAddress(library, "download_file");
    download_file_verified_fn download_verified =
        (download_file_verified_fn)(void (*)(void))GetProcAddress(library, "download_file_verified");
    if (check == NULL || download == NULL || download_verified == NULL) {
        printf("nimbrel.dll lacks an export\n");
        return 1;
    }
    char* address = check("10", "134", "2.0.0");
    if (address == NULL) {
        printf("no update\n");
    } else {
        printf("update: %s\n", address);
        int32_t result = digest != NULL ? download_verified(address, folder, digest, show_progress)
                                        : download(address, folder, show_progress);
        printf("\ndownload result: %d\n", (int)result);
        CoTaskMemFree(address);
    }
    FreeLibrary(library);
    return 0;
}
