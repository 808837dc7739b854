// The connection a download speaks over: the plain socket, or TLS over it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "receive_status.h"

namespace nimbrel {

// A receive's end as the socket reported it, for a call that gave SOCKET_ERROR.
inline Received receive_failure() {
    switch (platform::last_socket_failure()) {
        case platform::SocketFailure::interrupted:
            return Received{ReceiveStatus::interrupted, 0};
        case platform::SocketFailure::timed_out:
            return Received{ReceiveStatus::timed_out, 0};
        case platform::SocketFailure::reset:
            return Received{ReceiveStatus::reset, 0};
        case platform::SocketFailure::other:
            break;
    }
    return Received{ReceiveStatus::failed, 0};
}

// One recv call's result as a Received.
inline Received received_from(int n) {
    if (n > 0) return Received{ReceiveStatus::data, static_cast<std::size_t>(n)};
    if (n == 0) return Received{ReceiveStatus::closed, 0};
    return receive_failure();
}

class Transport {
public:
    virtual ~Transport() = default;
    // One send of length bytes, resumed when a signal interrupts it; SOCKET_ERROR on failure.
    virtual int send(const char* bytes, int length) = 0;
    // Up to size bytes, and how the receive ended.
    virtual Received recv(char* into, std::size_t size) = 0;
};

class PlainTransport : public Transport {
public:
    explicit PlainTransport(SOCKET s) : socket_(s) {}
    int send(const char* bytes, int length) override { return platform::send_once(socket_, bytes, length); }
    Received recv(char* into, std::size_t size) override {
        return received_from(::recv(socket_, into, static_cast<int>(size), 0));
    }

private:
    SOCKET socket_;
};

enum class TlsStart {
    started,
    certificate_invalid,  // the chain does not verify against the trust store, or names another host
    failed,               // no TLS library, no TLS 1.2 or newer, or the handshake failed
};

class StallWatch;

// A TLS 1.2-or-newer client session over the connected socket s, with the
// server's certificate checked against the system's trust store and host.
// A host that is an IPv4 address is sent as no server name and checked
// against the certificate's IP addresses. The handshake's receives count
// for watch, so a server that trickles it is given up as a stalled
// transfer is. Null, with outcome saying why, when it cannot be had; never
// clear text.
std::unique_ptr<Transport> start_tls(SOCKET s, const std::string& host, StallWatch& watch, TlsStart& outcome);

// The host is a dotted IPv4 address, which TLS names by no server name.
bool is_ipv4_literal(const std::string& host);

}  // namespace nimbrel
