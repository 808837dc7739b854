/* A caller linked by the Microsoft-style linker (lld-link, link.exe) against
 * nimbrel.lib with no C runtime at all: its entry point and the few system
 * functions it needs are its own. Prints the newest version of software 134.
 *
 * From the x64 release archive's top folder, the SDK's kernel32.lib and
 * ole32.lib at hand (LIB, or beside it):
 * build: clang --target=x86_64-pc-windows-msvc -ffreestanding -I include -c examples/lld-link/consumer.c -o consumer.obj
 * build: lld-link /entry:start /subsystem:console /nodefaultlib consumer.obj lib/nimbrel.lib kernel32.lib ole32.lib /out:consumer.exe */
#include "nimbrel.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall CoTaskMemFree(void* block);

static void write_text(const char* text) {
    unsigned long length = 0, written = 0;
    while (text[length] != '\0') ++length;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

void __stdcall start(void) {
    char* version = get_latest_version("10", "134");
    write_text("newest version: ");
    write_text(version != 0 ? version : "(none)");
    write_text("\n");
    CoTaskMemFree(version);
    ExitProcess(version != 0 ? 0 : 1);
}
