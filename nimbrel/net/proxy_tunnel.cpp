/*
 * Speaks HTTP to a proxy over a MessageStream. ask_signing_in sends a request and reads the
 * answer's head. While the proxy answers 407 and ProxySignIn can answer it, the stream is made
 * ready for another request, by draining the 407 body or by reconnecting, and the request is sent
 * again with authorization. open_tunnel uses this for CONNECT and, on a 2xx, wraps the same
 * MessageStream, kept bytes included, in a Tunnel. Reasons for failure are recorded through
 * failure::detail.
 */
#include "net/proxy_tunnel.h"

#include "failure.h"
#include "proxy_sign_in.h"
#include "wire.h"

namespace nimbrel {

namespace {

// After a 407 whose head is in reader: the stream ready for the next
// request, the same one where the proxy keeps it.
bool ready_for_next(MessageStream& through, const Reconnect& reconnect, ResponseReader& reader) {
    // The same stream is kept only when the 407 did not say it closes and its whole body could be
    // read past. Otherwise a new connection takes its place.
    if (!reader.head().closes && through.drain_body(reader)) return true;
    // replace drops the old stream and its kept bytes. A null from reconnect leaves the stream
    // closed, which open() then reports.
    through.replace(reconnect());
    return through.open();
}

// The bytes of a tunnel: those the proxy sent past its answer first.
class Tunnel final : public Stream {
public:
    explicit Tunnel(MessageStream through) : through_(std::move(through)) {}
    bool send(const char* bytes, std::size_t length) override { return through_.send_all(bytes, length); }
    Received receive(char* into, std::size_t size) override { return through_.receive(into, size); }

private:
    MessageStream through_;
};

}  // namespace

Asked ask_signing_in(MessageStream& through, const Reconnect& reconnect, const ProxyAddress* sign_in,
                     const std::string& request, std::unique_ptr<ResponseReader>& reader) {
    std::unique_ptr<ProxySignIn> signing_in;
    // Each round after a 407 rebuilds sent from the original request, not from the last one sent.
    std::string sent = request;
    while (true) {
        if (!through.send_all(sent.data(), sent.size())) return Asked::send_failed;
        // A fresh reader is made for each answer, so reader holds the last answer's head when the
        // function returns.
        reader.reset(new ResponseReader(HeaderRule::empty_line, kMaxHeaderSize));
        if (!through.receive_head(*reader)) return Asked::no_head;
        const ResponseHead& head = reader->head();
        // Any answer but a valid 407 ends the loop as answered, and so does a 407 when sign_in is
        // null.
        if (sign_in == nullptr || !head.status_valid || head.status != kProxyAuthenticationRequired) {
            return Asked::answered;
        }
        // The ProxySignIn is made at the first 407 and kept for the later ones.
        if (signing_in == nullptr) signing_in.reset(new ProxySignIn(*sign_in));
        std::string authorization;
        bool continues = false;
        // When no answer can be given, the 407 stands as the answer and the reason goes to the
        // failure detail.
        if (!signing_in->answer(head, authorization, continues)) {
            failure::detail(signing_in->why_it_stands(head));
            return Asked::answered;
        }
        // A connection the 407 cannot be read past is no use for the next request: the 407 stands.
        if (!ready_for_next(through, reconnect, *reader)) {
            failure::detail("the proxy could not be asked again after its 407");
            return Asked::answered;
        }
        sent = with_authorization(request, authorization, continues);
    }
}

std::unique_ptr<Stream> open_tunnel(MessageStream through, const Reconnect& reconnect, const ProxyAddress& proxy,
                                    const std::string& authority, ConnectOutcome& outcome) {
    // proxy_failed is set first, so every early return carries it; only the 2xx path sets
    // connected.
    outcome = ConnectOutcome::proxy_failed;
    // The authority serves both as the request target and as the Host value.
    const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    std::unique_ptr<ResponseReader> reader;
    const Asked asked = ask_signing_in(through, reconnect, &proxy, request, reader);
    if (asked != Asked::answered) {
        failure::detail(asked == Asked::send_failed ? "the CONNECT could not be sent"
                                                    : "the proxy did not answer the CONNECT");
        return nullptr;
    }
    // Any answer outside 2xx fails, including a 407 that could not be answered.
    if (!reader->head().status_valid || reader->head().status / 100 != 2) {
        const std::string stood = failure::take_detail();
        // A detail left by ask_signing_in, such as why a sign-in stood, is kept in preference to
        // the bare status line.
        failure::detail(stood.empty() ? "it answered the CONNECT with " + reader->head().status_line : stood);
        return nullptr;
    }
    outcome = ConnectOutcome::connected;
    // through moves into the tunnel, so the bytes it kept past the 2xx head reach the first
    // receive over the tunnel.
    return std::unique_ptr<Stream>(new Tunnel(std::move(through)));
}

}  // namespace nimbrel
