/*
 * Builds the library's settings from the [nimbrel] section of nimbrel.ini beside the module, then
 * lets environment variables override it key by key, and judges whether the result can be used.
 * kKeys ties each setting to its ini key, its variable and its Settings field, and parse_ini,
 * read_settings and settings_problem all walk it in that order. load_settings runs once, when this
 * file's statics are initialized: it prints the problems read_settings collected to stderr and
 * keeps the result for settings(). value_problem is the single check a value meets, whether it is
 * being reported at read time, judged before a query or used as the User-Agent.
 */
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ascii_text.h"
#include "platform/platform.h"
#include "proxy_address.h"

namespace nimbrel {

namespace {

// One setting's three names; the order of kKeys decides the order in which settings are read,
// checked and reported.
struct SettingKey {
    const char* ini_key;
    const char* environment_variable;
    std::string Settings::*field;
};

const SettingKey kKeys[] = {
    {"service_host", "NIMBREL_SERVICE_HOST", &Settings::service_host},
    {"expected_service_address", "NIMBREL_EXPECTED_SERVICE_ADDRESS", &Settings::expected_service_address},
    {"token_secret", "NIMBREL_TOKEN_SECRET", &Settings::token_secret},
    {"tls", "NIMBREL_TLS", &Settings::tls},
    {"service_tls", "NIMBREL_SERVICE_TLS", &Settings::service_tls},
    {"proxy", "NIMBREL_PROXY", &Settings::proxy},
    {"user_agent", "NIMBREL_USER_AGENT", &Settings::user_agent},
};
// Sizes the found array that parse_ini fills and read_settings then consults, one flag per kKeys
// entry.
constexpr std::size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

const char kByteOrderMark[] = "\xEF\xBB\xBF";

// A value as the profile functions give it, with a comment after " ;" cut
// off; a quoted value is taken between its quotes, blanks and all.
std::string profile_value(const std::string& raw) {
    // Trimmed first, so in "a b" ; c the quote at 0 pairs with the one at 4 and gives a b; a quote
    // that is never closed falls through and is kept as text.
    std::string value = trim_blanks(raw);
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
        std::string::size_type close = value.find(value[0], 1);
        if (close != std::string::npos) return value.substr(1, close - 1);
    }
    // Only a ';' after a blank starts a comment: abc ;note gives abc, but a;b stays a;b.
    for (std::string::size_type at = 0; (at = value.find(';', at)) != std::string::npos; ++at) {
        if (at > 0 && (value[at - 1] == ' ' || value[at - 1] == '\t')) return trim_blanks(value.substr(0, at));
    }
    return value;
}

TlsMode tls_mode_of(const std::string& value) {
    // Compared ignoring case, so OFF and On both count.
    if (value.empty() || equal_ignoring_case(value, "off")) return TlsMode::off;
    if (equal_ignoring_case(value, "on")) return TlsMode::on;
    return TlsMode::invalid;
}

// Why a setting's value cannot be used; null when it can. Never the value itself.
const char* value_problem(const std::string Settings::*field, const std::string& value) {
    // Each field is matched by its member pointer; of kKeys' fields, only token_secret reaches the
    // last branch.
    if (field == &Settings::service_host) {
        if (value.empty()) return "is empty";
        for (unsigned char c : value) {
            // Bytes up to 0x20 include the space, so a host such as "a b" is refused.
            if (c <= 0x20 || c == 0x7f) return "holds a blank or a control character";
        }
    } else if (field == &Settings::tls || field == &Settings::service_tls) {
        if (tls_mode_of(value) == TlsMode::invalid) return "is neither on nor off";
    } else if (field == &Settings::proxy) {
        if (proxy_mode(value) == ProxyMode::invalid) return "is not off, system or an address http://host:port";
    } else if (field == &Settings::user_agent) {
        // Sent as written: any byte but a control character, which would end or split its line.
        for (unsigned char c : value) {
            if (c < 0x20 || c == 0x7f) return "holds a control character; the default User-Agent is sent instead";
        }
        // A value of exactly kMaxUserAgentLength (256) bytes still passes; 257 bytes do not.
        if (value.size() > kMaxUserAgentLength) return "is longer than 256 bytes; the default User-Agent is sent instead";
    } else if (field == &Settings::expected_service_address) {
        if (!is_canonical_ipv4(value)) return "is not a dotted IPv4 address without leading zeros";
    } else {
        bool printable = true;
        for (char c : value) printable = printable && c >= 0x20 && c <= 0x7e;
        if (value.size() != kTokenSecretLength || !printable) return "is not exactly 10 printable ASCII characters";
    }
    return nullptr;
}

// A key as the settings are named: letters, digits, "_", "-" and ".". Anything
// else before a line's "=" (a typo such as "token_secret: value") may hold a
// value, so such a line is named by its number only.
bool well_formed_key(const std::string& key) { return is_name_text(key); }

// One problem line for each kind, however often it occurs.
struct RepeatedProblem {
    std::string first;
    std::size_t count = 0;
    void add(const std::string& problem) {
        // Only the first occurrence's text is kept; later ones only raise count.
        if (count++ == 0) first = problem;
    }
    void report(std::vector<std::string>& problems, const char* more) const {
        if (count == 0) return;
        // Three unknown keys give the first key's line followed by " (and 2 more unknown keys)".
        problems.push_back(count == 1 ? first : first + " (and " + std::to_string(count - 1) + " more " + more + ")");
    }
};

// Reads [nimbrel] as Windows' profile functions read an ini file: section and
// key names in any case, the first occurrence of a key, ";" and "#" lines as
// comments, a leading byte-order mark skipped. Keys found are marked in found.
void parse_ini(const std::string& content, Settings& values, bool (&found)[kKeyCount], std::vector<std::string>& problems,
               bool& section_seen) {
    // The mark is skipped only at the very start, and line numbering does not change, since it
    // counts newlines.
    std::string::size_type at = content.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
    bool in_section = false;
    RepeatedProblem unknown;
    RepeatedProblem malformed;
    // line counts every line, blank and comment lines included, so a reported number is the file's
    // own line number.
    for (std::size_t line = 1; at < content.size(); ++line) {
        std::string::size_type end = content.find('\n', at);
        if (end == std::string::npos) end = content.size();
        const std::string text = trim_blanks(content.substr(at, end - at));
        // Steps past the newline; on a last line without one, at becomes size() + 1 and the loop
        // ends.
        at = end + 1;
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        if (text[0] == '[') {
            const std::string::size_type close = text.find(']');
            // A header without ']' also leaves the section; names are compared trimmed and
            // ignoring case, so [ Nimbrel ] counts, and a later [nimbrel] enters the section
            // again.
            in_section = close != std::string::npos && equal_ignoring_case(trim_blanks(text.substr(1, close - 1)), kSettingsSection);
            section_seen = section_seen || in_section;
            continue;
        }
        // Lines of other sections are skipped entirely, unknown keys included.
        if (!in_section) continue;
        const std::string::size_type equals = text.find('=');
        const std::string key = equals == std::string::npos ? std::string() : trim_blanks(text.substr(0, equals));
        if (!well_formed_key(key)) {
            malformed.add("line " + std::to_string(line) + " of [nimbrel] is not a well-formed key = value");
            continue;
        }
        bool known = false;
        for (std::size_t i = 0; i < kKeyCount; ++i) {
            if (!equal_ignoring_case(key, kKeys[i].ini_key)) continue;
            known = true;
            // found makes the first occurrence win; a repeat is still counted as known, so it is
            // not reported as unknown.
            if (!found[i]) values.*kKeys[i].field = profile_value(text.substr(equals + 1));
            found[i] = true;
        }
        if (!known) unknown.add("unknown key \"" + key + "\" in [nimbrel]");
    }
    unknown.report(problems, "unknown keys");
    malformed.report(problems, "such lines");
}

// Adapts the platform lookup to the plain function pointer that read_settings takes.
bool environment_lookup(const char* name, std::string& value) { return platform::environment_variable(name, value); }

Settings load_settings() {
    // Any exception while reading, such as a failed allocation, ends in empty settings, and
    // settings_problem reports their empty service_host.
    try {
        const std::string path = platform::module_directory() + kSettingsFileName;
        std::vector<std::string> problems;
        std::vector<std::string> environment_problems;
        Settings values = read_settings(path, environment_lookup, &problems, &environment_problems);
        for (const std::string& problem : problems) {
            // File problems are prefixed with the path, environment problems with the environment
            // alone; neither kind holds a value.
            std::fprintf(stderr, "nimbrel: %s: %s\n", path.c_str(), problem.c_str());
        }
        for (const std::string& problem : environment_problems) {
            std::fprintf(stderr, "nimbrel: the environment: %s\n", problem.c_str());
        }
        return values;
    } catch (...) {
        return Settings();  // unusable settings: queries then refuse to run
    }
}

const Settings loaded_settings = load_settings();

}  // namespace

