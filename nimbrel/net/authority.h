// An address's authority, parsed once: its host (an IPv6 literal without
// the brackets it is written in), what kind of host that is, the port
// written or implied, and the text as written. The Host line, a proxy's
// request target, CONNECT, the TLS server name, no_proxy and the proxy
// settings are all formatted from it.
#pragma once

#include <string>

namespace nimbrel {

enum class HostKind { name, ipv4, ipv6 };

// The library's one test of IP literals: dotted IPv4 text, or IPv6 text
// without brackets. Anything else is a name.
HostKind classify_host(const std::string& host);

struct Authority {
    std::string written;       // as in the address, user part and port included
    std::string user_part;     // before the last "@", as written (percent-encoded)
    bool has_user_part = false;
    std::string host;          // without brackets
    HostKind kind = HostKind::name;
    bool port_written = false;
    unsigned port = 0;         // the written one, else the default given
    // A host, brackets closing around an IPv6 literal and nothing but an
    // IPv6 literal in them, and where a port is written, 1 to 65535 in
    // digits; a name's letters are not judged here.
    bool well_formed = false;

    bool ip_literal() const { return kind != HostKind::name; }
    // The host as an address writes it: an IPv6 literal in brackets.
    std::string uri_host() const;
    // uri_host() and port: "host:443", "[::1]:8443".
    std::string with_port(unsigned other_port) const;
    std::string with_port() const { return with_port(port); }
};

// An authority's own text: "[user@]host[:port]", the host a name, an IPv4
// address or a bracketed IPv6 address; default_port where none is written.
Authority parse_authority(const std::string& text, unsigned default_port);

// The authority of an absolute address: what follows its first "//", up to
// the first "/", "?" or "#".
Authority address_authority(const std::string& address, unsigned default_port);

}  // namespace nimbrel
