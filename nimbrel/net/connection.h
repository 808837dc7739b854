// One call's connection to one peer, stacked from the layers its case needs
// (docs/DESIGN.md draws each stack): the attempts over the addresses of the
// host or the proxy, a tunnel through the proxy, TLS. It owns the socket
// library's start-up for as long as it lives, and what a head's receive
// brought past the head. Both channels connect through it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/attempts.h"
#include "net/connect_outcome.h"
#include "net/message_stream.h"
#include "net/proxy_tunnel.h"
#include "platform/platform.h"
#include "proxy_address.h"
#include "response_reader.h"

namespace nimbrel {

struct ConnectionPlan {
    WORD sockets_version;  // asked for at start-up
    // The peer: resolved and connected to without a proxy; the tunnel's
    // target and TLS's peer through one. An IPv6 address without brackets.
    std::string host;
    unsigned port = 0;
    // The queries' rule: host's last resolved IPv4 address, only when it
    // reads as expected_address, checked also when a proxy is used.
    bool pinned = false;
    std::string expected_address;
    bool tls = false;  // a TLS session to host, in a tunnel through a proxy where there is one
    // Through an HTTP proxy: the connection goes to the proxy, never to the
    // host, and its failures are proxy_failed.
    std::optional<ProxyAddress> proxy;
};

// Released in the order TLS, tunnel, socket, socket library.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Starts the socket library and stacks the plan's layers: nothing is
    // sent over the connection yet.
    ConnectOutcome open(const ConnectionPlan& plan);

    Received receive(char* into, std::size_t size) { return stream_.receive(into, size); }
    bool send_all(const char* bytes, std::size_t length) { return stream_.send_all(bytes, length); }
    bool receive_head(ResponseReader& reader) { return stream_.receive_head(reader); }

    // Sends request and reads its answer's head into reader. Where a proxy
    // forwards the request (no TLS), a 407 is answered as it asks
    // (ask_signing_in) on this connection or a new one to the proxy.
    Asked ask(const std::string& request, std::unique_ptr<ResponseReader>& reader);

private:
    // The layer at the bottom: a socket to the proxy where there is one, else to the host.
    std::unique_ptr<Stream> connect_below(ConnectOutcome& outcome) const;
    // connect_below, for a proxy that closed after a 407.
    Reconnect reconnect_below() const;

    bool started_ = false;
    ConnectionPlan plan_{};
    std::optional<PeerAddress> pinned_;
    MessageStream stream_;
};

}  // namespace nimbrel