const Settings& settings() { return loaded_settings; }

Settings read_settings(const std::string& ini_path, bool (*lookup)(const char* name, std::string& value),
                       std::vector<std::string>* problems, std::vector<std::string>* environment_problems) {
    std::vector<std::string> found_in_environment;
    Settings values;
    std::vector<std::string> found_problems;
    // found marks the keys the file gave, which decides which file values are checked below.
    bool found[kKeyCount] = {};
    std::string content;
    switch (platform::read_regular_file(ini_path.c_str(), content)) {
        case platform::FileRead::missing:
            // A missing file is no problem: the environment alone may give every setting.
            break;
        case platform::FileRead::not_regular:
            found_problems.push_back("is not a regular file; not read");
            break;
        case platform::FileRead::unreadable:
            found_problems.push_back("cannot be read");
            break;
        case platform::FileRead::read: {
            bool section_seen = false;
            parse_ini(content, values, found, found_problems, section_seen);
            if (!section_seen) found_problems.push_back("has no [nimbrel] section");
            break;
        }
    }
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        std::string value;
        // A variable that is set wins even when it is empty: NIMBREL_TLS set to nothing makes tls
        // empty, which means off, whatever the file says.
        if (lookup(kKeys[i].environment_variable, value)) {
            values.*kKeys[i].field = value;
            if (const char* problem = value_problem(kKeys[i].field, value)) {
                found_in_environment.push_back(std::string(kKeys[i].environment_variable) + " " + problem);
            }
        } else if (found[i]) {
            // Only a value the file gives, and that is used, is reported.
            if (const char* problem = value_problem(kKeys[i].field, values.*kKeys[i].field)) {
                found_problems.push_back(std::string(kKeys[i].ini_key) + " " + problem);
            }
        }
    }
    // The outputs are replaced as a whole, only after everything has been collected.
    if (problems != nullptr) *problems = found_problems;
    if (environment_problems != nullptr) *environment_problems = found_in_environment;
    return values;
}

