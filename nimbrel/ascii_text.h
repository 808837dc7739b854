// Comparing names the way HTTP, ini files and Windows device names compare
// them: ASCII letters in either case, whatever the process's locale; and
// the ASCII classes HTTP's texts are read by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace nimbrel {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A space or a tab: HTTP's blanks.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value of a hexadecimal digit, in either case; -1 for anything else.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// count bytes as lowercase hexadecimal digits, two a byte, the first byte first.
inline std::string lower_hex(const std::uint8_t* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// tchar of RFC 9110: what a token (a field's name, a scheme, an extension's
// name or bare value) is made of.
inline bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The length bytes at text equal name, ASCII letters in either case.
inline bool equal_ignoring_case(const char* text, std::size_t length, const char* name) {
    if (length != std::strlen(name)) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (ascii_lower(text[i]) != ascii_lower(name[i])) return false;
    }
    return true;
}

// Not empty, and only letters, digits, "-", "." and "_": what host names and
// the settings' keys are made of.
inline bool is_name_text(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

// text without the blanks, tabs and line ends at its two ends.
inline std::string trim_blanks(const std::string& text) {
    const char* blanks = " \t\r\n";
    const std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

inline bool equal_ignoring_case(const std::string& text, const char* name) {
    return equal_ignoring_case(text.data(), text.size(), name);
}

}  // namespace nimbrel
