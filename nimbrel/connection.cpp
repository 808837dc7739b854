#include "connection.h"

#include <cstring>


namespace nimbrel {

namespace {

constexpr std::size_t kAddressTextSize = 16;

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
    if (expected != text) return ConnectOutcome::address_refused;
    return inet_pton(AF_INET, text, &address) == 1 ? ConnectOutcome::connected : ConnectOutcome::address_refused;
}

}  // namespace

int Connection::receive(char* into, int size) {
    while (true) {
        if (!watch_->before_receive()) return SOCKET_ERROR;
        const int n = transport_->recv(into, size);
        if (n == kReceiveInterrupted) continue;
        if (n > 0) watch_->received(static_cast<std::size_t>(n));
        return n;
    }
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
    peer.sin_port = htons(static_cast<unsigned short>(plan.port));
    if (plan.pick == ConnectionPlan::Pick::last) {
        const ConnectOutcome resolved = resolve_last_expected(host, plan.expected_address, peer.sin_addr);
        if (resolved != ConnectOutcome::connected) return resolved;
    } else if (!platform::resolve_first_ipv4(host, peer.sin_addr)) {
        return ConnectOutcome::resolve_failed;
    }

    socket_ = platform::open_stream_socket();
    if (socket_ == INVALID_SOCKET) return ConnectOutcome::socket_failed;
    if (platform::connect_socket(socket_, peer) != 0) {
        return ConnectOutcome::connect_failed;
    }
    watch_.reset(new StallWatch(socket_));
    if (!plan.tls) {
        transport_.reset(new PlainTransport(socket_));
        return ConnectOutcome::connected;
    }
    TlsStart outcome = TlsStart::failed;
    transport_ = start_tls(socket_, plan.tls_host, *watch_, outcome);
    if (transport_ != nullptr) return ConnectOutcome::connected;
    return outcome == TlsStart::certificate_invalid ? ConnectOutcome::certificate_invalid : ConnectOutcome::tls_failed;
}

}  // namespace nimbrel
