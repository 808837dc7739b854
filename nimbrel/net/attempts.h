// The attempts layer: the addresses a connection may go to, and the
// attempts over them, paced as RFC 8305 paces them; the first attempt to
// connect is the connection, as a SocketStream.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/connect_outcome.h"
#include "platform/platform.h"
#include "platform/stream.h"

namespace nimbrel {

// How long an attempt has before the next one starts beside it.
constexpr unsigned kAttemptDelayMs = 250;

struct PeerAddress {
    sockaddr_storage address{};
    int length = 0;
    int family() const { return address.ss_family; }
};

// RFC 8305's order of a resolver's list: the families alternate, the family
// of the resolver's first address first, each family's addresses in the
// resolver's order.
std::vector<PeerAddress> interleave_families(const std::vector<PeerAddress>& resolved);

// Every address of host at port, of both families (getaddrinfo with
// AF_UNSPEC), in RFC 8305's order; resolve_failed when there are none.
ConnectOutcome resolve_every_address(const std::string& host, unsigned port, std::vector<PeerAddress>& addresses);

// The queries' rule: the last IPv4 address the resolver gives for host
// (asked as the service has always been asked), and only when it reads as
// expected; resolve_failed or address_unexpected otherwise.
ConnectOutcome resolve_pinned_address(const std::string& host, const std::string& expected, unsigned port,
                                      PeerAddress& address);

// Connects to one of addresses. Each attempt starts when the one before it
// has failed, or kAttemptDelayMs after that one started while it is still
// pending; every attempt ends with the connect deadline (the stall window,
// counted from the first). The first to connect is the stream, the others
// are closed. socket_failed when no socket could be made at all,
// connect_failed when none connected.
std::unique_ptr<Stream> connect_attempts(const std::vector<PeerAddress>& addresses, ConnectOutcome& outcome);

// resolve_every_address, then connect_attempts.
std::unique_ptr<Stream> connect_to_host(const std::string& host, unsigned port, ConnectOutcome& outcome);

}  // namespace nimbrel
