// A loopback peer that plays a script: it reads each request up to its blank
// line, then sends chosen bytes in chosen segments with pauses, and closes,
// stalls, resets or closes after a silence. One fixture for every network
// test. Each connection is answered on a thread of its own, as soon as it is
// accepted, so a second connection is served (and counted) while the first
// one is still open: a test that expects no second connection sees one that
// comes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peer {

struct Segment {
    std::string bytes;
    int pause_ms = 0;  // waited before these bytes are sent
};

enum class Ending {
    close,           // orderly close after the last segment
    stall,           // keep the connection open, silent, until the peer is stopped; what
                     // the client sends meanwhile is added to its request
    reset,           // abortive close (RST)
    silence_close,   // silent for silence_ms, then an orderly close
};

struct Script {
    std::vector<Segment> segments;
    Ending ending = Ending::close;
    bool speaks_first = false;  // send at once, without reading a request first
    int silence_ms = 0;         // with Ending::silence_close
    // Answers to further requests on the same connection, each sent once its
    // request is in (a keep-alive exchange); the requests are kept one after
    // the other with the first. The ending follows the last.
    std::vector<std::vector<Segment>> then = {};
};

Script reply(const std::string& bytes);  // one segment, then close
Script http_reply(const std::string& body, const std::string& status = "200 OK");

class ScriptedPeer {
public:
    // Listens on address:port (an IPv6 address such as "::1" for IPv6 alone)
    // and answers every connection with script.
    ScriptedPeer(const std::string& address, Script script, unsigned port = 80);
    // Answers its n-th connection with the n-th script, and every later one with the last.
    ScriptedPeer(const std::string& address, std::vector<Script> scripts, unsigned port = 80);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool listening() const { return listener_ != kNoSocket; }
    // Connections accepted so far, counted when accepted.
    int connections() const { return connections_.load(); }
    // Connections are taken on the peer's own thread; waits up to 5 s for n.
    bool wait_for_connections(int n) const;
    std::string request(std::size_t index = 0) const;  // bytes received on that connection, in accept order
    // Stops accepting, ends every script early (pauses, stalls and silences
    // end at once) and waits for every connection's thread.
    void stop();

private:
    using Handle = long long;
    static constexpr Handle kNoSocket = -1;

    void serve();
    void answer(Handle connection, std::size_t index);
    // Pauses end early when the peer is stopped.
    void wait_unless_stopped(int ms) const;

    std::vector<Script> scripts_;
    Handle listener_ = kNoSocket;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> serving_{false};  // serve has started
    std::atomic<int> connections_{0};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::vector<std::thread> answering_;  // one a connection, guarded by lock_
    std::thread thread_;
};

// A listener whose accept queue is full and never taken from: the kernel
// drops every further connection request to it, as a host behind a firewall
// that drops packets does, so a connect to it waits until it gives up.
// Linux only (its listen backlog rules).
class DroppingListener {
public:
    DroppingListener(const std::string& address, unsigned port);
    ~DroppingListener();
    DroppingListener(const DroppingListener&) = delete;
    DroppingListener& operator=(const DroppingListener&) = delete;
    bool ready() const { return ready_; }

private:
    long long listener_ = -1;
    long long queued_ = -1;  // the connection that fills the queue
    bool ready_ = false;
};

// Starts the platform's socket library for the peer where one is needed.
void start_sockets();

}  // namespace peer
