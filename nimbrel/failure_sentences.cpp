/*
 * Turns what the connection and response-reading layers report into the English sentences that
 * failure::say records. connect_failure_sentence consumes any pending failure::detail reason and
 * adds it only where the outcome can explain it. ended_sentence describes a response that did not
 * end whole, using the reader's failure kind and the bytes received so far. Both share
 * window_shown, which formats the stall window in the form a person reads.
 */
#include "failure_sentences.h"

#include "failure.h"
#include "net/stall_watch.h"
#include "platform/platform.h"

namespace nimbrel {

namespace {

// The stall window as a person reads it: "60 s" (a test's shorter one in ms).
std::string window_shown() {
    // Whole seconds are shown as seconds and anything else as milliseconds: 60000 gives "60 s" and
    // 1500 gives "1500 ms".
    const long ms = static_cast<long>(stall_window_ms());
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::string connect_failure_sentence(ConnectOutcome outcome, const std::string& host, const std::string& peer,
                                     const std::string& proxy) {
    // The reason is taken first, for every outcome. This clears a reason that this attempt left
    // even when the sentence does not show it (startup, resolve, socket, connect), so it cannot
    // leak into a later sentence.
    const std::string reason = failure::take_detail();
    const std::string window = window_shown();
    switch (outcome) {
        case ConnectOutcome::startup_failed:
            return "the socket library did not start";
        case ConnectOutcome::resolve_failed:
            return host + " did not resolve to an address";
        case ConnectOutcome::socket_failed:
            // With a proxy, the socket was meant to reach the proxy, so the proxy is named instead
            // of the peer. The platform's socket error text is read at this point.
            return "no socket could be made to reach " + (proxy.empty() ? peer : proxy) + ": " +
                   platform::last_socket_error_text();
        case ConnectOutcome::connect_failed:
            return "no address of " + peer + " answered: each refused, or none answered within " + window;
        // No reason means the proxy itself could not be reached. A reason means the proxy answered
        // but refused the tunnel, and its answer is quoted.
        case ConnectOutcome::proxy_failed:
            if (reason.empty()) return "the proxy " + proxy + " could not be reached";
            return "the proxy " + proxy + " did not open a tunnel to " + peer + ": " + reason;
        case ConnectOutcome::certificate_invalid:
            return "the certificate of " + host + " is not trusted: " + reason;
        case ConnectOutcome::tls_failed:
            return "TLS with " + peer + " could not be had: " + (reason.empty() ? "the handshake failed" : reason);
        // Both cases fall through to the generic sentence after the switch, as does any value not
        // listed.
        case ConnectOutcome::address_unexpected:
        case ConnectOutcome::connected:
            break;
    }
    return "no connection to " + peer;
}

// so_far shows the total only when one was announced: 1500000 of 3000000 gives "1.5 MB of 3.0 MB",
// and a total of 0 gives "1.5 MB".
std::string ended_sentence(const std::string& host, const ResponseReader& reader, std::uint64_t received,
                           std::uint64_t total) {
    const std::string so_far =
        failure::bytes_shown(received) + (total > 0 ? " of " + failure::bytes_shown(total) : std::string());
    using Failure = ResponseReader::Failure;
    switch (reader.failure()) {
        case Failure::header_too_long:
            return host + "'s answer has a header longer than 64 KiB";
        case Failure::closed_in_header:
            return host + " closed the connection before its answer's header ended";
        case Failure::switching_protocols:
            return host + " answered 101 Switching Protocols: no HTTP answer follows";
        case Failure::field_invalid:
            return host + "'s answer has a NUL or a CR in a field's value";
        case Failure::length_fields:
            return host + "'s answer has malformed or disagreeing Content-Length fields";
        case Failure::unknown_coding:
            return host + " sent the body in a transfer coding other than chunked";
        // Only the received count is named, because a chunked body has no announced total.
        case Failure::chunk_framing:
            return host + "'s chunked body is malformed after " + failure::bytes_shown(received);
        case Failure::closed_in_body:
            return host + " closed the connection after " + so_far;
        case Failure::sink_failed:
            return "the body from " + host + " could not be kept after " + so_far;
        case Failure::reset:
            return host + " cut the connection after " + so_far;
        // The sentence combines the minimum byte count and the stall window, so the reader sees
        // the rate that was not met.
        case Failure::stalled:
            return "fewer than " + std::to_string(kStallMinimumBytes) + " bytes came from " + host + " in " + window_shown() +
                   ", after " + so_far;
        case Failure::receive_failed:
            return "receiving from " + host + " failed after " + so_far;
        // No recorded failure falls through to the generic sentence after the switch.
        case Failure::none:
            break;
    }
    return host + "'s answer did not end whole";
}

}  // namespace nimbrel
