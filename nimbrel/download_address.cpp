#include "download_address.h"

#include <cstdlib>
#include <cstring>

#include "ascii_text.h"
#include "http_message.h"
#include "url_reference.h"
#include "wire.h"

namespace nimbrel {

namespace {

// The request's lines around its target and its Host line.
const char kRequestLineEnd[] =
    " HTTP/1.1\r\n"
    "Accept:*/*\r\n"
    "Accept-Language: zh-cn\r\n"
    // The body is saved as it arrives, so ask for it without a coding.
    "Accept-Encoding: identity\r\n"
    "Host: ";
const char kDefaultUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/31.0.1650.63 Safari/537.36";
const char kRequestEnd[] =
    "\r\n"
    // Without a length field the body runs until the server closes; ask it to close.
    "Connection: close\r\n"
    "\r\n";

// Copies at most kFixedTextSize - 1 bytes; false when the text was longer.
bool copy_fixed(char (&target)[kFixedTextSize], const char* from, std::size_t length) {
    const bool fits = length < kFixedTextSize;
    if (!fits) length = kFixedTextSize - 1;
    std::memcpy(target, from, length);
    target[length] = '\0';
    return fits;
}

}  // namespace

void split_download_url(const char* url, char (&host)[kFixedTextSize], char (&file_name)[kFixedTextSize],
                        int& port, bool* fits) {
    bool all_fit = true;
    host[0] = '\0';
    file_name[0] = '\0';
    port = std::strstr(url, "https:") != nullptr ? kHttpsPort : kHttpPort;
    const char* slashes = std::strstr(url, "//");
    if (slashes != nullptr) {
        const char* host_start = slashes + 2;
        const char* host_end = std::strchr(host_start, '/');
        const std::size_t host_length =
            host_end == nullptr ? std::strlen(host_start) : static_cast<std::size_t>(host_end - host_start);
        all_fit = copy_fixed(host, host_start, host_length);
        if (host_end != nullptr) {
            // The file name is the path's last part: the query and fragment are not.
            const char* path_end = host_end + std::strcspn(host_end, "?#");
            const char* name = host_end + 1;
            for (const char* p = host_end; p < path_end; ++p) {
                if (*p == '/') name = p + 1;
            }
            all_fit = copy_fixed(file_name, name, static_cast<std::size_t>(path_end - name)) && all_fit;
        }
    }
    if (fits != nullptr) *fits = all_fit;
}

std::string signature_address(const std::string& url) { return sibling_address(url, ".minisig"); }

std::string sibling_address(const std::string& url, const std::string& suffix) {
    // The path starts where the authority ends: at the first "/", "?" or "#" after "//".
    const std::string::size_type slashes = url.find("//");
    if (slashes == std::string::npos) return url + "/" + suffix;
    const std::string::size_type authority_end = url.find_first_of("/?#", slashes + 2);
    std::string address = url;
    if (authority_end == std::string::npos || url[authority_end] != '/') {
        // No path: "/" stands for it, before any query or fragment.
        address.insert(authority_end == std::string::npos ? url.size() : authority_end, "/" + suffix);
        return address;
    }
    const std::string::size_type path_end = url.find_first_of("?#", authority_end);
    address.insert(path_end == std::string::npos ? url.size() : path_end, suffix);
    return address;
}

bool is_https(const std::string& address) { return equal_ignoring_case(address_scheme(address), "https"); }

DownloadRoute route_download(const char* url, TlsMode tls) {
    DownloadRoute route;
    char host[kFixedTextSize];
    char file_name[kFixedTextSize];
    split_download_url(url, host, file_name, route.announced_port, &route.fits);
    route.host_text = host;
    route.file_name = file_name;
    route.connect_port = kHttpPort;
    const bool over_tls = tls != TlsMode::off && is_https(url);
    route.authority = address_authority(url, over_tls ? kHttpsPort : kHttpPort);
    const Authority& authority = route.authority;
    if (!over_tls) {
        // As it always was: the Host line names 443 when "https:" occurs
        // anywhere, and the request goes in clear text to port 80. With tls
        // on, only an https address is ever said to be on 443.
        if (tls == TlsMode::on) route.announced_port = kHttpPort;
        route.host_line = authority.written + ":" + std::to_string(route.announced_port);
        route.connect_host = authority.well_formed && !authority.port_written ? authority.host : authority.written;
        return route;
    }
    // An https address with tls on goes over TLS to its own port (443 unless
    // the address names one); with any other tls value it goes nowhere.
    route.tls = true;
    route.blocked = tls != TlsMode::on;
    route.valid = authority.well_formed;
    route.connect_host = authority.host;
    route.connect_port = authority.port;
    route.announced_port = static_cast<int>(authority.port);
    route.host_line = authority.port_written ? authority.written : authority.written + ":" + std::to_string(kHttpsPort);
    return route;
}

DownloadRoute route_address(const char* url, TlsMode tls, RouteRules rules) {
    if (rules == RouteRules::download_file) return route_download(url, tls);
    DownloadRoute route;
    route.rules = rules;
    char host[kFixedTextSize];
    char file_name[kFixedTextSize];
    split_download_url(url, host, file_name, route.announced_port, &route.fits);
    route.host_text = host;
    route.file_name = file_name;
    route.tls = is_https(url);
    route.blocked = !route.tls && !equal_ignoring_case(address_scheme(url), "http");
    route.authority = address_authority(url, route.tls ? kHttpsPort : kHttpPort);
    route.valid = route.authority.well_formed;
    route.connect_host = route.authority.host;
    route.connect_port = route.authority.port;
    route.announced_port = static_cast<int>(route.authority.port);
    route.host_line = route.authority.written;
    return route;
}

std::string forwarded_host_line(const DownloadRoute& route) {
    const Authority& authority = route.authority;
    if (route.rules == RouteRules::download_update) return route.host_line;
    if (authority.well_formed && authority.port_written) return authority.written;
    return authority.written + ":" + std::to_string(route.announced_port);
}

bool build_download_request(std::string& request, const char* url, const char* host_line, TargetForm form,
                            const std::string& user_agent) {
    const std::string target = form == TargetForm::absolute ? absolute_form(url) : origin_form(url);
    request.clear();
    if (target.size() > kMaxRequestTarget) return false;
    const char* agent = user_agent.empty() ? kDefaultUserAgent : user_agent.c_str();
    request.reserve(target.size() + std::strlen(host_line) + std::strlen(agent) + sizeof kRequestLineEnd +
                    sizeof kRequestEnd + 20);
    request.append("GET ").append(target).append(kRequestLineEnd).append(host_line);
    request.append("\r\nUser-Agent: ").append(agent).append(kRequestEnd);
    return true;
}

std::string resume_request(const std::string& request, std::uint64_t from, const std::string& validator) {
    // Before the blank line that ends the request.
    return request.substr(0, request.size() - 2) + "Range: bytes=" + std::to_string(from) + "-\r\nIf-Range: " +
           validator + "\r\n\r\n";
}

bool download_url_acceptable(const char* url) {
    if (std::strstr(url, "//") == nullptr) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p != 0; ++p) {
        if (*p <= 0x20 || *p == 0x7f) return false;
    }
    return true;
}

}  // namespace nimbrel
