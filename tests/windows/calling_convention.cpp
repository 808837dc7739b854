// The x86 DLL's calling convention, checked at run time the way a 32-bit host
// meets it. Every export is called through a small assembly wrapper that
// pushes the arguments itself, fills EBX, ESI, EDI and EBP with marker values
// and records ESP and those registers after the call: a stdcall export pops
// its own arguments and keeps the four registers. The progress callback is
// assembly too: it records ESP on entry and pops its argument (ret 4). A DLL
// that calls it as cdecl would pop that argument again, so its ESP would
// move from one call to the next; the probe ends the check at the first
// entry that differs from the download's first, before a DLL that has lost
// track of its own stack can crash.
//
//   calling_convention [DLL] [ROUNDS]
//
// Needs the test namespaces and settings of run-under-wine. Prints one line
// per fault, up to 20, and "calling convention: ... FAILED" or "... OK", each
// on a line of its own among the library's trace lines; exits 1 on a fault.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "file_text.h"
#include "library_exports.h"
#include "minisign_fixture.h"
#include "scripted_peer.h"

#if !defined(__i386__)
#error "the calling-convention check is for 32-bit x86 only"
#endif

// The marker values and the number of callbacks recorded, for the C++ side
// and the assembly alike.
#define MARKER_EBX 0x1b0b0b0b
#define MARKER_ESI 0x15050505
#define MARKER_EDI 0x1d0d0d0d
#define MARKER_EBP 0x1e0e0e0e
#define MAX_CALLBACKS 4096
#define SPELLED(value) #value
#define IMMEDIATE(value) "$" SPELLED(value)

namespace {

constexpr std::uint32_t kMarkerEbx = MARKER_EBX;
constexpr std::uint32_t kMarkerEsi = MARKER_ESI;
constexpr std::uint32_t kMarkerEdi = MARKER_EDI;
constexpr std::uint32_t kMarkerEbp = MARKER_EBP;

}  // namespace

// What the wrapper saw around one call.
struct CallRecord {
    std::uint32_t esp_before;  // before the arguments were pushed
    std::uint32_t esp_after;   // right after the call returned
    std::uint32_t ebx, esi, edi, ebp;
    std::uint32_t result;
};

constexpr std::uint32_t kMaxCallbacks = MAX_CALLBACKS;

extern "C" {
// Calls function with count 32-bit arguments (arguments[0] pushed last, so
// first on the stack), as a stdcall caller does.
std::uint32_t probe_call(const void* function, std::uint32_t count, const std::uint32_t* arguments,
                         CallRecord* record);
void __stdcall probe_progress(std::int32_t percent);
// download_update's callback: records ESP as probe_progress does, and 100 as the
// percentage once received is total; returns 0 and pops its 20 bytes (ret 20).
std::int32_t __stdcall probe_update(void* context, std::uint64_t received, std::uint64_t total);
// Reached from probe_progress on a callback entered elsewhere than the first: never returns.
[[noreturn]] void probe_drifted();
std::uint32_t probe_callback_count = 0;
std::uint32_t probe_callback_esp[kMaxCallbacks];
std::int32_t probe_callback_percent[kMaxCallbacks];
}

asm(R"(
    .text
    .globl _probe_call
_probe_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %eax
    movl %eax, probe_target
    movl 20(%ebp), %eax
    movl %eax, probe_record
    movl %ebp, probe_saved_ebp
    movl %esp, probe_saved_esp
    movl %esp, (%eax)
    movl 12(%ebp), %ecx
    movl 16(%ebp), %edx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%edx,%ecx,4)
    jmp 1b
