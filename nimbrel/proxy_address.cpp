#include "proxy_address.h"

#include "ascii_text.h"
#include "net/authority.h"

namespace nimbrel {

namespace {

// text with its %XX escapes decoded; false for a "%" without two hexadecimal digits.
bool percent_decoded(const std::string& text, std::string& decoded) {
    decoded.clear();
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return false;
        decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        i += 2;
    }
    return true;
}

}  // namespace

std::string proxy_shown(const ProxyAddress& proxy) {
    return (proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host) + ":" +
           std::to_string(proxy.port);
}

bool read_proxy_authority(const std::string& text, unsigned default_port, ProxyAddress& address) {
    const Authority authority = parse_authority(text, default_port);
    if (!authority.well_formed || authority.port == 0) return false;
    if (!authority.ip_literal() && !is_name_text(authority.host)) return false;
    address.host = authority.host;
    address.port = authority.port;
    if (!authority.has_user_part) return true;
    const std::string::size_type colon = authority.user_part.find(':');
    address.has_credentials = true;
    return percent_decoded(authority.user_part.substr(0, colon), address.user) &&
           percent_decoded(colon == std::string::npos ? std::string() : authority.user_part.substr(colon + 1),
                           address.password) &&
           !address.user.empty();
}

ProxyMode proxy_mode(const std::string& value, ProxyAddress* address) {
    if (value.empty() || equal_ignoring_case(value, "off")) return ProxyMode::off;
    if (equal_ignoring_case(value, "system")) return ProxyMode::system;
    static const char kScheme[] = "http://";
    if (value.size() < sizeof kScheme - 1 || !equal_ignoring_case(value.data(), sizeof kScheme - 1, kScheme)) {
        return ProxyMode::invalid;
    }
    std::string authority = value.substr(sizeof kScheme - 1);
    if (!authority.empty() && authority.back() == '/') authority.pop_back();
    ProxyAddress read;
    if (!read_proxy_authority(authority, 0, read)) return ProxyMode::invalid;
    if (address != nullptr) *address = read;
    return ProxyMode::address;
}

}  // namespace nimbrel
