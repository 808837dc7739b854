// How making a connection ended, as each layer says it and the exports turn
// it into a result and a trace text.
#pragma once

namespace nimbrel {

enum class ConnectOutcome {
    connected,
    startup_failed,      // the socket library did not start
    resolve_failed,      // the host's name gave no address
    address_unexpected,  // the queries' host did not resolve to the expected address
    socket_failed,       // no socket could be made for any address
    connect_failed,      // every address refused, could not be reached or did not answer in the window
    proxy_failed,        // the proxy could not be reached or refused the tunnel: the next proxy entry, where a list names one
    certificate_invalid,
    tls_failed,
};

}  // namespace nimbrel
