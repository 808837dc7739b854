#include "connection.h"

#include <cstring>

#include "proxy_sign_in.h"
#include "wire.h"

namespace nimbrel {

namespace {

constexpr std::size_t kAddressTextSize = 16;

// Takes nothing: a header is all that is read here.
class NoSink : public BodySink {
public:
    bool write(const char*, std::size_t) override { return false; }
};

// The last IPv4 entry of the resolver's list, as dotted text, when it reads
// as expected. The hints are the ones the service has always been asked with.
ConnectOutcome resolve_last_expected(const char* host, const std::string& expected, in_addr& address) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) return ConnectOutcome::resolve_failed;
    char text[kAddressTextSize];
    std::memset(text, 0, sizeof text);
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof text);
    }
    freeaddrinfo(list);
    if (expected != text) return ConnectOutcome::address_unexpected;
    return inet_pton(AF_INET, text, &address) == 1 ? ConnectOutcome::connected : ConnectOutcome::address_unexpected;
}

}  // namespace

Received Connection::receive(char* into, std::size_t size) {
    while (true) {
        if (!watch_->before_receive()) return Received{ReceiveStatus::stalled, 0};
        const Received got = transport_->recv(into, size);
        // A time-out that ran out before the deadline, or a signal: ask again.
        if (got.status == ReceiveStatus::interrupted || got.status == ReceiveStatus::timed_out) continue;
        if (got.status == ReceiveStatus::data) watch_->received(got.size);
        return got;
    }
}

bool Connection::send_all(const char* bytes, std::size_t length) {
    while (length > 0) {
        const int sent = transport_->send(bytes, static_cast<int>(length));
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool Connection::receive_head(ResponseReader& reader) {
    char byte;
    NoSink none;
    while (reader.state() == ResponseReader::State::header) {
        const Received got = receive(&byte, 1);
        if (got.status == ReceiveStatus::data) {
            reader.take(&byte, 1, none);
        } else {
            reader.connection_ended(got.status);
        }
    }
    return reader.state() != ResponseReader::State::failed;
}

// Asks the proxy for a tunnel to authority (host:port); true once it
// answers 2xx, signed in where it asks for that. Its answer is read a byte
// at a time, so the TLS that follows finds nothing of it left on the socket.
bool Connection::open_tunnel(const std::string& authority) {
    const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    std::unique_ptr<ResponseReader> reader;
    if (ask_signing_in(request, reader, true) != Asked::answered) return false;
    return reader->head().status_valid && reader->head().status / 100 == 2;
}

Connection::Asked Connection::ask(const std::string& request, std::unique_ptr<ResponseReader>& reader) {
    return ask_signing_in(request, reader, forwarding_);
}

Connection::Asked Connection::ask_signing_in(const std::string& request, std::unique_ptr<ResponseReader>& reader,
                                             bool to_proxy) {
    std::unique_ptr<ProxySignIn> sign_in;
    std::string sent = request;
    while (true) {
        if (!send_all(sent.data(), sent.size())) return Asked::send_failed;
        reader.reset(new ResponseReader(HeaderRule::empty_line, kMaxHeaderSize));
        if (!receive_head(*reader)) return Asked::no_head;
        const ResponseHead& head = reader->head();
        if (!to_proxy || !head.status_valid || head.status != kProxyAuthenticationRequired) return Asked::answered;
        if (sign_in == nullptr) sign_in.reset(new ProxySignIn(*proxy_));
        std::string authorization;
        bool continues = false;
        if (!sign_in->answer(head, authorization, continues)) return Asked::answered;
        // A connection the 407 cannot be read past is no use for the next request: the 407 stands.
        if (!ready_for_next(*reader)) return Asked::answered;
        sent = with_authorization(request, authorization, continues);
    }
}

bool Connection::ready_for_next(ResponseReader& reader) {
    if (!reader.head().closes && drain_body(reader)) return true;
    return reconnect();
}

bool Connection::drain_body(ResponseReader& reader) {
    if (reader.head().framing != BodyFraming::length && reader.head().framing != BodyFraming::chunked) return false;
    TextSink discarded;
    char buffer[1024];
    while (reader.state() == ResponseReader::State::body) {
        // With a length, never past the body: the next answer's bytes are not this one's.
        const Received got = receive(buffer, sizeof buffer);
        if (got.status != ReceiveStatus::data) return false;
        if (reader.take(buffer, got.size, discarded) != got.size) return false;
        discarded.text.clear();
    }
    return reader.state() == ResponseReader::State::complete;
}

bool Connection::connect_to_peer() {
    socket_ = platform::open_stream_socket();
    if (socket_ == INVALID_SOCKET) return false;
    // The connect ends within the stall window too: the rule holds from here on.
    if (platform::connect_socket(socket_, peer_, stall_window_ms()) != 0) return false;
    watch_.reset(new StallWatch(socket_));
    transport_.reset(new PlainTransport(socket_));
    return true;
}

bool Connection::reconnect() {
    transport_.reset();
    watch_.reset();
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
    return connect_to_peer();
}

Connection::~Connection() {
    transport_.reset();
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    if (started_) WSACleanup();
}

ConnectOutcome Connection::open(const char* host, const ConnectionPlan& plan) {
    WSADATA data;
    started_ = WSAStartup(plan.sockets_version, &data) == 0;
    if (!started_) return ConnectOutcome::startup_failed;

    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<unsigned short>(plan.proxy ? plan.proxy->port : plan.port));
    if (plan.pick == ConnectionPlan::Pick::last) {
        const ConnectOutcome resolved = resolve_last_expected(host, plan.expected_address, peer.sin_addr);
        if (resolved != ConnectOutcome::connected) return resolved;
    }
    if (plan.proxy) {
        // A proxy that cannot be reached is a failure to connect, never a reason to go direct.
        if (!platform::resolve_first_ipv4(plan.proxy->host.c_str(), peer.sin_addr)) return ConnectOutcome::connect_failed;
    } else if (plan.pick == ConnectionPlan::Pick::first && !platform::resolve_first_ipv4(host, peer.sin_addr)) {
        return ConnectOutcome::resolve_failed;
    }

    peer_ = peer;
    proxy_ = plan.proxy;
    forwarding_ = plan.proxy && !plan.tls;
    if (!connect_to_peer()) return socket_ == INVALID_SOCKET ? ConnectOutcome::socket_failed : ConnectOutcome::connect_failed;
    if (!plan.tls) return ConnectOutcome::connected;
    if (plan.proxy && !open_tunnel(plan.tls_host + ":" + std::to_string(plan.port))) {
        return ConnectOutcome::connect_failed;
    }
    TlsStart outcome = TlsStart::failed;
    transport_ = start_tls(socket_, plan.tls_host, *watch_, outcome);
    if (transport_ != nullptr) return ConnectOutcome::connected;
    return outcome == TlsStart::certificate_invalid ? ConnectOutcome::certificate_invalid : ConnectOutcome::tls_failed;
}

}  // namespace nimbrel
