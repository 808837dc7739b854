#include "proxy.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ascii_text.h"
#include "transport.h"

namespace nimbrel {

namespace {

constexpr unsigned kEnvironmentProxyPort = 1080;  // curl's, for a proxy named without a port
constexpr unsigned kUserSettingsProxyPort = 80;   // WinHTTP's

const char kScriptFailedNote[] =
    "nimbrel: the system's proxy configuration script could not be found, fetched or run: calls use the "
    "proxy the settings name, and connect nowhere where they name none\n";
const char kUnusableNote[] =
    "nimbrel: the system's proxy is not an http:// proxy with a host and a port, the only kind supported: "
    "calls that would go through it connect nowhere\n";

std::string lower(std::string text) {
    for (char& c : text) c = ascii_lower(c);
    return text;
}

bool starts_with_ignoring_case(const std::string& text, const char* prefix) {
    const std::size_t length = std::char_traits<char>::length(prefix);
    return text.size() >= length && equal_ignoring_case(text.data(), length, prefix);
}

// "host:port", or "host" when default_port is not 0.
bool read_host_port(const std::string& authority, unsigned default_port, ProxyAddress& address) {
    const std::string::size_type colon = authority.rfind(':');
    address.host = authority.substr(0, colon);
    address.port = default_port;
    if (colon != std::string::npos) {
        const std::string digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        address.port = static_cast<unsigned>(std::atoi(digits.c_str()));
    }
    // A host name or an IPv4 address.
    return is_name_text(address.host) && address.port >= 1 && address.port <= 65535;
}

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

// "[user[:password]@]host:port" (":port" optional when default_port is not 0).
bool read_proxy_authority(const std::string& authority, unsigned default_port, ProxyAddress& address) {
    const std::string::size_type at = authority.rfind('@');
    if (!read_host_port(at == std::string::npos ? authority : authority.substr(at + 1), default_port, address)) {
        return false;
    }
    if (at == std::string::npos) return true;
    const std::string credentials = authority.substr(0, at);
    const std::string::size_type colon = credentials.find(':');
    address.has_credentials = true;
    return percent_decoded(credentials.substr(0, colon), address.user) &&
           percent_decoded(colon == std::string::npos ? std::string() : credentials.substr(colon + 1), address.password) &&
           !address.user.empty();
}

// A proxy as the system names it: "[http://][user[:password]@]host[:port][/...]".
ProxyRoute system_entry(const std::string& text, unsigned default_port) {
    ProxyRoute route;
    std::string rest = trim_blanks(text);
    const std::string::size_type scheme_end = rest.find("://");
    if (scheme_end != std::string::npos) {
        if (!equal_ignoring_case(rest.substr(0, scheme_end), "http")) rest.clear();  // https, socks5, ...
        else rest = rest.substr(scheme_end + 3);
    }
    const std::string authority = rest.substr(0, rest.find('/'));
    if (read_proxy_authority(authority, default_port, route.address)) {
        route.kind = ProxyRoute::Kind::proxy;
    } else {
        route.kind = ProxyRoute::Kind::unusable;
        route.note = ProxyRoute::Note::unusable_system_proxy;
    }
    return route;
}

// Splits a list at any of separators, trims each item and leaves out the empty ones.
template <typename Visit>
bool any_item(const std::string& list, const char* separators, Visit visit) {
    std::string::size_type at = 0;
    while (at <= list.size()) {
        std::string::size_type end = list.find_first_of(separators, at);
        if (end == std::string::npos) end = list.size();
        const std::string item = trim_blanks(list.substr(at, end - at));
        if (!item.empty() && visit(item)) return true;
        at = end + 1;
    }
    return false;
}

// no_proxy's rule: "*", the host itself, or a domain the host lies in; an
// address matches only itself.
bool no_proxy_names(const std::string& list, const std::string& host_text) {
    std::string host = lower(host_text);
    while (!host.empty() && host.back() == '.') host.pop_back();
    return any_item(list, ", \t", [&](const std::string& item) {
        if (item == "*") return true;
        std::string entry = lower(item);
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) return false;
        if (host == entry) return true;
        return !is_ipv4_literal(host) && host.size() > entry.size() &&
               host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
               host[host.size() - entry.size() - 1] == '.';
    });
}

// A bypass pattern: "*" stands for any characters, letters in either case.
// A "*" is taken back only to the last one seen, so a pattern of many stars
// costs its length times the host's, never more.
bool pattern_matches(const char* pattern, const char* text) {
    const char* star = nullptr;
    const char* star_text = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            star_text = text;
        } else if (*pattern != '\0' && ascii_lower(*pattern) == ascii_lower(*text)) {
            ++pattern;
            ++text;
        } else if (star != nullptr) {
            pattern = star + 1;
            text = ++star_text;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

bool bypass_names(const std::string& list, const std::string& host) {
    return any_item(list, "; \t,", [&](const std::string& item) {
        if (equal_ignoring_case(item, "<local>")) return host.find('.') == std::string::npos;
        return pattern_matches(item.c_str(), host.c_str());
    });
}

}  // namespace

ProxyMode proxy_mode(const std::string& value, ProxyAddress* address) {
    if (value.empty() || equal_ignoring_case(value, "off")) return ProxyMode::off;
    if (equal_ignoring_case(value, "system")) return ProxyMode::system;
    static const char kScheme[] = "http://";
    if (!starts_with_ignoring_case(value, kScheme)) return ProxyMode::invalid;
    std::string authority = value.substr(sizeof kScheme - 1);
    if (!authority.empty() && authority.back() == '/') authority.pop_back();
    ProxyAddress read;
    if (!read_proxy_authority(authority, 0, read)) return ProxyMode::invalid;
    if (address != nullptr) *address = read;
    return ProxyMode::address;
}

ProxyRoute proxy_from_environment(bool https, const std::string& host,
                                  bool (*lookup)(const char* name, std::string& value)) {
    std::string proxy;
    if (https) {
        if (!lookup("https_proxy", proxy)) lookup("HTTPS_PROXY", proxy);
    } else {
        lookup("http_proxy", proxy);
    }
    if (trim_blanks(proxy).empty()) return ProxyRoute();
    std::string exceptions;
    if (!lookup("no_proxy", exceptions)) lookup("NO_PROXY", exceptions);
    if (no_proxy_names(exceptions, host)) return ProxyRoute();
    return system_entry(proxy, kEnvironmentProxyPort);
}

ProxyRoute proxy_from_user_settings(const UserProxySettings& user, bool https, const std::string& host) {
    ProxyRoute route;
    std::string for_scheme;
    std::string for_all;
    any_item(user.proxy, "; \t", [&](const std::string& item) {
        const std::string::size_type equals = item.find('=');
        if (equals == std::string::npos) {
            if (for_all.empty()) for_all = item;
        } else if (for_scheme.empty() && equal_ignoring_case(trim_blanks(item.substr(0, equals)), https ? "https" : "http")) {
            for_scheme = item.substr(equals + 1);
        }
        return false;
    });
    const std::string& entry = for_scheme.empty() ? for_all : for_scheme;
    if (!entry.empty() && !bypass_names(user.bypass, host)) route = system_entry(entry, kUserSettingsProxyPort);
    return route;
}

ProxyRoute ProxyRoute::next_entry() const {
    ProxyRoute next = fallbacks.front();
    next.fallbacks.assign(fallbacks.begin() + 1, fallbacks.end());
    return next;
}

ProxyRoute proxy_from_script_answer(const std::string& list) {
    std::vector<ProxyRoute> entries;
    any_item(list, ";", [&](const std::string& item) {
        if (equal_ignoring_case(item, "DIRECT")) {
            entries.emplace_back();
            return false;
        }
        std::string proxy = item;
        if (starts_with_ignoring_case(proxy, "PROXY ")) proxy = trim_blanks(proxy.substr(6));
        else if (proxy.find(' ') != std::string::npos) return false;  // SOCKS, HTTPS and other kinds
        ProxyRoute entry = system_entry(proxy, kUserSettingsProxyPort);
        if (entry.kind == ProxyRoute::Kind::proxy) entries.push_back(entry);
        return false;
    });
    ProxyRoute route;
    route.kind = ProxyRoute::Kind::unusable;
    if (entries.empty()) return route;
    route = entries.front();
    route.fallbacks.assign(entries.begin() + 1, entries.end());
    return route;
}

void say_note_once(ProxyRoute::Note note) {
    static std::atomic<bool> said_script{false};
    static std::atomic<bool> said_unusable{false};
    switch (note) {
        case ProxyRoute::Note::none:
            return;
        case ProxyRoute::Note::script_failed:
            if (!said_script.exchange(true)) std::fputs(kScriptFailedNote, stderr);
            return;
        case ProxyRoute::Note::unusable_system_proxy:
            if (!said_unusable.exchange(true)) std::fputs(kUnusableNote, stderr);
            return;
    }
}

ProxyRoute system_proxy(const std::string& url, bool https, const std::string& host) {
    if (platform::system_proxy_source() == platform::SystemProxySource::environment) {
        return proxy_from_environment(https, host, platform::environment_variable);
    }
    // Without the user's settings the call connects directly.
    UserProxySettings user;
    if (!platform::read_user_proxy_settings(user)) return ProxyRoute();
    if (!user.automatic) return proxy_from_user_settings(user, https, host);
    std::string list;
    switch (platform::proxy_for_url(url, user, list)) {
        case platform::ScriptAnswer::answered:
            return proxy_from_script_answer(list);
        case platform::ScriptAnswer::none_found:
            // Auto-detection found no script here: the settings' own proxies, as without one.
            return proxy_from_user_settings(user, https, host);
        case platform::ScriptAnswer::failed:
            break;
    }
    // The script failed: the named proxy, and never a direct connection where there is none.
    if (!trim_blanks(user.proxy).empty()) {
        ProxyRoute route = proxy_from_user_settings(user, https, host);
        if (route.note == ProxyRoute::Note::none) route.note = ProxyRoute::Note::script_failed;
        return route;
    }
    ProxyRoute nowhere;
    nowhere.kind = ProxyRoute::Kind::unusable;
    nowhere.note = ProxyRoute::Note::script_failed;
    return nowhere;
}

ProxyRoute choose_proxy(const Settings& values, const std::string& url, bool https, const std::string& host) {
    ProxyRoute route;
    switch (proxy_mode(values.proxy, &route.address)) {
        case ProxyMode::off:
            break;
        case ProxyMode::address:
            route.kind = ProxyRoute::Kind::proxy;
            break;
        case ProxyMode::invalid:
            route.kind = ProxyRoute::Kind::unusable;  // the setting was said to be malformed at load
            break;
        case ProxyMode::system:
            route = system_proxy(url, https, host);
            say_note_once(route.note);
            break;
    }
    return route;
}

}  // namespace nimbrel
