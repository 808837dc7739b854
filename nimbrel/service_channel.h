// send_service_request: one request to the update service, its reply's body back.
#pragma once

#include <cstddef>
#include <string>

#include "net/connection.h"
#include "nimbrel.h"
#include "proxy.h"
#include "settings.h"

namespace nimbrel {

// The texts returned in place of a body when a request fails, as the header names them.
constexpr const char* kChannelStartFailed = NIMBREL_ERROR_START;       // no socket library, unresolved host, bad settings
constexpr const char* kChannelAddressRefused = NIMBREL_ERROR_ADDRESS;  // resolved address is not the expected one, no socket
constexpr const char* kChannelExchangeFailed = NIMBREL_ERROR_EXCHANGE; // connect, TLS, send or receive failed, request too long

constexpr std::size_t kRequestBufferSize = 2048;
constexpr std::size_t kReplyBufferSize = 10240;

// Resolves host, refuses it unless the last resolved address reads as
// expected_address, sends one GET of target (in origin form: the path and
// query of the address) and reads the reply until it ends as its header says
// (a length, the chunked coding's last chunk) or, without either, until the
// peer closes. Interim (1xx) responses are skipped. The result is the final
// response's body, decoded, up to its first NUL. More than kReplyBufferSize
// bytes received, malformed framing, a receive failure or a stall gives
// kChannelExchangeFailed. With over_tls the request goes over TLS to port
// 443, the certificate checked against the trust store and host; a failed
// check or handshake is kChannelExchangeFailed, and nothing is sent.
// Through a proxy the host is still resolved and checked, then the request
// goes to the proxy, with the whole address as its target, or over TLS in a
// tunnel the proxy opens; a proxy that cannot be reached, refuses the
// tunnel or asks for authentication (407) is kChannelExchangeFailed.
std::string send_service_request(const char* host, const char* target, const char* body,
                                 const std::string& expected_address, bool over_tls = false,
                                 const ProxyRoute& proxy = ProxyRoute(), const std::string& user_agent = std::string());

// One query to the update service at address, as values say: to
// service_host, over TLS or not, through a proxy or not.
std::string ask_update_service(const Settings& values, const std::string& address);

// The text a query returns when its connection could not be had: a failed
// start-up or resolve, an unexpected address or no socket, or (a proxy, TLS
// or its certificate) a failed exchange.
const char* channel_error(ConnectOutcome outcome);

// Builds the request into buffer, with user_agent as its User-Agent (the
// default one when empty); false when it would not fit with its NUL.
bool build_service_request(char (&buffer)[kRequestBufferSize], const char* host, const char* target,
                           const char* body, const std::string& user_agent = std::string());

}  // namespace nimbrel
