#include "http_message.h"

#include <cstring>

#include "ascii_text.h"

namespace nimbrel {

namespace {

struct Text {
    const char* begin;
    const char* end;
    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Text trimmed(Text text) {
    while (text.begin < text.end && is_blank(*text.begin)) ++text.begin;
    while (text.end > text.begin && is_blank(text.end[-1])) --text.end;
    return text;
}

bool names(Text text, const char* name) { return equal_ignoring_case(text.begin, text.size(), name); }

// Plain decimal digits, leading zeros allowed, up to kMaxBodyLength.
bool read_length(Text value, std::uint64_t& length) {
    if (value.size() == 0) return false;
    length = 0;
    for (const char* p = value.begin; p < value.end; ++p) {
        if (!is_digit(*p)) return false;
        length = length * 10 + static_cast<std::uint64_t>(*p - '0');
        if (length > kMaxBodyLength) return false;
    }
    return true;
}

bool read_status_line(Text line, int& status) {
    static const char kVersion[] = "HTTP/1.";
    const std::size_t version_length = sizeof kVersion - 1;
    if (line.size() < version_length + 5 || std::memcmp(line.begin, kVersion, version_length) != 0) return false;
    const char* p = line.begin + version_length;
    if (!is_digit(p[0]) || p[1] != ' ' || !is_digit(p[2]) || !is_digit(p[3]) || !is_digit(p[4])) return false;
    if (line.size() > version_length + 5 && p[5] != ' ') return false;
    status = (p[2] - '0') * 100 + (p[3] - '0') * 10 + (p[4] - '0');
    return true;
}

}  // namespace

std::string origin_form(const char* address) {
    const char* slashes = std::strstr(address, "//");
    const char* path = slashes == nullptr ? address : std::strchr(slashes + 2, '/');
    if (path == nullptr) return "/";
    const char* fragment = std::strchr(path, '#');
    return fragment == nullptr ? std::string(path) : std::string(path, fragment);
}

ResponseHead parse_response_head(const char* header, std::size_t size) {
    ResponseHead head;
    const char* const end = header + size;
    bool first_line = true;
    bool length_seen = false;
    for (const char* line_start = header; line_start < end;) {
        const char* line_end = static_cast<const char*>(std::memchr(line_start, '\n', end - line_start));
        const char* next = line_end == nullptr ? end : line_end + 1;
        Text line{line_start, line_end == nullptr ? end : line_end};
        if (line.end > line.begin && line.end[-1] == '\r') --line.end;
        line_start = next;
        if (first_line) {
            first_line = false;
            head.status_valid = read_status_line(line, head.status);
            continue;
        }
        const char* colon = static_cast<const char*>(std::memchr(line.begin, ':', line.size()));
        if (line.size() == 0 || is_blank(*line.begin) || colon == nullptr) continue;
        const Text name = trimmed(Text{line.begin, colon});
        const Text value = trimmed(Text{colon + 1, line.end});
        if (names(name, "Content-Length")) {
            std::uint64_t length = 0;
            if (!read_length(value, length) || (length_seen && length != head.length)) {
                head.framing = BodyFraming::invalid;
            } else if (!length_seen) {
                head.length = length;
            }
            length_seen = true;
        } else if (names(name, "Transfer-Encoding") && !names(value, "identity")) {
            head.transfer_coded = true;
        } else if (names(name, "Content-Encoding") && !names(value, "identity")) {
            head.content_coded = true;
        }
    }
    if (head.framing == BodyFraming::invalid) return head;
    const bool bodiless = head.status_valid && (head.status / 100 == 1 || head.status == 204 || head.status == 304);
    if (bodiless) {
        head.framing = BodyFraming::length;
        head.length = 0;
    } else if (head.transfer_coded) {
        head.framing = BodyFraming::to_close;  // a transfer coding overrides any length
    } else if (length_seen) {
        head.framing = BodyFraming::length;
    }
    return head;
}

}  // namespace nimbrel
