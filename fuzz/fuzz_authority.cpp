// An address's authority, parsed once: the IP-literal classifier reads as
// the system's inet_pton does, and what an authority formats parses back to
// the same host, kind and port.
#include <arpa/inet.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/authority.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // inet_pton reads up to the first NUL, so the comparison with it is only made when the text
    // holds none.
    if (text.find('\0') == std::string::npos) {
        unsigned char bytes[16];
        const nimbrel::HostKind kind = nimbrel::classify_host(text);
        assert((kind == nimbrel::HostKind::ipv4) == (inet_pton(AF_INET, text.c_str(), bytes) == 1));
        assert((kind == nimbrel::HostKind::ipv6) == (inet_pton(AF_INET6, text.c_str(), bytes) == 1));
    }
    // The first read assumes port 80 and the second read assumes port 1, so the second read's port
    // must come from the text that with_port writes.
    const nimbrel::Authority authority = nimbrel::parse_authority(text, 80);
    if (authority.well_formed) {
        assert(!authority.host.empty() && authority.port >= 1 && authority.port <= 65535);
        assert(authority.host.find(']') == std::string::npos || authority.kind == nimbrel::HostKind::name);
        const nimbrel::Authority again = nimbrel::parse_authority(authority.with_port(), 1);
        // A name host holding ':', '@' or '[' may split differently when its written form is read
        // again, so the round trip is checked only for other names and for IP literals.
        if (authority.host.find_first_of(":@[") == std::string::npos || authority.ip_literal()) {
            assert(again.well_formed && again.host == authority.host && again.kind == authority.kind &&
                   again.port == authority.port && again.port_written);
        }
    }
    const nimbrel::Authority of_address = nimbrel::address_authority("http://" + text + "/f", 80);
    assert(of_address.written.find_first_of("/?#") == std::string::npos);
    return 0;
}
