/*
 * Builds and owns the layered stream for one call. open starts the socket library, resolves and
 * pins the host's address where the plan asks, connects the bottom socket to the proxy or the
 * host, and then adds a CONNECT tunnel and TLS where needed. connect_below serves both open and
 * the Reconnect that reconnect_below hands to the proxy code, so a new connection to the proxy
 * after a 407 takes the same path. The plan and the pinned address stay in members for those later
 * reconnects and for ask, which uses the stream that open put in place.
 */
#include "net/connection.h"

#include "net/attempts.h"
#include "failure.h"
#include "net/authority.h"
#include "platform/tls.h"

namespace nimbrel {

// The stream is closed before WSACleanup, while the library its socket belongs to is still
// started. Cleanup runs only when start-up succeeded.
Connection::~Connection() {
    stream_.close();
    if (started_) WSACleanup();
}

std::unique_ptr<Stream> Connection::connect_below(ConnectOutcome& outcome) const {
    if (plan_.proxy) {
        std::unique_ptr<Stream> proxy = connect_to_host(plan_.proxy->host, plan_.proxy->port, outcome);
        // A proxy that cannot be reached is a failure to connect, never a reason to go direct.
        if (proxy == nullptr && outcome != ConnectOutcome::socket_failed) outcome = ConnectOutcome::proxy_failed;
        return proxy;
    }
    // A pinned address is connected to directly, without a new lookup, so a reconnect reaches the
    // same address that was checked.
    if (pinned_) return connect_attempts({*pinned_}, outcome);
    return connect_to_host(plan_.host, plan_.port, outcome);
}

Reconnect Connection::reconnect_below() const {
    // The lambda captures this, so it is only good while the Connection lives. Its outcome is
    // dropped: a null stream is all the caller sees.
    return [this] {
        ConnectOutcome again = ConnectOutcome::connected;
        return connect_below(again);
    };
}

ConnectOutcome Connection::open(const ConnectionPlan& plan) {
    WSADATA data;
    started_ = WSAStartup(plan.sockets_version, &data) == 0;
    if (!started_) return ConnectOutcome::startup_failed;
    plan_ = plan;
    // The pin is checked even with a proxy and can fail open, although connect_below then connects
    // to the proxy instead.
    if (plan.pinned) {
        PeerAddress address;
        const ConnectOutcome resolved = resolve_pinned_address(plan.host, plan.expected_address, plan.port, address);
        if (resolved != ConnectOutcome::connected) return resolved;
        pinned_ = address;
    }
    ConnectOutcome outcome = ConnectOutcome::connected;
    std::unique_ptr<Stream> below = connect_below(outcome);
    if (below == nullptr) return outcome;
    if (!plan.tls) {
        stream_.replace(std::move(below));
        return ConnectOutcome::connected;
    }
    // Only host and kind are set, which is all that with_port and ip_literal read. The tunnel
    // target comes out as "host:port" or "[v6]:port".
    Authority peer;
    peer.host = plan.host;
    peer.kind = classify_host(plan.host);
    if (plan.proxy) {
        below = open_tunnel(MessageStream(std::move(below)), reconnect_below(), *plan.proxy, peer.with_port(plan.port),
                            outcome);
        if (below == nullptr) return outcome;
    }
    TlsStart started = TlsStart::failed;
    std::string reason;
    std::unique_ptr<Stream> tls = start_tls(std::move(below), TlsPeer{peer.host, peer.ip_literal()}, started, reason);
    if (tls == nullptr) {
        failure::detail(reason);
        // The TLS reason goes to the failure detail first. Only a certificate problem gets its own
        // outcome; every other failure is tls_failed.
        return started == TlsStart::certificate_invalid ? ConnectOutcome::certificate_invalid
                                                        : ConnectOutcome::tls_failed;
    }
    stream_.replace(std::move(tls));
    return ConnectOutcome::connected;
}

Asked Connection::ask(const std::string& request, std::unique_ptr<ResponseReader>& reader) {
    // Only a plain request through a proxy is forwarded by it and can meet a 407 to answer. Direct
    // or through a tunnel, sign_in is null and the first answer stands.
    const bool forwarded = plan_.proxy && !plan_.tls;
    return ask_signing_in(stream_, reconnect_below(), forwarded ? &*plan_.proxy : nullptr, request, reader);
}

}  // namespace nimbrel
