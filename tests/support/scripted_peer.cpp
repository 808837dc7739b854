/*
 * A scripted server for tests that listens on a local address and accepts connections on its own
 * thread. Each connection gets a thread that follows a Script: it optionally reads a request,
 * sends timed segments, may repeat both for further rounds, then stalls, waits and closes, or
 * resets. What each connection sent is kept by connection order in requests_, guarded by lock_.
 * stopping_ ends every loop within a short poll, and stop joins the acceptor before the answerers.
 * DroppingListener is a listener whose backlog is already full.
 */
#include "scripted_peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using NativeSocket = SOCKET;
static void close_native(NativeSocket s) { closesocket(s); }
constexpr int kSendFlags = 0;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using NativeSocket = int;
static void close_native(NativeSocket s) { ::close(s); }
// A client that has gone away is an ordinary send failure, not a signal.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

namespace peer {

namespace {

// Handles are stored as integers in the members and turned back into the platform's socket type
// here.
NativeSocket native(long long handle) { return static_cast<NativeSocket>(handle); }

// Waits up to ms for s to become readable.
bool readable(NativeSocket s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait{};
    // select takes seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A timeout or an
    // error gives false.
    wait.tv_sec = ms / 1000;
    wait.tv_usec = (ms % 1000) * 1000;
    return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &wait) > 0;
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A listening socket's address: IPv6 where the text has a colon ("::1"), else IPv4.
struct LocalAddress {
    sockaddr_storage storage{};
    int length = 0;
    int family = AF_INET;
};

LocalAddress local_address(const std::string& address, unsigned port) {
    LocalAddress local;
    if (address.find(':') != std::string::npos) {
        sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&local.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<unsigned short>(port));
        inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        local.length = sizeof *v6;
        local.family = AF_INET6;
    } else {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&local.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<unsigned short>(port));
        inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
        local.length = sizeof *v4;
    }
    return local;
}

// A stream socket for local's family; an IPv6 one takes IPv6 alone.
NativeSocket stream_socket(const LocalAddress& local) {
    NativeSocket s = socket(local.family, SOCK_STREAM, 0);
    int yes = 1;
    // SO_REUSEADDR lets a test bind the same port again while earlier connections are still in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (local.family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&yes), sizeof yes);
    return s;
}

}  // namespace

void start_sockets() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
}

// The whole answer goes in one segment with no pause. The other Script fields keep their defaults.
Script reply(const std::string& bytes) {
    Script script;
    script.segments.push_back(Segment{bytes, 0});
    return script;
}

