/* Binds nimbrel.dll at run time, asks whether version 2.0.0 of software 134
 * is out of date and, if so, downloads the release with download_update: it
 * is saved only when its publisher signed it as that release (its file's
 * name, a version newer than 2.0.0 and its exact size, in the signature's
 * trusted comment), so an older release or another file the publisher once
 * signed cannot pass for it.
 *
 * Two keys are compiled in: the one the publisher signs with today and the
 * one it will sign with next, so a key changeover needs no new build of the
 * application at the moment of the change. A key read from a file beside
 * the application would protect no more than that file does.
 *
 * The progress callback gets a context: here the state a Cancel button
 * would set. Given CANCEL_AFTER, it presses that button once that many
 * bytes are in, and the download stops with nothing left behind.
 *
 * After a failure, nimbrel_last_failure says why, in English.
 *
 * Built from the release archive's top folder, the two keys' base64 lines
 * in PUBLISHER_KEY and NEXT_KEY:
 * build: x86_64-w64-mingw32-gcc -Wall -Wextra -I include -DPUBLISHER_KEY="\"$PUBLISHER_KEY\"" -DNEXT_KEY="\"$NEXT_KEY\"" examples/signed-update/main.c -o signed_update.exe -lole32
 *
 *   signed_update FOLDER [CANCEL_AFTER] */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <objbase.h>

#include "nimbrel.h"

#if !defined(PUBLISHER_KEY) || !defined(NEXT_KEY)
#error "build with -DPUBLISHER_KEY='\"RW...\"' -DNEXT_KEY='\"RW...\"', the public keys' base64 lines"
#endif

typedef char*(NIMBREL_CALL* check_update_fn)(const char*, const char*, const char*);
typedef const char*(NIMBREL_CALL* last_failure_fn)(void);
typedef int32_t(NIMBREL_CALL* download_update_fn)(const char*, const char*, const char*, const char*,
                                                   nimbrel_update_progress, void*);

/* What the window would hold: whether Cancel was pressed, and when the example presses it. */
struct download_window {
    int cancel_pressed;
    uint64_t cancel_after;
};

static int32_t NIMBREL_CALL show_progress(void* context, uint64_t received, uint64_t total) {
    struct download_window* window = (struct download_window*)context;
    printf("\rprogress: %llu of %llu bytes", (unsigned long long)received, (unsigned long long)total);
    if (window->cancel_after > 0 && received >= window->cancel_after) window->cancel_pressed = 1;
    return window->cancel_pressed; /* anything but 0 stops the download */
}

int main(int argc, char** argv) {
    static const char keys[] = PUBLISHER_KEY "\n" NEXT_KEY;
    const char* folder = argc > 1 ? argv[1] : ".\\";
    struct download_window window = {0, argc > 2 ? strtoull(argv[2], NULL, 10) : 0};
    HMODULE library = LoadLibraryA("nimbrel.dll");
    if (library == NULL) {
        printf("nimbrel.dll not found\n");
        return 1;
    }
    check_update_fn check = (check_update_fn)(void (*)(void))GetProcAddress(library, "check_update");
    download_update_fn download_update =
        (download_update_fn)(void (*)(void))GetProcAddress(library, "download_update");
    last_failure_fn last_failure = (last_failure_fn)(void (*)(void))GetProcAddress(library, "nimbrel_last_failure");
    if (check == NULL || download_update == NULL || last_failure == NULL) {
        printf("nimbrel.dll lacks an export\n");
        FreeLibrary(library);
        return 1;
    }
    char* address = check("10", "134", "2.0.0");
    if (address == NULL) {
        /* Null is "up to date" when nothing failed, else the words say what did. */
        if (last_failure()[0] == '\0') printf("no update\n");
        else printf("no answer: %s\n", last_failure());
    } else {
        printf("update: %s\n", address);
        /* The folder is UTF-8: a user's folder in any script can be named. */
        int32_t result = download_update(address, folder, keys, "2.0.0", show_progress, &window);
        printf("\ndownload result: %d\n", (int)result);
        if (result == NIMBREL_DOWNLOAD_SIGNATURE_INVALID) printf("the update is not signed by its publisher\n");
        if (result == NIMBREL_DOWNLOAD_NOT_NEWER) printf("the release offered is not newer\n");
        if (result == NIMBREL_DOWNLOAD_CANCELLED) printf("download cancelled\n");
        if (result != NIMBREL_DOWNLOAD_OK) printf("why: %s\n", last_failure());
        CoTaskMemFree(address);
    }
    FreeLibrary(library);
    return 0;
}
