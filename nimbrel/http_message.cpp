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

// Takes the comma-separated codings of one Transfer-Encoding field into the
// list's state: whether the last coding so far is chunked, and whether any
// coding but chunked (or identity) came before or with it.
void read_transfer_codings(Text value, bool& last_chunked, bool& other_coding) {
    const char* p = value.begin;
    while (p <= value.end) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(value.end - p)));
        const char* item_end = comma == nullptr ? value.end : comma;
        Text item = trimmed(Text{p, item_end});
        // Parameters (";q=...") belong to the coding before them.
        const char* semicolon = static_cast<const char*>(std::memchr(item.begin, ';', item.size()));
        if (semicolon != nullptr) item = trimmed(Text{item.begin, semicolon});
        if (item.size() > 0 && !names(item, "identity")) {
            // A chunked coding that is followed by another is no framing either.
            if (last_chunked) other_coding = true;
            last_chunked = names(item, "chunked");
            if (!last_chunked) other_coding = true;
        }
        if (comma == nullptr) break;
        p = comma + 1;
    }
}

}  // namespace

std::string origin_form(const char* address) {
    const char* slashes = std::strstr(address, "//");
    const char* path = slashes == nullptr ? address : std::strchr(slashes + 2, '/');
    if (path == nullptr) return "/";
    const char* fragment = std::strchr(path, '#');
    return fragment == nullptr ? std::string(path) : std::string(path, fragment);
}

std::string absolute_form(const char* address) {
    // The fragment is the client's own: no request carries it.
    std::string target(address, std::strcspn(address, "#"));
    const std::string::size_type slashes = target.find("//");
    if (slashes == std::string::npos || target.find('/', slashes + 2) == std::string::npos) target += '/';
    return target;
}

ResponseHead parse_response_head(const char* header, std::size_t size) {
    ResponseHead head;
    const char* const end = header + size;
    bool first_line = true;
    bool length_seen = false;
    bool last_chunked = false;
    bool other_coding = false;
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
        } else if (names(name, "Transfer-Encoding")) {
            read_transfer_codings(value, last_chunked, other_coding);
        } else if (names(name, "Content-Encoding") && !names(value, "identity")) {
            head.content_coded = true;
        } else if (names(name, "Location") && !head.has_location) {
            head.has_location = true;
            head.location.assign(value.begin, value.end);
        }
    }
    head.transfer_coded = other_coding;
    // Without a transfer coding the length fields frame the body, and must be sound.
    const bool coded = last_chunked || other_coding;
    if (!coded && head.framing == BodyFraming::invalid) return head;
    const bool bodiless = head.status_valid && (head.status / 100 == 1 || head.status == 204 || head.status == 304);
    if (bodiless) {
        head.framing = BodyFraming::length;
        head.length = 0;
    } else if (last_chunked && !other_coding) {
        head.framing = BodyFraming::chunked;  // the chunked coding wins over any length field
        head.length = 0;
    } else if (other_coding) {
        head.framing = BodyFraming::to_close;  // a transfer coding overrides any length
        head.length = 0;
    } else if (length_seen) {
        head.framing = BodyFraming::length;
    }
    return head;
}

}  // namespace nimbrel
