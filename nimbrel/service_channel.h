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

// Resolves host, refuses it unless the last resolved address reads as
// expected_address, sends one GET of target (in origin form: the path and
// query of the address) and reads the reply until it ends as its header says
// or, without a length, until the peer closes. A reply that does not fit the
// reply buffer, a receive failure or a stall gives kChannelExchangeFailed.
std::string send_service_request(const char* host, const char* target, const char* body,
                                 const std::string& expected_address);

// The same against the expected_service_address setting.
std::string send_service_request(const char* host, const char* target, const char* body);

// Builds the request into buffer; false when it would not fit with its NUL.
bool build_service_request(char (&buffer)[kRequestBufferSize], const char* host, const char* target,
                           const char* body);

// Where a reply ends, as far as its first received bytes tell.
struct ReplyEnd {
    enum Kind {
        open,      // the header is not in yet: a close would end it
        at_close,  // the header names no length: the close ends it
        at_size,   // the header (1xx, 204, 304 or a length field) says it is size bytes
        invalid,   // malformed or disagreeing length fields
    };
    Kind kind = open;
    std::size_t size = 0;
};
ReplyEnd reply_end(const char* reply, std::size_t received);

// What follows the first CR LF CR LF of the received bytes, up to their first
// NUL; empty when there is no header end.
std::string reply_body(const char* reply, std::size_t received);

}  // namespace nimbrel
