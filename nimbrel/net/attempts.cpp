/*
 * Resolves a host and races TCP connects to its addresses. resolve_every_address keeps up to
 * kMaxPendingConnects IPv4 and IPv6 addresses and alternates their families. connect_attempts
 * starts them one by one, each kAttemptDelayMs after the last, or at once after a failure, and
 * waits on all pending ones together. The first to connect wins, and PendingAttempts closes the
 * rest when it goes out of scope. The whole race is bounded by one stall window.
 * resolve_pinned_address instead demands that the host's last IPv4 address read as an expected
 * text.
 */
#include "net/attempts.h"

#include <chrono>
#include <cstring>

#include "failure.h"
#include "net/socket_stream.h"
#include "net/stall_watch.h"

namespace nimbrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kAddressTextSize = 16;

// The resolver is asked with no service, so its port is 0: the port is written here, into the
// field that matches the family.
PeerAddress peer_address(const addrinfo& entry, unsigned port) {
    PeerAddress peer;
    std::memcpy(&peer.address, entry.ai_addr, entry.ai_addrlen);
    peer.length = static_cast<int>(entry.ai_addrlen);
    const unsigned short network_port = htons(static_cast<unsigned short>(port));
    if (entry.ai_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&peer.address)->sin6_port = network_port;
    } else {
        reinterpret_cast<sockaddr_in*>(&peer.address)->sin_port = network_port;
    }
    return peer;
}

// A resolver's list, freed however its reading ends.
struct AddressList {
    addrinfo* first = nullptr;
    ~AddressList() {
        if (first != nullptr) freeaddrinfo(first);
    }
};

// Rounds up so a wait never ends before the moment: 1.2 ms left gives 2, a moment already past
// gives 0.
unsigned milliseconds_until(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    return static_cast<unsigned>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

// The attempts still waiting for their connect's end.
class PendingAttempts {
public:
    ~PendingAttempts() {
        for (std::size_t i = 0; i < count_; ++i) closesocket(sockets_[i]);
    }
    bool empty() const { return count_ == 0; }
    void add(SOCKET s) { sockets_[count_++] = s; }
    // The attempt at index, no longer pending: the caller owns it.
    SOCKET take(int index) {
        const SOCKET s = sockets_[index];
        sockets_[index] = sockets_[--count_];
        return s;
    }
    // The index of an attempt that ended, with connected telling how, or a negative value when
    // none ended in time.
    int wait(unsigned milliseconds, bool& connected) const {
        return platform::wait_for_connects(sockets_, count_, milliseconds, connected);
    }

private:
    SOCKET sockets_[platform::kMaxPendingConnects];
    std::size_t count_ = 0;
};

}  // namespace

// The first address's family leads, and each family keeps the resolver's order: [A4, B4, C6] gives
// [A4, C6, B4]. resolved must not be empty.
std::vector<PeerAddress> interleave_families(const std::vector<PeerAddress>& resolved) {
    std::vector<PeerAddress> first;
    std::vector<PeerAddress> second;
    for (const PeerAddress& peer : resolved) {
        (peer.family() == resolved.front().family() ? first : second).push_back(peer);
    }
    std::vector<PeerAddress> ordered;
    for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
        if (i < first.size()) ordered.push_back(first[i]);
        if (i < second.size()) ordered.push_back(second[i]);
    }
    return ordered;
}

// Entries of other families, with no address, with an address too large to copy, or past the cap
// are skipped. connected here only means addresses were found.
ConnectOutcome resolve_every_address(const std::string& host, unsigned port, std::vector<PeerAddress>& addresses) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AddressList list;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list.first) != 0) return ConnectOutcome::resolve_failed;
    std::vector<PeerAddress> resolved;
    for (const addrinfo* entry = list.first; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addr == nullptr ||
            entry->ai_addrlen > sizeof(sockaddr_storage) || resolved.size() == platform::kMaxPendingConnects) {
            continue;
        }
        resolved.push_back(peer_address(*entry, port));
    }
    if (resolved.empty()) return ConnectOutcome::resolve_failed;
    addresses = interleave_families(resolved);
    return ConnectOutcome::connected;
}

