/* Binds nimbrel.dll at run time, asks whether version 2.0.0 of software 134
 * is out of date and, if so, downloads the new one into the given folder,
 * taking it only when it carries its publisher's minisign signature.
 *
 * The publisher's public key is compiled in: the base64 line of the .pub file
 * that `minisign -G` wrote. A key read from a file beside the application
 * would protect no more than that file does.
 *
 *   cc -DPUBLISHER_KEY='"RW..."' main.c -lole32      (mingw: x86_64-w64-mingw32-gcc)
 *   signed_update_example FOLDER */
#include <stdio.h>
#include <windows.h>
#include <objbase.h>

#include "nimbrel.h"

#ifndef PUBLISHER_KEY
#error "build with -DPUBLISHER_KEY='\"RW...\"', the public key's base64 line"
#endif

typedef char*(NIMBREL_CALL* check_update_fn)(const char*, const char*, const char*);
typedef int32_t(NIMBREL_CALL* download_file_signed_fn)(const char*, const char*, const char*,
                                                        nimbrel_progress_callback);

static void NIMBREL_CALL show_progress(int32_t percent) { printf("\rprogress: %d%%", (int)percent); }

int main(int argc, char** argv) {
    const char* folder = argc > 1 ? argv[1] : ".\\";
    HMODULE library = LoadLibraryA("nimbrel.dll");
    if (library == NULL) {
        printf("nimbrel.dll not found\n");
        return 1;
    }
    check_update_fn check = (check_update_fn)(void (*)(void))GetProcAddress(library, "check_update");
    download_file_signed_fn download_signed =
        (download_file_signed_fn)(void (*)(void))GetProcAddress(library, "download_file_signed");
    if (check == NULL || download_signed == NULL) {
        printf("nimbrel.dll lacks an export\n");
        FreeLibrary(library);
        return 1;
    }
    char* address = check("10", "134", "2.0.0");
    if (address == NULL) {
        printf("no update\n");
    } else {
        printf("update: %s\n", address);
        int32_t result = download_signed(address, folder, PUBLISHER_KEY, show_progress);
        printf("\ndownload result: %d\n", (int)result);
        if (result == NIMBREL_DOWNLOAD_SIGNATURE_INVALID) printf("the update is not signed by its publisher\n");
        CoTaskMemFree(address);
    }
    FreeLibrary(library);
    return 0;
}