// http_reply("hi", "200 OK") gives "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length:
// 2\r\n\r\nhi".
Script http_reply(const std::string& body, const std::string& status) {
    return reply("HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
}

ScriptedPeer::ScriptedPeer(const std::string& address, Script script, unsigned port)
    : ScriptedPeer(address, std::vector<Script>{std::move(script)}, port) {}

// scripts must not be empty, since answer indexes the last one. If bind or listen fails, no thread
// starts and the listener keeps its initial value.
ScriptedPeer::ScriptedPeer(const std::string& address, std::vector<Script> scripts, unsigned port)
    : scripts_(std::move(scripts)) {
    start_sockets();
    const LocalAddress local = local_address(address, port);
    NativeSocket s = stream_socket(local);
    if (bind(s, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0 || listen(s, 8) != 0) {
        close_native(s);
        return;
    }
    listener_ = static_cast<Handle>(s);
    thread_ = std::thread([this] { serve(); });
    // Tests fork right after this: the new thread must be past its start (where the sanitizers'
    // runtime holds locks a forked child would wait on forever) and only polling by then.
    while (!serving_.load()) std::this_thread::yield();
}

ScriptedPeer::~ScriptedPeer() { stop(); }

// The acceptor is joined first so answering_ no longer grows, then every answerer, then the
// listener is closed. A second call finds nothing left to join or close.
void ScriptedPeer::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    // No thread is added once serve has ended.
    for (std::thread& answering : answering_) answering.join();
    answering_.clear();
    if (listener_ != kNoSocket) close_native(native(listener_));
    listener_ = kNoSocket;
}

// Polls every 10 ms for about 5 s. A connection counts once it is accepted, before any request is
// read.
bool ScriptedPeer::wait_for_connections(int n) const {
    for (int waited = 0; waited < 5000 && connections_.load() < n; waited += 10) pause(10);
    return connections_.load() >= n;
}

// index is the connection's order of arrival. An unknown index gives an empty string.
std::string ScriptedPeer::request(std::size_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    return index < requests_.size() ? requests_[index] : std::string();
}

void ScriptedPeer::serve() {
    // Set first, so that the constructor's wait ends once this thread is running.
    serving_ = true;
    while (!stopping_) {
        // The 20 ms poll lets stopping_ be seen promptly.
        if (!readable(native(listener_), 20)) continue;
        NativeSocket connection = accept(native(listener_), nullptr, nullptr);
        if (connection == static_cast<NativeSocket>(-1)) continue;
        // lock_ is held while requests_ grows, so answer threads never append to a slot while the
        // vector reallocates. The slot exists before its thread starts.
        std::lock_guard<std::mutex> guard(lock_);
        const std::size_t index = requests_.size();
        requests_.emplace_back();
        ++connections_;
        const Handle handle = static_cast<Handle>(connection);
        answering_.emplace_back([this, handle, index] { answer(handle, index); });
    }
}

void ScriptedPeer::wait_unless_stopped(int ms) const {
    // Sleeps in 10 ms steps with a shorter last step: 25 ms gives 10, 10 and 5. A zero or negative
    // ms does not wait.
    for (int waited = 0; waited < ms && !stopping_; waited += 10) pause(std::min(10, ms - waited));
}

void ScriptedPeer::answer(Handle handle, std::size_t index) {
    NativeSocket connection = native(handle);
    // Connections past the last script reuse it: with 3 scripts the fifth connection gets
    // scripts_[2].
    const Script& script = scripts_[std::min(index, scripts_.size() - 1)];
    // Read a request up to its blank line (and a little longer, for any body).
    auto read_request = [&] {
        std::string received;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Reads until the blank line, a 5 s deadline, stop, or the client closing. The loop after
        // it then takes whatever keeps arriving with gaps under 10 ms, such as a body. Later
        // rounds append to the same slot.
        while (received.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
               !stopping_) {
            if (!readable(connection, 20)) continue;
            char buffer[4096];
            int n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        while (readable(connection, 10)) {
            char buffer[4096];
            int n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        std::lock_guard<std::mutex> guard(lock_);
        requests_[index] += received;
    };
    bool sending = true;
    auto send_segments = [&](const std::vector<Segment>& segments) {
        for (const Segment& segment : segments) {
            // Each segment waits its pause_ms before sending. Partial sends continue from where
            // they stopped.
            wait_unless_stopped(segment.pause_ms);
            if (stopping_) break;
            std::size_t sent = 0;
            while (sent < segment.bytes.size()) {
                int n = send(connection, segment.bytes.data() + sent, static_cast<int>(segment.bytes.size() - sent),
                             kSendFlags);
                if (n <= 0) {
                    sending = false;  // the client has gone: the rest of the script is moot
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            if (!sending) break;
        }
    };
    // speaks_first sends the first segments without waiting for a request.
    if (!script.speaks_first) read_request();
    send_segments(script.segments);
    // Each further round reads another request on the same connection before answering it. A
    // failed send ends all rounds.
    for (const std::vector<Segment>& answer : script.then) {
        if (!sending || stopping_) break;
        read_request();
        send_segments(answer);
    }
    if (script.ending == Ending::stall) {
        // Silent, but what the client still sends is kept with its request.
        bool reading = true;
        // Keeps the connection open and silent until stop, recording what the client sends. After
        // the client closes, the loop only sleeps.
        while (!stopping_) {
            if (!reading || !readable(connection, 10)) {
                if (!reading) pause(10);
                continue;
            }
            char buffer[4096];
            const int n = recv(connection, buffer, sizeof buffer, 0);
            reading = n > 0;
            if (reading) {
                std::lock_guard<std::mutex> guard(lock_);
                requests_[index].append(buffer, static_cast<std::size_t>(n));
            }
        }
    } else if (script.ending == Ending::silence_close) {
        wait_unless_stopped(script.silence_ms);
    } else if (script.ending == Ending::reset) {
        // A linger of zero makes the close below reset the connection instead of ending it
        // normally.
        linger abortive{};
        abortive.l_onoff = 1;
        abortive.l_linger = 0;
        setsockopt(connection, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
    }
    close_native(connection);
}

DroppingListener::DroppingListener(const std::string& address, unsigned port) {
    start_sockets();
    const LocalAddress local = local_address(address, port);
    NativeSocket s = stream_socket(local);
    // The listener is stored before bind, so the destructor closes it even when bind or listen
    // fails.
    listener_ = static_cast<long long>(s);
    // A backlog of 0 holds one connection; the one made here fills it.
    if (bind(s, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0 || listen(s, 0) != 0) return;
    NativeSocket filler = socket(local.family, SOCK_STREAM, 0);
    queued_ = static_cast<long long>(filler);
    // ready_ is set only when the filler's connect succeeds. The filler is never accepted and
    // stays queued until destruction.
    ready_ = connect(filler, reinterpret_cast<const sockaddr*>(&local.storage), local.length) == 0;
}

DroppingListener::~DroppingListener() {
    if (queued_ != -1) close_native(native(queued_));
    if (listener_ != -1) close_native(native(listener_));
}

}  // namespace peer
