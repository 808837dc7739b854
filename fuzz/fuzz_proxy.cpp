// The proxy setting, the variables, the user's proxy settings and a
// configuration script's answer: whatever they hold, a route names a usable
// host and port or none, and the lists' plainest entries (the host itself,
// "*") always take the host out.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proxy.h"

namespace {

std::map<std::string, std::string> variables;

bool lookup(const char* name, std::string& value) {
    const auto found = variables.find(name);
    if (found == variables.end()) return false;
    value = found->second;
    return true;
}

bool usable(const nimbrel::ProxyAddress& address) {
    if (address.host.empty() || address.port < 1 || address.port > 65535) return false;
    for (unsigned char c : address.host) {
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

void check(const nimbrel::ProxyRoute& route) {
    using Route = nimbrel::ProxyRoute;
    if (route.kind == Route::Kind::proxy) assert(usable(route.address));
    if (route.kind == Route::Kind::unusable) assert(route.note == Route::Note::unusable_system_proxy);
    if (route.note == Route::Note::unusable_system_proxy) assert(route.kind == Route::Kind::unusable);
}

// A host that a list names plainly: no list separator and no pattern in it.
bool plain(const std::string& host) {
    return !host.empty() && host.find_first_of("*;, \t\r\n") == std::string::npos && host.front() != '.' &&
           host.back() != '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Fields, one a line: setting, http_proxy, https_proxy, no_proxy, the
    // user's proxy and bypass list, the host, and whether the request is https.
    std::vector<std::string> fields(8);
    std::size_t field = 0;
    for (std::size_t i = 0; i < size && field < fields.size(); ++i) {
        if (data[i] == '\n') {
            ++field;
        } else {
            fields[field] += static_cast<char>(data[i]);
        }
    }
    const std::string& host = fields[6];
    const bool https = !fields[7].empty() && (fields[7][0] & 1) != 0;

    nimbrel::ProxyAddress address;
    if (nimbrel::proxy_mode(fields[0], &address) == nimbrel::ProxyMode::address) {
        assert(usable(address));
        nimbrel::ProxyAddress again;
        assert(nimbrel::proxy_mode("http://" + address.host + ":" + std::to_string(address.port), &again) ==
               nimbrel::ProxyMode::address);
        assert(again.host == address.host && again.port == address.port);
    }

    variables = {{"http_proxy", fields[1]}, {"https_proxy", fields[2]}, {"no_proxy", fields[3]}};
    check(nimbrel::proxy_from_environment(https, host, lookup));
    if (plain(host)) {
        for (const std::string& exceptions : {host, std::string("*"), "other.example, " + host}) {
            variables["no_proxy"] = exceptions;
            assert(nimbrel::proxy_from_environment(https, host, lookup).kind == nimbrel::ProxyRoute::Kind::direct);
        }
    }

    // A configuration script's answer: proxies that can be used, or direct, and nothing past a list of none.
    const nimbrel::ProxyRoute scripted = nimbrel::proxy_from_script_answer(fields[4] + ";" + fields[5]);
    if (scripted.kind == nimbrel::ProxyRoute::Kind::unusable) assert(scripted.fallbacks.empty());
    for (const nimbrel::ProxyRoute& entry : scripted.fallbacks) {
        assert(entry.kind != nimbrel::ProxyRoute::Kind::unusable && entry.fallbacks.empty());
        if (entry.kind == nimbrel::ProxyRoute::Kind::proxy) assert(usable(entry.address));
    }
    if (scripted.kind == nimbrel::ProxyRoute::Kind::proxy) assert(usable(scripted.address));

    nimbrel::UserProxySettings user{(size & 1) != 0, fields[4], fields[5]};
    check(nimbrel::proxy_from_user_settings(user, https, host));
    if (plain(host)) {
        for (const std::string& bypass : {host, std::string("*"), "other.example;" + host}) {
            user.bypass = bypass;
            assert(nimbrel::proxy_from_user_settings(user, https, host).kind == nimbrel::ProxyRoute::Kind::direct);
        }
    }
    return 0;
}
