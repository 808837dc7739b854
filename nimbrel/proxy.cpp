#include "proxy.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ascii_text.h"
#include "net/authority.h"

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
// IP address (an IPv6 one with or without its brackets) names only itself.
bool no_proxy_names(const std::string& list, const std::string& host_name) {
    std::string host = lower(host_name);
    const bool literal = classify_host(host) != HostKind::name;
    while (!literal && !host.empty() && host.back() == '.') host.pop_back();
    return any_item(list, ", \t", [&](const std::string& item) {
        if (item == "*") return true;
        std::string entry = lower(item);
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
        if (literal) return entry == host;
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) return false;
        if (host == entry) return true;
        return host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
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
