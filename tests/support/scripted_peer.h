// A loopback peer that plays a script: it reads each request up to its blank
// line, then sends chosen bytes in chosen segments with pauses, and closes,
// stalls or resets. One fixture for every network test.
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
    close,  // orderly close after the last segment
    stall,  // keep the connection open, silent, until the peer is stopped
    reset,  // abortive close (RST)
};

struct Script {
    std::vector<Segment> segments;
    Ending ending = Ending::close;
    bool speaks_first = false;  // send at once, without reading a request first
};

Script reply(const std::string& bytes);  // one segment, then close
Script http_reply(const std::string& body, const std::string& status = "200 OK");

class ScriptedPeer {
public:
    // Listens on address:port and answers every connection with script.
    ScriptedPeer(const std::string& address, Script script, unsigned port = 80);
    // Answers its n-th connection with the n-th script, and every later one with the last.
    ScriptedPeer(const std::string& address, std::vector<Script> scripts, unsigned port = 80);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool listening() const { return listener_ != kNoSocket; }
    int connections() const { return connections_.load(); }
    // Connections are taken on the peer's own thread; waits up to 5 s for n.
    bool wait_for_connections(int n) const;
    std::string request(std::size_t index = 0) const;  // bytes received on that connection
    void stop();

private:
    using Handle = long long;
    static constexpr Handle kNoSocket = -1;

    void serve();
    void answer(Handle connection);

    std::vector<Script> scripts_;
    Handle listener_ = kNoSocket;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Starts the platform's socket library for the peer where one is needed.
void start_sockets();

}  // namespace peer
