/*
 * Parses the text of an address's authority into an Authority and tells IP literals from names.
 * classify_host tries dotted IPv4 text first, then IPv6 text, but only when the host holds a
 * colon. parse_authority splits off the user part at the last "@", reads a bracketed or bare host,
 * then the port digits. Any early return leaves well_formed false, but keeps the fields already
 * filled in. address_authority cuts the authority out of a whole address and hands it to
 * parse_authority.
 */
#include "net/authority.h"

#include <cstdlib>

#include "ascii_text.h"

namespace nimbrel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four decimal numbers of 0 to 255 without leading zeros, as inet_pton reads them.
bool is_ipv4_text(const std::string& text, std::string::size_type from = 0) {
    int parts = 0;
    std::string::size_type at = from;
    while (true) {
        const std::string::size_type start = at;
        unsigned value = 0;
        while (at < text.size() && is_digit(text[at]) && at - start < 3) value = value * 10 + (text[at++] - '0');
        const std::string::size_type digits = at - start;
        // A part with no digits, a part over 255, or a part of more than one digit starting with 0
        // is refused. So "256", "01" and an empty part between two dots all fail, while "0"
        // passes. The three-digit cap above makes "1234" read as 123 and then fail on the 4.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        ++parts;
        // The end of the text is accepted only after exactly four parts. When called from
        // is_ipv6_text, the dotted ending must therefore run to the end of the whole text.
        if (at == text.size()) return parts == 4;
        if (text[at] != '.' || parts == 4) return false;
        ++at;
    }
}

// RFC 4291's text form: eight groups of one to four hexadecimal digits, one
// "::" standing for one or more groups of zeros, and an IPv4 address in
// place of the last two groups.
bool is_ipv6_text(const std::string& text) {
    int groups = 0;
    bool elided = false;
    std::string::size_type at = 0;
    // A leading "::" is the elision itself. "::" alone is accepted at once.
    if (text.compare(0, 2, "::") == 0) {
        elided = true;
        at = 2;
        if (at == text.size()) return true;
    } else if (text.empty() || text[0] == ':') {
        // Empty text, or a single leading colon as in ":1::2", cannot start a group.
        return false;
    }
    while (true) {
        const std::string::size_type start = at;
        while (at < text.size() && hex_value(text[at]) >= 0 && at - start < 4) ++at;
        // Hex digits followed by a dot make the group just scanned the start of an IPv4 ending.
        // The scan restarts at start, and is_ipv4_text must reach the text's end, so nothing may
        // follow it.
        if (at < text.size() && text[at] == '.') {
            // The dotted ending: two groups' worth.
            if (!is_ipv4_text(text, start)) return false;
            groups += 2;
            break;
        }
        // No hex digit where a group must be, as in "1:::2" after its "::". Five hex digits stop
        // after four and then fail the ':' test below.
        if (at == start) return false;
        ++groups;
        if (at == text.size()) break;
        if (text[at] != ':') return false;
        ++at;
        // A second colon right after the first is the one "::" allowed. A trailing "::", as in
        // "1::", ends the text.
        if (at < text.size() && text[at] == ':') {
            if (elided) return false;
            elided = true;
            ++at;
            if (at == text.size()) break;
        } else if (at == text.size()) {
            return false;  // a lone ":" at the end
        }
    }
    // With an elision, the written groups must leave room for at least one elided group:
    // "1:2:3:4:5:6:7::" has seven and passes, while eight groups plus "::" fail. Without an
    // elision there must be exactly eight groups, an IPv4 ending counting as two.
    return elided ? groups < 8 : groups == 8;
}

}  // namespace

HostKind classify_host(const std::string& host) {
    if (is_ipv4_text(host)) return HostKind::ipv4;
    if (host.find(':') != std::string::npos && is_ipv6_text(host)) return HostKind::ipv6;
    return HostKind::name;
}

std::string Authority::uri_host() const { return kind == HostKind::ipv6 ? "[" + host + "]" : host; }

std::string Authority::with_port(unsigned other_port) const { return uri_host() + ":" + std::to_string(other_port); }

Authority parse_authority(const std::string& text, unsigned default_port) {
    Authority authority;
    authority.written = text;
    authority.port = default_port;
    // The last "@" splits off the user part, so a user part may hold "@" itself: "a@b@host" gives
    // user "a@b" and host "host".
    const std::string::size_type at = text.rfind('@');
    std::string rest = text;
    if (at != std::string::npos) {
        authority.has_user_part = true;
        authority.user_part = text.substr(0, at);
        rest = text.substr(at + 1);
    }
    std::string::size_type port_colon = std::string::npos;
    if (!rest.empty() && rest[0] == '[') {
        const std::string::size_type close = rest.find(']');
        // An unclosed bracket returns with no host and with well_formed false.
        if (close == std::string::npos) return authority;
        authority.host = rest.substr(1, close - 1);
        // Brackets around anything but an IPv6 literal, such as "[host]", are refused. host keeps
        // the text between them, but kind stays name.
        if (classify_host(authority.host) != HostKind::ipv6) return authority;
        authority.kind = HostKind::ipv6;
        if (close + 1 < rest.size()) {
            // After "]", only ":" and a port may follow; "[::1]x" is refused.
            if (rest[close + 1] != ':') return authority;
            port_colon = close + 1;
        }
    } else {
        // Without brackets, the first colon starts the port. A bare "::1" therefore gives an empty
        // host and port text ":1", which fails the digits check.
        port_colon = rest.find(':');
        authority.host = rest.substr(0, port_colon);
        authority.kind = classify_host(authority.host);
    }
    if (port_colon != std::string::npos) {
        const std::string digits = rest.substr(port_colon + 1);
        // The port must be one to five decimal digits and nothing else, so atoi cannot overflow
        // and a sign or a space is refused. "99999" passes here and is caught by the range test
        // below.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return authority;
        }
        authority.port_written = true;
        authority.port = static_cast<unsigned>(std::atoi(digits.c_str()));
        // port_written and port are already set when the range test fails: "host:0" leaves port 0
        // with well_formed false.
        if (authority.port < 1 || authority.port > 65535) return authority;
    }
    // Every check has passed here. Only an empty host, as in ":80" or "user@:80", still leaves the
    // authority not well formed.
    authority.well_formed = !authority.host.empty();
    return authority;
}

Authority address_authority(const std::string& address, unsigned default_port) {
    const std::string::size_type slashes = address.find("//");
    // An address without "//" gets the authority of empty text: no host, the default port, and
    // well_formed false.
    if (slashes == std::string::npos) return parse_authority(std::string(), default_port);
    const std::string::size_type start = slashes + 2;
    const std::string::size_type end = address.find_first_of("/?#", start);
    return parse_authority(address.substr(start, end == std::string::npos ? std::string::npos : end - start),
                           default_port);
}

}  // namespace nimbrel
