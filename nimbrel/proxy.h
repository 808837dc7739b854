// Which HTTP proxy a request goes through: the proxy setting (off, one
// http:// proxy for everything, or the system's), and for the system's the
// platform's own rules: the variables curl reads on Linux, the user's proxy
// settings as WinHTTP reports them on Windows.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "proxy_address.h"
#include "settings.h"

namespace nimbrel {


struct ProxyRoute {
    enum class Kind {
        direct,   // no proxy
        proxy,    // through address
        unusable,  // through a proxy that cannot be used: the request goes nowhere
    };
    // Said once on standard error, the first time it comes up.
    enum class Note {
        none,
        script_failed,          // the system's configuration script could not be found, fetched or run
        unusable_system_proxy,  // the system names a proxy that is not an http:// host:port
    };
    Kind kind = Kind::direct;
    ProxyAddress address;
    Note note = Note::none;
    // A configuration script's later entries, each tried in turn when the
    // one before cannot be reached (a proxy, or direct where the script says
    // DIRECT).
    std::vector<ProxyRoute> fallbacks;

    bool through_proxy() const { return kind == Kind::proxy; }
    // The first fallback, with the ones after it as its own; fallbacks must not be empty.
    ProxyRoute next_entry() const;
};

// Writes a note's text on standard error the first time that note comes up
// in the process: each note once, whatever the others did.
void say_note_once(ProxyRoute::Note note);

// How a request for url, to host, goes; https when the request is for an
// https address (a download's scheme, or the queries with service_tls on).
ProxyRoute choose_proxy(const Settings& values, const std::string& url, bool https, const std::string& host);

// The variables curl reads, as it reads them: http_proxy (lower case only,
// as a CGI program could be handed HTTP_PROXY by its caller) or https_proxy,
// else HTTPS_PROXY; no_proxy, else NO_PROXY, a list of names and domain
// suffixes (a leading dot or none), with "*" for every host. An empty
// variable names no proxy. A proxy is "[http://][user@]host[:port][/]",
// port 1080 by default; any other scheme is refused.
ProxyRoute proxy_from_environment(bool https, const std::string& host,
                                  bool (*lookup)(const char* name, std::string& value));

using platform::UserProxySettings;

// The settings' named proxies, as a WinHTTP program takes them: the
// scheme's own entry, else the entry for every scheme, else none (port 80
// by default); a host the bypass list names ("<local>" for a name without a
// dot, "*" for any characters) is reached directly.
ProxyRoute proxy_from_user_settings(const UserProxySettings& user, bool https, const std::string& host);

// A configuration script's answer, its entries in order: "DIRECT", or a
// proxy ("host:port", "PROXY host:port", port 80 by default), separated by
// ";"; the first is the route, the rest its fallbacks. Entries of kinds not
// spoken (SOCKS, HTTPS) are left out; a list of none is unusable.
ProxyRoute proxy_from_script_answer(const std::string& list);

// The system's proxy for a request for url, to host, as this platform's
// programs take it. On Windows, where the user's settings ask for a
// configuration script or auto-detection, the script's answer; where
// auto-detection finds none, the settings' own proxies; where the script
// cannot be fetched or run, the named proxy, and where none is named, no
// connection (never a direct one), said once.
ProxyRoute system_proxy(const std::string& url, bool https, const std::string& host);

}  // namespace nimbrel
