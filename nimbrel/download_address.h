// A download's address: its parts, where and how it is fetched (its route),
// and the request that fetches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/authority.h"
#include "settings.h"

namespace nimbrel {

constexpr std::size_t kFixedTextSize = 1024;  // host, file name, target path
// The longest request target sent, as servers commonly take request lines up
// to 8 KiB: a release host's signed redirect carries 1 to 2.5 KB of query.
constexpr std::size_t kMaxRequestTarget = 8000;

// Host after the first "//" up to the next "/", the file name after the last
// "/" of the path (the query and fragment are not part of it), and 443 when
// "https:" occurs anywhere, else 80. Texts that would not fit their 1024
// bytes are cut, and fits then turns false.
void split_download_url(const char* url, char (&host)[kFixedTextSize], char (&file_name)[kFixedTextSize],
                        int& port, bool* fits = nullptr);

// Which rules an address is routed by: download_file's (route_download), or
// download_update's, a new application's: an https address (the scheme in
// any case) always over TLS, whatever the tls setting; the port an address
// names is the one connected to, and the Host line is the authority as
// written; an address that is neither http nor https goes nowhere.
enum class RouteRules { download_file, download_update };

// Where and how an address is fetched, decided once for each address.
struct DownloadRoute {
    RouteRules rules = RouteRules::download_file;
    bool fits = true;    // the host and the file name fit their fixed texts
    bool valid = true;   // a TLS address's authority is well formed (its port 1 to 65535)
    std::string host_text;   // after "//" up to the next "/", port and all
    Authority authority;     // the address's, parsed once
    std::string file_name;   // from split_download_url
    int announced_port = 80;  // in the port trace, and in the Host line when the address names none
    std::string host_line;    // the Host field's value
    std::string connect_host;    // the name resolved, without a proxy: the authority's host
    unsigned connect_port = 80;  // where the connection goes (without a proxy)
    bool tls = false;      // fetched over TLS
    bool blocked = false;  // an https address while tls is neither on nor off: fetched by no means
};

// With tls off (and for every address but an https one with tls on) as
// split_download_url says: "host:80" or "host:443" in the Host line, clear
// text to port 80; an authority that names a port is resolved as written,
// port and all (which no resolver knows). An https address (the scheme in
// any case) with tls on is fetched over TLS from the port it names or 443,
// and its Host line is the authority as written, ":443" added when it names
// no port. An IPv6 literal is connected to without its brackets.
DownloadRoute route_download(const char* url, TlsMode tls);

// The route by rules: route_download's, or download_update's.
DownloadRoute route_address(const char* url, TlsMode tls, RouteRules rules);

// The address's scheme is https, in any case.
bool is_https(const std::string& address);

// The request target: the address's path and query for the server itself,
// the whole address for a proxy that forwards the request.
enum class TargetForm { origin, absolute };

// The GET request for url, with user_agent as its User-Agent (the default
// one when empty); false when its target, in the form it is sent, is longer
// than kMaxRequestTarget bytes.
bool build_download_request(std::string& request, const char* url, const char* host_line,
                            TargetForm form = TargetForm::origin, const std::string& user_agent = std::string());

// The same request asking for the rest of the body from byte from, only if
// the file is still the one validator names (an ETag or a Last-Modified
// date); else the server sends the whole new file.
std::string resume_request(const std::string& request, std::uint64_t from, const std::string& validator);

// The address can be sent: it has "//" and no blank or control byte.
bool download_url_acceptable(const char* url);

// The address of the signature file beside url's file: ".minisig" after its
// path, before any query or fragment ("/" + ".minisig" where it has no path).
std::string signature_address(const std::string& url);

// The address of a file beside url's: suffix after its path, before any
// query or fragment ("/" + suffix where it has no path).
std::string sibling_address(const std::string& url, const std::string& suffix);

// What an address needs before anything is sent to it: it can be sent, its
// texts fit, a port it names is one, and it carries no user part
// ("user:password@"), which no request may carry to a server or a proxy.
inline bool address_sendable(const char* url, const DownloadRoute& route) {
    return route.fits && route.valid && route.host_text.find('@') == std::string::npos && download_url_acceptable(url);
}

// The Host line of a request a proxy forwards: the address's authority as
// written when it names a port, else with the announced port added; by
// download_update's rules, the route's own. A proxy takes the host and port from the
// absolute form, so the Host line must name the same ones.
std::string forwarded_host_line(const DownloadRoute& route);

}  // namespace nimbrel
