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

// Takes one from a failure budget; true when this call is to fail.
bool take_failure(std::atomic<int>& budget) {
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

constexpr int kStartupNotReady = 10091;  // the platform's "network subsystem unavailable"
#endif

}  // namespace

int WSAStartup(WORD requested, WSADATA* data) {
#ifdef NIMBREL_TEST_HOOKS
    if (take_failure(failing_startups)) return kStartupNotReady;
    ++startups;
#endif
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

int WSAGetLastError() { return errno; }

int closesocket(SOCKET s) {
    int result = ::close(s);
#ifdef NIMBREL_TEST_HOOKS
    if (result == 0) --open_sockets;
#endif
    return result;
}

void* CoTaskMemAlloc(std::size_t size) {
#ifdef NIMBREL_TEST_HOOKS
    bool (*gate)() = allocation_gate.load();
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
void set_allocation_gate(bool (*allows_allocation)()) { allocation_gate = allows_allocation; }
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
    if (dladdr(reinterpret_cast<void*>(&module_directory), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::string path = info.dli_fname;
    // An executable is reported by the name it was started with; resolve it.
    char resolved[4096];
    if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
    std::string::size_type cut = path.rfind('/');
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
    if (count > kMaxPendingConnects) count = kMaxPendingConnects;
    for (std::size_t i = 0; i < count; ++i) waits[i] = pollfd{sockets[i], POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int ready;
    do {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = left.count() <= 0 ? 0 : ::poll(waits, count, static_cast<int>(left.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    for (std::size_t i = 0; i < count; ++i) {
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

SocketFailure last_socket_failure() {
    switch (errno) {
        case EINTR:
            return SocketFailure::interrupted;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return SocketFailure::timed_out;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
            return SocketFailure::reset;
        default:
            return SocketFailure::other;
    }
}

std::size_t character_length(const char*, std::size_t length) { return length == 0 ? 0 : 1; }

bool set_receive_timeout(SOCKET s, unsigned milliseconds) {
    timeval value{};
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

bool replace_file(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool empty_file(std::FILE* file) {
    return std::fflush(file) == 0 && ::ftruncate(fileno(file), 0) == 0 && std::fseek(file, 0, SEEK_SET) == 0;
}

NewFile create_new_file(const char* path, std::FILE*& file) {
    // O_EXCL fails on any existing name, a symbolic link included.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? NewFile::exists : NewFile::failed;
    file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(path);
        return NewFile::failed;
    }
    return NewFile::created;
}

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
    return n < 0 ? FileRead::unreadable : FileRead::read;
}

bool environment_variable(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    if (text == nullptr) return false;
    value = text;
    return true;
}

SystemProxySource system_proxy_source() { return SystemProxySource::environment; }

bool read_user_proxy_settings(UserProxySettings&) { return false; }

ScriptAnswer proxy_for_url(const std::string&, const UserProxySettings&, std::string&) {
    return ScriptAnswer::failed;
}

}  // namespace nimbrel::platform
