// One call's connection to one peer: the socket library's start-up, the
// peer's address, the socket and the transport over it (plain, or TLS). Both
// channels connect through it; where they differ, the plan says so.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "proxy.h"
#include "response_reader.h"
#include "stall_watch.h"
#include "transport.h"

namespace nimbrel {

struct ConnectionPlan {
    WORD sockets_version;  // asked for at start-up
    // Which of the resolved IPv4 addresses is connected to. The service
    // channel takes the last one of the resolver's list, and only when it
    // reads as expected_address; downloads take the first.
    enum class Pick { first, last } pick;
    std::string expected_address;  // with Pick::last
    unsigned port;
    bool tls = false;      // a TLS session over the socket, checked against tls_host
    std::string tls_host;
    // Through an HTTP proxy: the connection goes to the proxy, and a TLS
    // session runs in a tunnel to tls_host:port that CONNECT asks it for.
    // The host itself is not resolved for the connection (Pick::last still
    // resolves and checks it). The proxy's own failures are connect_failed:
    // nothing then goes to the host directly.
    std::optional<ProxyAddress> proxy;
};

enum class ConnectOutcome {
    connected,
    startup_failed,
    resolve_failed,
    address_unexpected,  // the last resolved address is not the expected one
    socket_failed,
    connect_failed,
    certificate_invalid,
    tls_failed,
};

// Released in the order transport, socket, socket library.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Starts the socket library, resolves host, connects and, when the plan
    // asks for it, starts TLS. Nothing is sent over the connection.
    ConnectOutcome open(const char* host, const ConnectionPlan& plan);

    SOCKET socket() const { return socket_; }
    Transport& transport() { return *transport_; }

    // One receive under the stall rule, which counts from the connect on,
    // through a TLS handshake: data, closed, reset, stalled or failed. A
    // receive that a signal interrupted, or whose time-out ran out before
    // the stall deadline, is asked again.
    Received receive(char* into, std::size_t size);

    // Sends all of bytes, in as many sends as it takes; false when one fails
    // (WSAGetLastError says why).
    bool send_all(const char* bytes, std::size_t length);

    // A response's header, a byte per receive, so that nothing after it is
    // read; false when it did not end whole.
    bool receive_head(ResponseReader& reader);

    enum class Asked { answered, send_failed, no_head };
    // Sends request and reads its answer's head into reader, made anew for
    // each answer. Where the connection goes through a proxy that forwards
    // the request (no TLS), a 407 is answered as the proxy asks (ProxySignIn)
    // and the request sent again, on this connection where the proxy keeps
    // it and on a new one to it where it does not; the last answer stands.
    Asked ask(const std::string& request, std::unique_ptr<ResponseReader>& reader);

private:
    bool connect_to_peer();
    bool reconnect();
    bool open_tunnel(const std::string& authority);
    // ask's exchange; a 407 is answered where to_proxy (the request is the
    // proxy's own, or one it forwards).
    Asked ask_signing_in(const std::string& request, std::unique_ptr<ResponseReader>& reader, bool to_proxy);
    // Reads the rest of a message whose head is in reader, so that the
    // connection can carry the next one; false where it cannot.
    bool drain_body(ResponseReader& reader);
    // After a 407 whose head is in reader: the connection ready for the next
    // request, the same one where the proxy keeps it.
    bool ready_for_next(ResponseReader& reader);

    bool started_ = false;
    sockaddr_in peer_{};
    std::optional<ProxyAddress> proxy_;  // the proxy, where the connection goes through one
    bool forwarding_ = false;            // through a proxy without a tunnel
    SOCKET socket_ = INVALID_SOCKET;
    std::unique_ptr<StallWatch> watch_;
    std::unique_ptr<Transport> transport_;
};

}  // namespace nimbrel