bool is_canonical_ipv4(const std::string& text) {
    int parts = 0;
    std::string::size_type at = 0;
    while (true) {
        std::string::size_type end = text.find('.', at);
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
        }
        // A part has at most three digits, so atoi cannot overflow here.
        if (std::atoi(part.c_str()) > 255) return false;
        ++parts;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return parts == 4;
}

std::string settings_problem(const Settings& values) {
    // The service settings, service_tls and proxy among them; tls concerns only downloads.
    for (const SettingKey& key : kKeys) {
        // tls concerns only downloads, and an unusable user_agent gives way to the default.
        if (key.field == &Settings::tls || key.field == &Settings::user_agent) continue;
        const std::string& value = values.*key.field;
        // Only these three must be set; service_tls and proxy may stay empty and are left to
        // value_problem.
        const bool needed = key.field == &Settings::service_host || key.field == &Settings::expected_service_address ||
                            key.field == &Settings::token_secret;
        const std::string named = std::string("the setting ") + key.ini_key + " (" + key.environment_variable + ") ";
        if (needed && value.empty()) return named + "is not set, in nimbrel.ini or the environment";
        const char* problem = value_problem(key.field, value);
        // Only the first problem in kKeys order is returned: with no host and a bad secret, only
        // the host is named.
        if (problem != nullptr) return named + problem;
    }
    return std::string();
}

bool settings_usable(const Settings& values) { return settings_problem(values).empty(); }

std::string user_agent(const Settings& values) {
    // An unusable user_agent becomes empty, which gives the channel's default instead of failing
    // the request.
    return value_problem(&Settings::user_agent, values.user_agent) == nullptr ? values.user_agent : std::string();
}

TlsMode tls_mode(const Settings& values) { return tls_mode_of(values.tls); }

TlsMode service_tls_mode(const Settings& values) { return tls_mode_of(values.service_tls); }

}  // namespace nimbrel