2:  movl )" IMMEDIATE(MARKER_EBX) R"(, %ebx
    movl )" IMMEDIATE(MARKER_ESI) R"(, %esi
    movl )" IMMEDIATE(MARKER_EDI) R"(, %edi
    movl )" IMMEDIATE(MARKER_EBP) R"(, %ebp
    call *probe_target
    movl %eax, probe_result
    movl probe_record, %eax
    movl %esp, 4(%eax)
    movl %ebx, 8(%eax)
    movl %esi, 12(%eax)
    movl %edi, 16(%eax)
    movl %ebp, 20(%eax)
    movl probe_result, %ecx
    movl %ecx, 24(%eax)
    movl probe_saved_esp, %esp
    movl probe_saved_ebp, %ebp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    movl probe_result, %eax
    ret

    .globl _probe_progress@4
_probe_progress@4:
    movl _probe_callback_count, %ecx
    cmpl )" IMMEDIATE(MAX_CALLBACKS) R"(, %ecx
    jae 3f
    movl %esp, _probe_callback_esp(,%ecx,4)
    movl 4(%esp), %eax
    movl %eax, _probe_callback_percent(,%ecx,4)
    cmpl _probe_callback_esp, %esp
    je 3f
    incl _probe_callback_count
    andl $-16, %esp
    call _probe_drifted
3:  incl _probe_callback_count
    ret $4

    .globl _probe_update@20
_probe_update@20:
    movl _probe_callback_count, %ecx
    cmpl )" IMMEDIATE(MAX_CALLBACKS) R"(, %ecx
    jae 5f
    movl %esp, _probe_callback_esp(,%ecx,4)
    xorl %eax, %eax
    movl 8(%esp), %edx
    cmpl 16(%esp), %edx
    jne 4f
    movl $100, %eax
4:  movl %eax, _probe_callback_percent(,%ecx,4)
    cmpl _probe_callback_esp, %esp
    je 5f
    incl _probe_callback_count
    andl $-16, %esp
    call _probe_drifted
5:  incl _probe_callback_count
    xorl %eax, %eax
    ret $20

    .data
    .balign 4
probe_target: .long 0
probe_record: .long 0
probe_saved_esp: .long 0
probe_saved_ebp: .long 0
probe_result: .long 0
    .text
)");

namespace {

int faults = 0;
std::string calling;  // the export and round being called

void fault(const std::string& what) {
    if (++faults <= 20) std::printf("\nfault: %s\n", what.c_str());
}

std::uint32_t word(const void* pointer) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer)); }
std::uint32_t word(void(__stdcall* function)(std::int32_t)) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(function));
}
std::uint32_t word(std::int32_t(__stdcall* function)(void*, std::uint64_t, std::uint64_t)) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(function));
}

// One call through the wrapper, with its stack and register checks.
std::uint32_t call_export(const char* name, const void* function, std::vector<std::uint32_t> arguments, int round) {
    calling = std::string(name) + " call " + std::to_string(round);
    CallRecord record{};
    const std::uint32_t result =
        probe_call(function, static_cast<std::uint32_t>(arguments.size()), arguments.data(), &record);
    const std::string where = std::string(name) + " call " + std::to_string(round);
    if (record.esp_after != record.esp_before) {
        fault(where + ": ESP moved by " + std::to_string(static_cast<std::int32_t>(record.esp_after - record.esp_before)) +
              " bytes (a stdcall export pops its " + std::to_string(4 * arguments.size()) + " bytes of arguments)");
    }
    if (record.ebx != kMarkerEbx || record.esi != kMarkerEsi || record.edi != kMarkerEdi || record.ebp != kMarkerEbp) {
        fault(where + ": EBX, ESI, EDI or EBP not kept");
    }
    return result;
}

std::string take_text(std::uint32_t pointer) {
    char* text = reinterpret_cast<char*>(static_cast<std::uintptr_t>(pointer));
    if (text == nullptr) return "(null)";
    std::string copy = text;
    CoTaskMemFree(text);
    return copy;
}

