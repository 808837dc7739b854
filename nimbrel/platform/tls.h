// TLS as a layer over another stream: OpenSSL on Linux, Schannel on Windows,
// each loaded when first needed.
#pragma once

#include <memory>
#include <string>

#include "platform/stream.h"

namespace nimbrel {

enum class TlsStart {
    started,
    certificate_invalid,  // the chain does not verify against the trust store, or names another host
    failed,               // no TLS library, no TLS 1.2 or newer, or the handshake failed
};

// Who the server must prove to be: a host name, sent as the server name,
// or an IP address, sent as no server name and found among the
// certificate's IP addresses.
struct TlsPeer {
    std::string host;  // an IPv6 address without brackets
    bool ip_literal = false;
};

// A TLS 1.2-or-newer client session over below, the server's certificate
// checked against the system's trust store and peer. Every byte of the
// handshake goes through below, under its stall rule. Null, with outcome
// saying why and reason in the TLS library's words ("certificate has
// expired"), when it cannot be had (below is then closed); never clear text.
std::unique_ptr<Stream> start_tls(std::unique_ptr<Stream> below, const TlsPeer& peer, TlsStart& outcome,
                                  std::string& reason);

}  // namespace nimbrel
