// A fetch's hops: the address of each, its route and proxy, its request,
// and the redirects from one hop to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "download_address.h"
#include "http_message.h"
#include "net/connection.h"
#include "partial_file.h"
#include "proxy.h"
#include "response_reader.h"
#include "settings.h"

namespace nimbrel {

constexpr int kMaxRedirects = 10;  // followed in one call; the next one fails it

// Where a fetch stands: the address of its hop, the route and proxy to it,
// and the request for it.
struct Hop {
    RouteRules rules = RouteRules::download_file;
    std::string address;
    DownloadRoute route;
    ProxyRoute proxy;
    std::string request;
    std::string user_agent;  // the setting's; empty for the default
};

// The hop for address by hop's rules, or false when its request cannot be
// made or sent.
bool make_hop(Hop& hop, const std::string& address, const Settings& values);

// Where route connects ("host:port", "[v6]:port"), as an account names it.
std::string route_peer(const DownloadRoute& route);

// The tls setting as hop's rules take it: download_update's as if it were on.
TlsMode hop_tls(const Hop& hop, const Settings& values);

// A 2xx status other than 206 (no range was asked for), no content coding
// and no transfer coding but chunked, and a body length that is absent or
// well formed: an answer whose body is the file.
bool response_acceptable(const ResponseHead& head);

// The account of an answer whose body is not the file: what its host (or a
// proxy that kept its 407) answered, or the coding it came in.
std::string answer_sentence(const Hop& hop, const ResponseHead& head);

// A 301, 302, 303, 307 or 308 with a Location: the download goes on there.
bool is_redirect(const ResponseHead& head);

// Whether a redirect from one address to another is followed: only to http
// or https, never from https to http, and to https only with tls on.
bool redirect_allowed(const std::string& from, const std::string& to, TlsMode tls);

// How asking by a route went: the answer's head is in, a proxy of a
// script's list could not be reached and the next entry is to be tried, or
// the call ends with the result given (traced).
enum class Asking { answered, next_entry, failed };

// Connects by route (through proxy where there is one, signed in where it
// asks), sends request and reads its answer's head into reader. A
// connection that cannot be had fails with connect_failed. sent turns true
// once the request has gone out.
Asking connect_and_ask(Connection& connection, const DownloadRoute& route, const ProxyRoute& proxy,
                       const std::string& request, std::unique_ptr<ResponseReader>& reader,
                       std::int32_t connect_failed, bool& sent, std::int32_t& result);

// Sends hop's request and each redirect's after it, until an answer that is
// no redirect: its head is in reader, its body waiting on connection, and
// hop is where it came from. partial, when given, is opened once the first
// request has gone out (and sent set). NIMBREL_DOWNLOAD_OK, or the call's
// result, traced: a first hop that cannot be reached is
// NIMBREL_DOWNLOAD_NOT_SENT, every failure after it incomplete.
std::int32_t follow_redirects(Hop& hop, const Settings& values, std::unique_ptr<Connection>& connection,
                              std::unique_ptr<ResponseReader>& reader, PartialFile* partial,
                              const std::string& target, bool& sent);

}  // namespace nimbrel