std::string http_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The callbacks of one download: at least the last percentage twice, every
// one entered with the same ESP, and that ESP the same in every round.
void check_callbacks(const char* name, int round, std::uint32_t& first_esp) {
    const std::string where = std::string(name) + " call " + std::to_string(round);
    const std::uint32_t count = probe_callback_count;
    if (count < 2 || count > kMaxCallbacks) {
        fault(where + ": " + std::to_string(count) + " progress calls");
        return;
    }
    if (probe_callback_percent[count - 1] != 100) fault(where + ": the last progress call was not 100");
    std::set<std::uint32_t> entries(probe_callback_esp, probe_callback_esp + count);
    if (entries.size() != 1) {
        fault(where + ": the callback was entered with " + std::to_string(entries.size()) + " different ESP values in " +
              std::to_string(count) + " calls (" + std::to_string(*entries.rbegin() - *entries.begin()) +
              " bytes apart)");
    }
    if (round == 0) first_esp = probe_callback_esp[0];
    if (probe_callback_esp[0] != first_esp) fault(where + ": the callback's entry ESP differs from the first round's");
}

}  // namespace

extern "C" void probe_drifted() {
    const std::uint32_t last = probe_callback_count - 1;
    fault(calling + ": progress call " + std::to_string(last) + " was entered " +
          std::to_string(static_cast<std::int32_t>(probe_callback_esp[last] - probe_callback_esp[0])) +
          " bytes from the first one's ESP (a callback called as cdecl has its argument popped twice)");
    std::printf("\ncalling convention: stopped at the first drifted callback: FAILED\n");
    std::fflush(stdout);
    ExitProcess(1);
}

