// An HTTP proxy's address as the settings and the system write it, and the
// proxy setting's forms. settings.cpp judges the setting with it; proxy.h
// chooses routes with it.
#pragma once

#include <string>
#include <utility>

namespace nimbrel {

struct ProxyAddress {
    ProxyAddress() = default;
    ProxyAddress(std::string name, unsigned number) : host(std::move(name)), port(number) {}

    std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
    unsigned port = 0;
    // The credentials written in the proxy's own address
    // ("http://user:password@host:port"), percent-decoded: offered to that
    // proxy alone, with Basic, when it asks for them.
    bool has_credentials = false;
    std::string user;
    std::string password;
};

enum class ProxyMode { off, address, system, invalid };

// The proxy setting: empty or "off", "system", or
// "http://[user[:password]@]host:port" (words and scheme in any case, a "/"
// after the port allowed, the host a name, an IPv4 address or a bracketed
// IPv6 address, the port 1 to 65535, the credentials percent-encoded where
// they hold ":", "@" or "%"). address is filled for the last.
ProxyMode proxy_mode(const std::string& value, ProxyAddress* address = nullptr);

// "host:port", "[v6]:port": the proxy as an account names it (no credentials).
std::string proxy_shown(const ProxyAddress& proxy);

// "[user[:password]@]host[:port]": the port may be left out where
// default_port is not 0.
bool read_proxy_authority(const std::string& text, unsigned default_port, ProxyAddress& address);

}  // namespace nimbrel
