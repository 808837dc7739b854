/*
 * POSIX versions of the Windows socket and COM calls and of the platform layer's file, socket,
 * random and proxy calls. The WSA and CoTaskMem functions sit outside any namespace, standing in
 * for the Winsock and COM ones, and socket errors are simply errno. In a build with
 * NIMBREL_TEST_HOOKS, shared atomic counters and failure budgets let the tests count startups,
 * cleanups and sockets, and make the next few startups, sockets, sends or syncs fail. They can
 * also refuse allocations and force the random suffix. Proxy settings and scripts are not
 * available here: the system proxy comes from the environment.
 */
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

#ifdef NIMBREL_TEST_HOOKS
// What the tests count and make fail: compiled into their build only.
std::atomic<long> startups{0};
std::atomic<long> cleanups{0};
std::atomic<long> open_sockets{0};
std::atomic<long> sockets_made{0};
std::atomic<int> failing_startups{0};
std::atomic<int> failing_sockets{0};
std::atomic<int> failing_sends{0};
std::atomic<int> failing_syncs{0};
std::atomic<int> failing_folder_syncs{0};

// Takes one from a failure budget; true when this call is to fail.
bool take_failure(std::atomic<int>& budget) {
    // compare_exchange_weak reloads left when another thread took one first, so each unit of
    // budget fails exactly one call. With a budget of 2, two calls fail and the third finds 0.
    int left = budget.load();
    while (left > 0) {
        if (budget.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

std::atomic<bool (*)()> allocation_gate{nullptr};
std::mutex forced_suffix_lock;
std::string forced_suffix;
int forced_suffix_uses = 0;

// The value Winsock returns for an unready subsystem, so callers see the same failure they would
// on Windows.
constexpr int kStartupNotReady = 10091;  // the platform's "network subsystem unavailable"
#endif

}  // namespace

int WSAStartup(WORD requested, WSADATA* data) {
#ifdef NIMBREL_TEST_HOOKS
    if (take_failure(failing_startups)) return kStartupNotReady;
    ++startups;
#endif
    // Only the version fields are filled. Requesting 2.2 gives wVersion 2.2 and wHighVersion 2.2.
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = requested;
        data->wHighVersion = MAKEWORD(2, 2);
    }
    return 0;
}

int WSACleanup() {
#ifdef NIMBREL_TEST_HOOKS
    ++cleanups;
#endif
    return 0;
}

// Socket calls here set errno, so the Winsock error code is errno itself.
int WSAGetLastError() { return errno; }

int closesocket(SOCKET s) {
    int result = ::close(s);
#ifdef NIMBREL_TEST_HOOKS
    // The open-socket count drops only when the close succeeded, matching the increment in
    // begin_connect.
    if (result == 0) --open_sockets;
#endif
    return result;
}

void* CoTaskMemAlloc(std::size_t size) {
#ifdef NIMBREL_TEST_HOOKS
    bool (*gate)() = allocation_gate.load();
    // A gate that answers false makes the allocation fail, so tests can drive out-of-memory paths.
    if (gate != nullptr && !gate()) return nullptr;
#endif
    return std::malloc(size);
}

void CoTaskMemFree(void* block) { std::free(block); }

#ifdef NIMBREL_TEST_HOOKS
namespace nimbrel::shim {

Counters counters() {
    return Counters{startups.load(), cleanups.load(), open_sockets.load(), sockets_made.load()};
}

void fail_next_startups(int n) { failing_startups = n; }
void fail_next_sockets(int n) { failing_sockets = n; }
void fail_next_sends(int n) { failing_sends = n; }
void fail_next_syncs(int n) { failing_syncs = n; }
void fail_next_folder_syncs(int n) { failing_folder_syncs = n; }
void set_allocation_gate(bool (*allows_allocation)()) { allocation_gate = allows_allocation; }
// Guarded by a lock because random_suffix reads and decrements the forced use count from any
// thread.
void force_next_suffix(const char* suffix, int times) {
    std::lock_guard<std::mutex> guard(forced_suffix_lock);
    forced_suffix = suffix;
    forced_suffix_uses = times;
}

}  // namespace nimbrel::shim
#endif

namespace nimbrel::platform {

std::string module_directory() {
    Dl_info info{};
    // Asking dladdr about this function's own address finds the module that holds this code,
    // whether executable or shared library.
    if (dladdr(reinterpret_cast<void*>(&module_directory), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::string path = info.dli_fname;
    // An executable is reported by the name it was started with; resolve it.
    char resolved[4096];
    if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
    std::string::size_type cut = path.rfind('/');
    // The cut keeps the final '/', so "/opt/app/lib.so" gives "/opt/app/". A name with no '/'
    // gives empty.
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

int send_once(SOCKET s, const char* bytes, int length) {
#ifdef NIMBREL_TEST_HOOKS
    if (take_failure(failing_sends)) {
        errno = ECONNRESET;
        return SOCKET_ERROR;
    }
#endif
    while (true) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. Only EINTR is
        // retried; a partial count is returned as is.
        const ssize_t n = ::send(s, bytes, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return static_cast<int>(n);
    }
}

SOCKET begin_connect(const sockaddr* address, int length, ConnectBegun& begun) {
    begun = ConnectBegun::failed;
#ifdef NIMBREL_TEST_HOOKS
    if (take_failure(failing_sockets)) {
        errno = EMFILE;
        return INVALID_SOCKET;
    }
#endif
    const SOCKET s = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == INVALID_SOCKET) return s;
#ifdef NIMBREL_TEST_HOOKS
    ++open_sockets;
    ++sockets_made;
#endif
    const int flags = fcntl(s, F_GETFL);
    // When non-blocking mode cannot be set, begun stays failed but the socket is still returned,
    // so the caller owns it and must close it.
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return s;
    if (::connect(s, address, static_cast<socklen_t>(length)) == 0) {
        begun = ConnectBegun::connected;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        // An interrupted connect goes on without us, as one in progress does.
        begun = ConnectBegun::pending;
    }
    return s;
}

int wait_for_connects(const SOCKET* sockets, std::size_t count, unsigned timeout_ms, bool& connected) {
    pollfd waits[kMaxPendingConnects];
    // At most 64 sockets fit the fixed pollfd array; any past that are not waited for.
    if (count > kMaxPendingConnects) count = kMaxPendingConnects;
    for (std::size_t i = 0; i < count; ++i) waits[i] = pollfd{sockets[i], POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int ready;
    do {
        // The remaining time is rounded up, so 1.2 ms left waits 2 ms rather than 1. Each retry
        // after EINTR waits only for what is left of the original deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = left.count() <= 0 ? 0 : ::poll(waits, count, static_cast<int>(left.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    for (std::size_t i = 0; i < count; ++i) {
        // The first socket that became writable is reported. SO_ERROR tells whether its connect
        // succeeded, and on failure that error is put into errno for the error-text calls.
        if (waits[i].revents == 0) continue;
        int error = 0;
        socklen_t size = sizeof error;
        connected = getsockopt(sockets[i], SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        if (!connected) errno = error;
        return static_cast<int>(i);
    }
    return -1;
}

bool finish_connect(SOCKET s) {
    const int flags = fcntl(s, F_GETFL);
    return flags >= 0 && fcntl(s, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::string last_error_text() {
    char buffer[256];
    // The GNU strerror_r: the text may be its own, not the buffer.
    return strerror_r(errno, buffer, sizeof buffer);
}

std::string last_socket_error_text() { return last_error_text(); }

SocketFailure last_socket_failure() {
    switch (errno) {
        case EINTR:
            return SocketFailure::interrupted;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            // A receive that ran out its SO_RCVTIMEO fails with EAGAIN or EWOULDBLOCK, which is
            // why both map to timed_out.
            return SocketFailure::timed_out;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
            return SocketFailure::reset;
        default:
            return SocketFailure::other;
    }
}

std::size_t character_length(const char* text, std::size_t length, PathText path_text) {
    if (length == 0) return 0;
    // For ANSI paths every byte is a character, so a trail-byte check never applies here.
    if (path_text == PathText::ansi) return 1;  // names are bytes
    const std::size_t sequence = utf8_sequence_length(text, length);
    // A malformed UTF-8 byte counts as one character, so a caller's loop still moves forward on
    // bad input.
    return sequence == 0 ? 1 : sequence;
}

bool path_readable(const char* path, PathText text) {
    if (text == PathText::ansi) return true;
    // Walks the path one sequence at a time; any malformed sequence, such as a stray 0x80 byte,
    // makes the whole path unreadable.
    for (std::size_t left = std::strlen(path); left > 0;) {
        const std::size_t sequence = utf8_sequence_length(path, left);
        if (sequence == 0) return false;
        path += sequence;
        left -= sequence;
    }
    return true;
}

bool set_receive_timeout(SOCKET s, unsigned milliseconds) {
    timeval value{};
    value.tv_sec = milliseconds / 1000;
    // Milliseconds split into seconds and microseconds: 2500 gives 2 s and 500000 µs.
    value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

namespace {

// A sync that the tests' build may make fail.
bool synced(int result, bool folder) {
#ifdef NIMBREL_TEST_HOOKS
    if (take_failure(folder ? failing_folder_syncs : failing_syncs)) {
        errno = EIO;
        return false;
    }
#else
    (void)folder;
#endif
    return result == 0;
}

}  // namespace

NewFile create_new_file(const char* path, PathText, FileHandle& file) {
    // O_EXCL fails on any existing name, a symbolic link included.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? NewFile::exists : NewFile::failed;
    file = fd;
    return NewFile::created;
}

bool write_file(FileHandle file, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(file, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write is taken as failure so the loop cannot spin without progress.
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The seek after truncating matters: without it the next write would land at the old position and
// leave a gap of zeros before it.
bool empty_file(FileHandle file) { return ::ftruncate(file, 0) == 0 && ::lseek(file, 0, SEEK_SET) == 0; }

void start_writeback(FileHandle file, std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

// fdatasync is retried after EINTR, so only a real failure reaches the caller.
bool sync_file(FileHandle file) {
    int result;
    do {
        result = ::fdatasync(file);
    } while (result != 0 && errno == EINTR);
    return synced(result, false);
}

bool close_file(FileHandle file) { return ::close(file) == 0; }

Replaced replace_file(const char* from, const char* to, PathText) {
    // The rename is in the folder's own data: only its sync makes it last.
    // The folder's name is made first: nothing that can throw comes after the rename.
    const std::string path = to;
    const std::string::size_type slash = path.rfind('/');
    // Examples: "a.bin" gives ".", "/a.bin" gives "/", "/x/a.bin" gives "/x". Building the string
    // before the rename keeps an allocation failure from interrupting a rename that has already
    // happened.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (std::rename(from, to) != 0) return Replaced::not_moved;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // After a successful rename every failure is not_synced, never not_moved, because to is
    // already the moved file.
    if (fd < 0) return Replaced::not_synced;
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    ::close(fd);
    return synced(result, true) ? Replaced::durably : Replaced::not_synced;
}

bool remove_file(const char* path, PathText) { return ::unlink(path) == 0; }

std::string random_suffix() {
#ifdef NIMBREL_TEST_HOOKS
    {
        std::lock_guard<std::mutex> guard(forced_suffix_lock);
        if (forced_suffix_uses > 0) {
            --forced_suffix_uses;
            return forced_suffix;
        }
    }
#endif
    // Eight random bytes give the sixteen hexadecimal digits callers expect: a byte 0xa7 becomes
    // "a7".
    unsigned char bytes[8] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // No random source: the time still differs between attempts, and
            // the exclusive create catches a name already taken.
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The fallback mixes the monotonic clock's nanoseconds with the process id in the high
            // half, so that attempts and processes are likely to differ.
            const unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                                           (static_cast<unsigned long long>(getpid()) << 32);
            std::memcpy(bytes, &mix, sizeof bytes);
            break;
        }
    }
    static const char kHexDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 15];
    }
    return text;
}

FileRead read_regular_file(const char* path, std::string& content) {
    // Non-blocking, so that a FIFO or device of that name cannot hold the load.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A missing file or folder on the path counts as missing; any other open failure counts as
    // unreadable.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? FileRead::missing : FileRead::unreadable;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return FileRead::not_regular;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // A read that fails midway returns unreadable, with content keeping whatever was appended
    // before the failure.
    return n < 0 ? FileRead::unreadable : FileRead::read;
}

bool environment_variable(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    if (text == nullptr) return false;
    value = text;
    return true;
}

// On POSIX the system proxy always comes from environment variables, so there are no user settings
// and no configuration scripts.
SystemProxySource system_proxy_source() { return SystemProxySource::environment; }

bool read_user_proxy_settings(UserProxySettings&) { return false; }

ScriptAnswer proxy_for_url(const std::string&, const UserProxySettings&, std::string&) {
    // Configuration scripts are not run on this platform, so every query reports failed.
    return ScriptAnswer::failed;
}

}  // namespace nimbrel::platform
