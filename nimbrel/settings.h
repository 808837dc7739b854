// The library's settings, taken once when the module is loaded.
#pragma once

#include <string>
#include <vector>

namespace nimbrel {

struct Settings {
    std::string service_host;
    std::string expected_service_address;
    std::string token_secret;
    std::string tls;  // "off" (or empty) or "on": https addresses of downloads over TLS
    std::string service_tls;  // "off" (or empty) or "on": both queries over TLS to port 443
    std::string proxy;  // "off" (or empty), "system" or "http://host:port": what both channels connect through
    std::string user_agent;  // empty for the default; else the User-Agent both channels send
};

enum class TlsMode { off, on, invalid };
TlsMode tls_mode(const Settings& values);
TlsMode service_tls_mode(const Settings& values);

constexpr const char* kSettingsFileName = "nimbrel.ini";
constexpr const char* kSettingsSection = "nimbrel";
constexpr std::size_t kTokenSecretLength = 10;
constexpr std::size_t kMaxUserAgentLength = 256;

// The User-Agent the user_agent setting gives: empty (the channel's own
// default) when it is not set or cannot be used.
std::string user_agent(const Settings& values);

// The settings as the module found them at load; never changes afterwards.
const Settings& settings();

// Reads [nimbrel] of the ini file at ini_path as Windows' profile functions
// read it (a missing file gives empty values), then lets each environment
// variable that is set override its key. lookup(name, value) gives a
// variable's value and whether it is set. problems, when given, receives why
// a file that is present cannot be used: the key and the reason, never a value.
// environment_problems, when given, receives the same for each variable that
// is set: its name and the reason.
Settings read_settings(const std::string& ini_path, bool (*lookup)(const char* name, std::string& value),
                       std::vector<std::string>* problems = nullptr,
                       std::vector<std::string>* environment_problems = nullptr);

// Dotted IPv4 as inet_ntop writes it: four numbers 0-255, no leading zeros.
bool is_canonical_ipv4(const std::string& text);

// The service settings (host, address, secret, service_tls) and proxy are
// present where they must be and well formed; otherwise no query is sent.
bool settings_usable(const Settings& values);

// Why not, in words ("the setting token_secret (NIMBREL_TOKEN_SECRET) is not
// exactly 10 printable ASCII characters"), never a value; empty when they are.
std::string settings_problem(const Settings& values);

}  // namespace nimbrel
