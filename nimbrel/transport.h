// The connection a download speaks over: the plain socket, or TLS over it.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace nimbrel {

// A receive that a signal interrupted before anything arrived: ask again
// (within the stall rule, which sets the next receive's time-out).
constexpr int kReceiveInterrupted = -2;

class Transport {
public:
    virtual ~Transport() = default;
    // One send of length bytes, resumed when a signal interrupts it; SOCKET_ERROR on failure.
    virtual int send(const char* bytes, int length) = 0;
    // Up to size bytes: more than 0 received, 0 for an orderly close,
    // kReceiveInterrupted for a signal, SOCKET_ERROR for a failure.
    virtual int recv(char* into, int size) = 0;
};

class PlainTransport : public Transport {
public:
    explicit PlainTransport(SOCKET s) : socket_(s) {}
    int send(const char* bytes, int length) override { return platform::send_once(socket_, bytes, length); }
    int recv(char* into, int size) override {
        const int n = ::recv(socket_, into, size, 0);
        return n < 0 && platform::last_call_interrupted() ? kReceiveInterrupted : n;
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
