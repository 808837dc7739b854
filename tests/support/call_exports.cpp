// Calls the library's exports from the command line, loading it the way an
// application does (LoadLibraryA on Windows, dlopen elsewhere).
//
//   call_exports LIBRARY latest UID SOFT_ID [COUNT]
//   call_exports LIBRARY check UID SOFT_ID VERSION
//   call_exports LIBRARY download URL SAVE_PATH [COUNT]   (COUNT downloads, one after the other)
//   call_exports LIBRARY verified URL SAVE_PATH SHA256
//   call_exports LIBRARY signed URL SAVE_PATH PUBLIC_KEY   (@FILE: the key is that file's text)
//   call_exports LIBRARY update URL SAVE_PATH PUBLIC_KEYS CURRENT_VERSION [first|middle|last]
//       (@FILE for SAVE_PATH or PUBLIC_KEYS: that file's bytes, so a UTF-8 path reaches the
//       library as it is; the last word cancels the download at that call of the callback)
//
// Prints "text: ..." (or "text: (null)"), or "result: N calls: N last: N" (for update
// "result: N calls: N last: RECEIVED/TOTAL context: kept|lost"),
// then "failure: ..." (nimbrel_last_failure's words, empty after a success), then
// "elapsed: SECONDS cpu: SECONDS" for the calls themselves.
// CALL_EXPORTS_COUNT_SIGPIPE=1 makes it a host that handles SIGPIPE and
// prints "sigpipes: N" after the call (elsewhere than on Windows).
// CALL_EXPORTS_EXIT_AT=PERCENT ends the process at once, as a power cut
// would, when a download's progress reaches PERCENT. Elsewhere
// than on Windows, CALL_EXPORTS_SIGNAL_MS=N makes it a host program that
// handles SIGALRM (with SA_RESTART) and receives one every N ms.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "library_exports.h"
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#endif

namespace {

// CPU seconds of this process so far; 0 where it is not measured.
double cpu_seconds() {
#ifdef _WIN32
    return 0;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}

#ifndef _WIN32
volatile sig_atomic_t sigpipes = 0;
#endif

void count_sigpipes() {
#ifndef _WIN32
    if (std::getenv("CALL_EXPORTS_COUNT_SIGPIPE") == nullptr) return;
    struct sigaction counting {};
    counting.sa_handler = [](int) { sigpipes = sigpipes + 1; };
    sigemptyset(&counting.sa_mask);
    sigaction(SIGPIPE, &counting, nullptr);
#endif
}

void start_signals() {
#ifndef _WIN32
    const char* every = std::getenv("CALL_EXPORTS_SIGNAL_MS");
    if (every == nullptr) return;
    struct sigaction handler {};
    handler.sa_handler = [](int) {};
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGALRM, &handler, nullptr);
    itimerval timer{};
    timer.it_interval.tv_usec = std::atol(every) * 1000;
    timer.it_value = timer.it_interval;
    setitimer(ITIMER_REAL, &timer, nullptr);
#endif
}

// Ends the process without a word or a clean-up once percent reaches CALL_EXPORTS_EXIT_AT.
void exit_at(long percent) {
    static const char* at = std::getenv("CALL_EXPORTS_EXIT_AT");
    if (at == nullptr || percent < std::atol(at)) return;
    std::printf("\nexited at %ld%%\n", percent);
    std::fflush(stdout);
    std::_Exit(3);
}

long progress_calls = 0;
int last_percent = -1;
void NIMBREL_CALL on_progress(int32_t percent) {
    ++progress_calls;
    last_percent = percent;
    exit_at(percent);
}

// download_update's callback: counts, checks its context and cancels where asked.
struct UpdateState {
    std::string cancel;  // first, middle or last: where to stop
    long calls = 0;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    int whole = 0;  // calls that had all of it
    bool context_kept = true;
};