int main(int argc, char** argv) {
    const char* library_path = argc > 1 ? argv[1] : "nimbrel.dll";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 100;
    const nimbrel_exports exports = nimbrel_load(library_path);
    if (exports.module == nullptr) {
        std::printf("\ncalling convention: cannot load %s\n", library_path);
        return 2;
    }
    const void* latest = reinterpret_cast<const void*>(exports.latest);
    const void* check = reinterpret_cast<const void*>(exports.check);
    const void* download = reinterpret_cast<const void*>(exports.download);
    const void* verified = reinterpret_cast<const void*>(exports.download_verified);
    const void* signed_download = reinterpret_cast<const void*>(exports.download_signed);
    const void* update = reinterpret_cast<const void*>(exports.download_update);
    const void* last_failure = reinterpret_cast<const void*>(exports.last_failure);
    const void* result_text = reinterpret_cast<const void*>(exports.result_text);
    if (latest == nullptr || check == nullptr || download == nullptr || verified == nullptr ||
        signed_download == nullptr || update == nullptr || last_failure == nullptr || result_text == nullptr) {
        std::printf("\ncalling convention: an export is missing from %s\n", library_path);
        return 2;
    }

    // The service answers both queries with one text; the file comes in four
    // pieces, so each download reports progress several times.
    peer::ScriptedPeer service(NIMBREL_TEST_EXPECTED_SERVICE_ADDRESS, peer::reply(http_reply("2.0.1~http://files.nimbrel.test/downes/app.bin")));
    std::string body;
    peer::Script file{{peer::Segment{"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n", 0}}, peer::Ending::close};
    for (char piece = 'A'; piece < 'E'; ++piece) {
        file.segments.push_back(peer::Segment{std::string(1000, piece), 3});
        body += std::string(1000, piece);
    }
    const char digest[] = "0e2b58ee440424e68ab86cd30656a93f747055c905b654da6d58762e81ec808d";
    peer::ScriptedPeer files("127.0.0.7", file);
    // The same file from files2, its signature (minisign's) asked for first.
    const char* public_key = minisign_fixture::kPublicKey;
    std::vector<peer::Script> signed_scripts;
    for (int round = 0; round < rounds; ++round) {
        signed_scripts.push_back(peer::reply(http_reply(minisign_fixture::kSignature)));
        signed_scripts.push_back(file);
        // and download_update's, signed with its statement
        signed_scripts.push_back(peer::reply(http_reply(minisign_fixture::kUpdateSignature)));
        signed_scripts.push_back(file);
    }
    peer::ScriptedPeer signed_files("127.0.0.10", signed_scripts);
    const char signed_url[] = "http://files2.nimbrel.test/downes/app.bin";
    if (!service.listening() || !files.listening() || !signed_files.listening()) {
        std::printf("\ncalling convention: cannot listen on port 80 (run inside the test namespaces)\n");
        return 2;
    }
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string target = std::string(temp) + "nimbrel-convention.bin";
    const char url[] = "http://files.nimbrel.test/downes/app.bin";

    std::uint32_t download_esp = 0;
    std::uint32_t verified_esp = 0;
    std::uint32_t signed_esp = 0;
    std::uint32_t update_esp = 0;
    std::uint32_t callbacks = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string version = take_text(call_export("get_latest_version", latest, {word("10"), word("134")}, round));
        if (version != "2.0.1~http://files.nimbrel.test/downes/app.bin") fault("get_latest_version gave " + version);
        const std::string address =
            take_text(call_export("check_update", check, {word("10"), word("134"), word("2.0.0")}, round));
        if (address != url) fault("check_update gave " + address);

        DeleteFileA(target.c_str());
        probe_callback_count = 0;
        const std::uint32_t result = call_export("download_file", download,
                                                 {word(url), word(target.c_str()), word(&probe_progress)}, round);
        if (result != 1) fault("download_file gave " + std::to_string(static_cast<std::int32_t>(result)));
        if (read_file(target) != body) fault("download_file wrote other bytes");
        check_callbacks("download_file", round, download_esp);
        callbacks += probe_callback_count;

        DeleteFileA(target.c_str());
        probe_callback_count = 0;
        const std::uint32_t checked = call_export(
            "download_file_verified", verified, {word(url), word(target.c_str()), word(digest), word(&probe_progress)},
            round);
        if (checked != 1) fault("download_file_verified gave " + std::to_string(static_cast<std::int32_t>(checked)));
        check_callbacks("download_file_verified", round, verified_esp);
        callbacks += probe_callback_count;

        DeleteFileA(target.c_str());
        probe_callback_count = 0;
        const std::uint32_t signed_result = call_export(
            "download_file_signed", signed_download,
            {word(signed_url), word(target.c_str()), word(public_key), word(&probe_progress)}, round);
        if (signed_result != 1) {
            fault("download_file_signed gave " + std::to_string(static_cast<std::int32_t>(signed_result)));
        }
        if (read_file(target) != body) fault("download_file_signed wrote other bytes");
        check_callbacks("download_file_signed", round, signed_esp);
        callbacks += probe_callback_count;

        DeleteFileA(target.c_str());
        probe_callback_count = 0;
        const std::uint32_t updated = call_export(
            "download_update", update,
            {word(signed_url), word(target.c_str()), word(minisign_fixture::kUpdatePublicKey), word("2.0.0"),
             word(&probe_update), word(&probe_callback_count)},
            round);
        if (updated != 1) fault("download_update gave " + std::to_string(static_cast<std::int32_t>(updated)));
        if (read_file(target) != body) fault("download_update wrote other bytes");
        check_callbacks("download_update", round, update_esp);
        callbacks += probe_callback_count;

        // The words after a success, and for a result.
        const char* said =
            reinterpret_cast<const char*>(static_cast<std::uintptr_t>(call_export("nimbrel_last_failure", last_failure, {}, round)));
        if (said == nullptr || *said != '\0') fault("nimbrel_last_failure gave no empty text after a success");
        const char* meaning = reinterpret_cast<const char*>(
            static_cast<std::uintptr_t>(call_export("nimbrel_result_text", result_text, {static_cast<std::uint32_t>(-5)}, round)));
        if (meaning == nullptr || std::strstr(meaning, "signature") == nullptr) fault("nimbrel_result_text(-5) gave no text of a signature");
    }
    DeleteFileA(target.c_str());
    std::printf("\ncalling convention: %d export calls, %u progress calls: %s\n", 8 * rounds, callbacks,
                faults == 0 ? "OK" : "FAILED");
    return faults == 0 ? 0 : 1;
}
