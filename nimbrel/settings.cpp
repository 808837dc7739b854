#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace nimbrel {

namespace {

struct SettingKey {
    const char* ini_key;
    const char* environment_variable;
    std::string Settings::*field;
};

const SettingKey kKeys[] = {
    {"service_host", "NIMBREL_SERVICE_HOST", &Settings::service_host},
    {"expected_service_address", "NIMBREL_EXPECTED_SERVICE_ADDRESS", &Settings::expected_service_address},
    {"token_secret", "NIMBREL_TOKEN_SECRET", &Settings::token_secret},
};

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    std::string::size_type last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void read_ini(const std::string& path, Settings& values) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return;
    std::string line;
    bool in_section = false;
    int c;
    auto take_line = [&]() {
        std::string text = trim(line);
        line.clear();
        if (text.empty() || text[0] == ';' || text[0] == '#') return;
        if (text.front() == '[') {
            in_section = text.back() == ']' && trim(text.substr(1, text.size() - 2)) == kSettingsSection;
            return;
        }
        std::string::size_type equals = text.find('=');
        if (!in_section || equals == std::string::npos) return;
        std::string key = trim(text.substr(0, equals));
        for (const SettingKey& setting : kKeys) {
            if (key == setting.ini_key) values.*setting.field = trim(text.substr(equals + 1));
        }
    };
    while ((c = std::fgetc(file)) != EOF) {
        if (c == '\n') {
            take_line();
        } else {
            line += static_cast<char>(c);
        }
    }
    take_line();
    std::fclose(file);
}

const char* environment_lookup(const char* name) { return std::getenv(name); }

Settings load_settings() {
    try {
        return read_settings(platform::module_directory() + kSettingsFileName, environment_lookup);
    } catch (...) {
        return Settings();  // unusable settings: queries then refuse to run
    }
}

const Settings loaded_settings = load_settings();

}  // namespace

const Settings& settings() { return loaded_settings; }

Settings read_settings(const std::string& ini_path, const char* (*lookup)(const char* name)) {
    Settings values;
    read_ini(ini_path, values);
    for (const SettingKey& setting : kKeys) {
        const char* value = lookup(setting.environment_variable);
        if (value != nullptr) values.*setting.field = value;
    }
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
        if (std::atoi(part.c_str()) > 255) return false;
        ++parts;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return parts == 4;
}

bool settings_usable(const Settings& values) {
    if (values.service_host.empty() || !is_canonical_ipv4(values.expected_service_address)) return false;
    // The host goes into the request line and the Host line: no blank or control byte.
    for (unsigned char c : values.service_host) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    if (values.token_secret.size() != kTokenSecretLength) return false;
    for (char c : values.token_secret) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

}  // namespace nimbrel