int32_t NIMBREL_CALL on_update(void* context, std::uint64_t received, std::uint64_t total) {
    static UpdateState* expected = nullptr;
    UpdateState& state = *static_cast<UpdateState*>(context);
    if (expected == nullptr) expected = &state;
    state.context_kept = state.context_kept && context == expected;
    ++state.calls;
    state.received = received;
    state.total = total;
    if (received == total) ++state.whole;
    if (total > 0) exit_at(static_cast<long>(received * 100 / total));
    if (state.cancel == "first") return 1;
    if (state.cancel == "middle" && received > 0 && received < total) return 1;
    // The last call is the second with all of it: the end, after the last receive's.
    if (state.cancel == "last" && state.whole == 2) return 1;
    return 0;
}

// An argument, or with @FILE that file's bytes.
std::string argument(const char* text) {
    if (text[0] != '@') return text;
    std::ifstream file(text + 1, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void print_text(char* text) {
    std::printf("text: %s\n", text == nullptr ? "(null)" : text);
    nimbrel_release(text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: call_exports LIBRARY latest|check|download|verified|signed|update ARGS...\n");
        return 2;
    }
    const nimbrel_exports exports = nimbrel_load(argv[1]);
    if (exports.module == nullptr) {
        std::fprintf(stderr, "call_exports: cannot load %s\n", argv[1]);
        return 2;
    }
    const std::string call = argv[2];
    start_signals();
    count_sigpipes();
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = cpu_seconds();
    if (call == "latest" && argc >= 5) {
        const long count = argc > 5 ? std::atol(argv[5]) : 1;
        for (long i = 1; i < count; ++i) nimbrel_release(exports.latest(argv[3], argv[4]));
        print_text(exports.latest(argv[3], argv[4]));
    } else if (call == "check" && argc >= 6) {
        print_text(exports.check(argv[3], argv[4], argv[5]));
    } else if (call == "verified" && argc >= 6) {
        const int result = exports.download_verified(argv[3], argv[4], argv[5], on_progress);
        std::printf("\nresult: %d calls: %ld last: %d\n", result, progress_calls, last_percent);
    } else if (call == "signed" && argc >= 6) {
        const std::string key = argument(argv[5]);
        const int result = exports.download_signed(argv[3], argv[4], key.c_str(), on_progress);
        std::printf("\nresult: %d calls: %ld last: %d\n", result, progress_calls, last_percent);
    } else if (call == "update" && argc >= 7) {
        UpdateState state;
        if (argc > 7) state.cancel = argv[7];
        const std::string save_path = argument(argv[4]);
        const std::string keys = argument(argv[5]);
        const int result =
            exports.download_update(argv[3], save_path.c_str(), keys.c_str(), argv[6], on_update, &state);
        std::printf("\nresult: %d calls: %ld last: %llu/%llu context: %s\n", result, state.calls,
                    static_cast<unsigned long long>(state.received), static_cast<unsigned long long>(state.total),
                    state.context_kept ? "kept" : "lost");
    } else if (call == "download" && argc >= 5) {
        const long count = argc > 5 ? std::atol(argv[5]) : 1;
        for (long i = 1; i < count; ++i) {
            if (exports.download(argv[3], argv[4], nullptr) != 1) {
                std::printf("\nresult: download %ld of %ld failed\n", i, count);
                return 1;
            }
        }
        const int result = exports.download(argv[3], argv[4], on_progress);
        std::printf("\nresult: %d calls: %ld last: %d\n", result, progress_calls, last_percent);
    } else {
        std::fprintf(stderr, "call_exports: unknown call or missing arguments\n");
        return 2;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    if (exports.last_failure != nullptr) std::printf("failure: %s\n", exports.last_failure());
#ifndef _WIN32
    if (std::getenv("CALL_EXPORTS_COUNT_SIGPIPE") != nullptr) std::printf("sigpipes: %d\n", static_cast<int>(sigpipes));
#endif
    std::printf("elapsed: %.6f cpu: %.6f\n", elapsed.count(), cpu_seconds() - cpu_started);
    return 0;
}