// The last IPv4 entry is the one checked and used. The text stays empty when there is none.
ConnectOutcome resolve_pinned_address(const std::string& host, const std::string& expected, unsigned port,
                                      PeerAddress& address) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    AddressList list;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list.first) != 0) return ConnectOutcome::resolve_failed;
    char text[kAddressTextSize];
    std::memset(text, 0, sizeof text);
    const addrinfo* last = nullptr;
    for (const addrinfo* entry = list.first; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof text);
        last = entry;
    }
    if (last != nullptr && expected == text) address = peer_address(*last, port);
    if (last == nullptr || expected != text) {
        // Records the address actually found, or that none was.
        failure::detail(last == nullptr ? "no IPv4 address" : std::string(text));
        return ConnectOutcome::address_unexpected;
    }
    return ConnectOutcome::connected;
}

std::unique_ptr<Stream> connect_attempts(const std::vector<PeerAddress>& addresses, ConnectOutcome& outcome) {
    // One deadline for every attempt together.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(stall_window_ms());
    PendingAttempts pending;
    bool made_a_socket = false;
    std::size_t next = 0;
    // Now, so the first attempt starts at once.
    Clock::time_point next_start = Clock::now();  // when the next attempt starts, if none has connected
    SOCKET winner = INVALID_SOCKET;
    while (winner == INVALID_SOCKET) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        if (next < addresses.size() && now >= next_start) {
            const PeerAddress& peer = addresses[next++];
            platform::ConnectBegun begun = platform::ConnectBegun::failed;
            const SOCKET s = platform::begin_connect(reinterpret_cast<const sockaddr*>(&peer.address), peer.length, begun);
            // No socket could be made: made_a_socket stays false, so if no socket is ever made the
            // outcome is socket_failed.
            if (s == INVALID_SOCKET) continue;  // the next address at once
            made_a_socket = true;
            if (begun == platform::ConnectBegun::connected) {
                winner = s;
            } else if (begun == platform::ConnectBegun::failed) {
                closesocket(s);  // refused at once: the next address at once
            } else {
                pending.add(s);
                next_start = now + std::chrono::milliseconds(kAttemptDelayMs);
            }
            continue;
        }
        // Nothing pending: either no address is left to try, or the next one starts on the next
        // pass.
        if (pending.empty()) {
            if (next == addresses.size()) break;
            continue;
        }
        // Wakes for whichever comes first, the deadline or the next attempt's start.
        Clock::time_point until = deadline;
        if (next < addresses.size() && next_start < until) until = next_start;
        bool connected = false;
        const int ended = pending.wait(milliseconds_until(until, now), connected);
        // Nothing ended in time: the loop checks the deadline and the next start again.
        if (ended < 0) continue;
        const SOCKET s = pending.take(ended);
        if (connected) {
            winner = s;
        } else {
            closesocket(s);
            next_start = Clock::now();  // a refusal moves on at once
        }
    }
    // Fails when the race ended with no winner, or when finishing the winner's connect fails.
    if (winner == INVALID_SOCKET || !platform::finish_connect(winner)) {
        if (winner != INVALID_SOCKET) closesocket(winner);
        outcome = made_a_socket ? ConnectOutcome::connect_failed : ConnectOutcome::socket_failed;
        return nullptr;
    }
    std::unique_ptr<Stream> stream;
    // If the stream cannot be made, the winner is closed before the exception leaves. The pending
    // sockets are closed by their destructor.
    try {
        stream.reset(new SocketStream(winner));
    } catch (...) {
        closesocket(winner);
        throw;
    }
    outcome = ConnectOutcome::connected;
    return stream;
}

std::unique_ptr<Stream> connect_to_host(const std::string& host, unsigned port, ConnectOutcome& outcome) {
    std::vector<PeerAddress> addresses;
    outcome = resolve_every_address(host, port, addresses);
    if (outcome != ConnectOutcome::connected) return nullptr;
    return connect_attempts(addresses, outcome);
}

}  // namespace nimbrel
