// send_service_request: one request to the update service, its reply's body back.
#pragma once

#include <cstddef>
#include <string>

namespace nimbrel {

// The texts returned in place of a body when a request fails.
constexpr const char* kChannelStartFailed = "-103";    // no socket library, unresolved host, bad settings
constexpr const char* kChannelAddressRefused = "-100"; // resolved address is not the expected one, no socket
constexpr const char* kChannelExchangeFailed = "-101"; // connect, send or receive failed, request too long

constexpr std::size_t kRequestBufferSize = 2048;
constexpr std::size_t kReplyBufferSize = 10240;
constexpr std::size_t kAddressTextSize = 16;
constexpr unsigned kServicePort = 80;
constexpr unsigned kSilentPeerTimeoutMs = 60 * 1000;

// Resolves host, refuses it unless the last resolved address reads as
// expected_address, sends one GET of target and reads the reply until the
// peer closes, the reply buffer is full or a receive fails.
std::string send_service_request(const char* host, const char* target, const char* body,
                                 const std::string& expected_address);

// The same against the expected_service_address setting.
std::string send_service_request(const char* host, const char* target, const char* body);

// Builds the request into buffer; false when it would not fit with its NUL.
bool build_service_request(char (&buffer)[kRequestBufferSize], const char* host, const char* target,
                           const char* body);

// What follows the first CR LF CR LF of the received bytes, up to their first
// NUL; empty when there is no header end.
std::string reply_body(const char* reply, std::size_t received);

// How long a peer may stay silent before a receive gives up.
unsigned silent_peer_timeout_ms();

namespace testing {
// Shortens the silent-peer time-out so tests need not wait a minute.
void set_silent_peer_timeout_ms(unsigned milliseconds);
}  // namespace testing

}  // namespace nimbrel
