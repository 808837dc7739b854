#include "http_message.h"

#include <cstring>
#include <vector>

#include "ascii_text.h"

namespace nimbrel {

namespace {

struct Text {
    const char* begin;
    const char* end;
    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
};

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

// Calls take(item) for each comma-separated item of a list field's value,
// trimmed, parameters (";q=...") cut off: they belong to the item before them.
template <typename Take>
void each_list_item(Text value, Take take) {
    const char* p = value.begin;
    while (p <= value.end) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(value.end - p)));
        const char* item_end = comma == nullptr ? value.end : comma;
        Text item = trimmed(Text{p, item_end});
        const char* semicolon = static_cast<const char*>(std::memchr(item.begin, ';', item.size()));
        if (semicolon != nullptr) item = trimmed(Text{item.begin, semicolon});
        if (item.size() > 0) take(item);
        if (comma == nullptr) break;
        p = comma + 1;
    }
}

// Takes the codings of one Transfer-Encoding field into the list's state:
// whether the last coding so far is chunked, and whether any coding but
// chunked (or identity) came before or with it.
void read_transfer_codings(Text value, bool& last_chunked, bool& other_coding) {
    each_list_item(value, [&](Text item) {
        if (names(item, "identity")) return;
        // A chunked coding that is followed by another is no framing either.
        if (last_chunked) other_coding = true;
        last_chunked = names(item, "chunked");
        if (!last_chunked) other_coding = true;
    });
}

// A content coding other than identity: an empty list is no coding.
bool content_coded(Text value) {
    bool coded = false;
    each_list_item(value, [&](Text item) { coded = coded || !names(item, "identity"); });
    return coded;
}

// A field value may hold no NUL and no CR (an LF ends its line).
bool value_sound(Text value) {
    return std::memchr(value.begin, '\0', value.size()) == nullptr &&
           std::memchr(value.begin, '\r', value.size()) == nullptr;
}

struct Field {
    Text name;
    std::string value;  // trimmed; the lines of a folded value joined by single blanks
};

// The header's fields after its status line, a folded line (one that starts
// with a blank) joined to the field above it, as a user agent must read
// obs-fold. A blank-led line with no field above it, and a line without a
// colon, are no field.
std::vector<Field> read_fields(const char* start, const char* end, bool& sound) {
    std::vector<Field> fields;
    bool continues = false;  // the line before was a field, which a folded line extends
    for (const char* line_start = start; line_start < end;) {
        const char* line_end = static_cast<const char*>(std::memchr(line_start, '\n', end - line_start));
        Text line{line_start, line_end == nullptr ? end : line_end};
        line_start = line_end == nullptr ? end : line_end + 1;
        if (line.end > line.begin && line.end[-1] == '\r') --line.end;
        if (line.size() > 0 && is_blank(*line.begin)) {
            if (!continues) continue;
            const Text more = trimmed(line);
            sound = sound && value_sound(more);
            if (more.size() > 0) {
                std::string& value = fields.back().value;
                if (!value.empty()) value += ' ';
                value.append(more.begin, more.end);
            }
            continue;
        }
        const char* colon = static_cast<const char*>(std::memchr(line.begin, ':', line.size()));
        continues = colon != nullptr;
        if (colon == nullptr) continue;
        const Text value = trimmed(Text{colon + 1, line.end});
        sound = sound && value_sound(value);
        fields.push_back(Field{trimmed(Text{line.begin, colon}), std::string(value.begin, value.end)});
    }
    return fields;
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
    if (slashes == std::string::npos) return target + '/';
    // The path starts with "/" right after the authority, before any query.
    const std::string::size_type authority_end = target.find_first_of("/?", slashes + 2);
    if (authority_end == std::string::npos) return target + '/';
    if (target[authority_end] == '?') target.insert(authority_end, 1, '/');
    return target;
}

bool parse_content_range(const std::string& value, ContentRange& range) {
    static const char kUnit[] = "bytes ";
    const std::size_t unit = sizeof kUnit - 1;
    if (value.size() <= unit || !equal_ignoring_case(value.c_str(), unit - 1, "bytes") || value[unit - 1] != ' ') {
        return false;
    }
    const std::size_t dash = value.find('-', unit);
    const std::size_t slash = value.find('/', unit);
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    const char* text = value.data();
    return read_length(Text{text + unit, text + dash}, range.first) &&
           read_length(Text{text + dash + 1, text + slash}, range.last) &&
           read_length(Text{text + slash + 1, text + value.size()}, range.total) && range.first <= range.last &&
           range.last < range.total;
}

ResponseHead parse_response_head(const char* header, std::size_t size) {
    ResponseHead head;
    const char* const end = header + size;
    const char* status_end = size == 0 ? nullptr : static_cast<const char*>(std::memchr(header, '\n', size));
    Text status_line{header, status_end == nullptr ? end : status_end};
    if (status_line.end > status_line.begin && status_line.end[-1] == '\r') --status_line.end;
    head.status_valid = read_status_line(status_line, head.status);
    // What the status line says, as a sentence may show it.
    for (const char* p = status_line.begin + (status_line.size() > 9 ? 9 : status_line.size()); p < status_line.end &&
                                                                                    head.status_line.size() < 100;
         ++p) {
        head.status_line += *p >= 0x20 && *p < 0x7f ? *p : '?';
    }
    bool length_seen = false;
    bool last_chunked = false;
    bool other_coding = false;
    bool close_named = false;
    bool keep_alive_named = false;
    const std::vector<Field> fields = read_fields(status_end == nullptr ? end : status_end + 1, end, head.fields_sound);
    for (const Field& field : fields) {
        const Text& name = field.name;
        const Text value{field.value.data(), field.value.data() + field.value.size()};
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
        } else if (names(name, "Content-Encoding")) {
            head.content_coded = head.content_coded || content_coded(value);
        } else if (names(name, "Location") && !head.has_location) {
            head.has_location = true;
            head.location = field.value;
        } else if (names(name, "Accept-Ranges")) {
            each_list_item(value, [&](Text item) { head.accepts_byte_ranges = head.accepts_byte_ranges || names(item, "bytes"); });
        } else if (names(name, "ETag") && head.etag.empty()) {
            head.etag = field.value;
        } else if (names(name, "Last-Modified") && head.last_modified.empty()) {
            head.last_modified = field.value;
        } else if (names(name, "Date") && head.date.empty()) {
            head.date = field.value;
        } else if (names(name, "Content-Range") && !head.has_content_range) {
            head.has_content_range = true;
            head.content_range = field.value;
        } else if (names(name, "Proxy-Authenticate")) {
            head.proxy_challenges.push_back(field.value);
        } else if (names(name, "Connection") || names(name, "Proxy-Connection")) {
            each_list_item(value, [&](Text item) {
                close_named = close_named || names(item, "close");
                keep_alive_named = keep_alive_named || names(item, "keep-alive");
            });
        }
    }
    const bool http_1_0 = size >= 8 && std::memcmp(header, "HTTP/1.0", 8) == 0;
    head.closes = close_named || (http_1_0 && !keep_alive_named);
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
